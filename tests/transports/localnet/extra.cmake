# The localnet tests: the test program with its plain Unix-socket (or named-pipe) helpers,
# localnet built first.
vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/localnet_test.cpp)
if(WIN32)
  target_sources(localnet_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rawpipe_win32.cpp)
else()
  target_sources(localnet_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rawunix_posix.cpp)
endif()
add_dependencies(localnet_test localnet)
list(APPEND VADEVEV_CUSTOM_TESTS localnet_test)
