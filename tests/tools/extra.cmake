# The tools' tests run each tool as a program, as a user would.
list(APPEND VADEVEV_CUSTOM_TESTS gciping_test)
vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/gciping/gciping_test.cpp)
add_dependencies(gciping_test gciping loopnet)
target_compile_definitions(gciping_test PRIVATE GCIPING_PATH="${VADEVEV_HOST_PREFIX}$<TARGET_FILE:gciping>")
if(TARGET tcpnet)
  add_dependencies(gciping_test tcpnet)
  target_compile_definitions(gciping_test PRIVATE GCIPING_HAS_TCPNET=1)
endif()
