# The localnet tests: the test program with its plain Unix-socket helpers, localnet built first.
if(WIN32)
  vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/localnet_test.cpp)
else()
  vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/localnet_test.cpp)
  target_sources(localnet_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rawunix_posix.cpp)
  add_dependencies(localnet_test localnet)
endif()
list(APPEND VADEVEV_CUSTOM_TESTS localnet_test)
