# The tools' tests run each tool as a program, as a user would.
# gciping's test has the plain-socket partner of the tcpnet tests: an echo server's silent, slow or
# busy callers.
list(APPEND VADEVEV_CUSTOM_TESTS gciping_test)
set(gciping_rawpeer_dir ${CMAKE_CURRENT_LIST_DIR}/../transports/tcpnet)
if(WIN32)
  vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/gciping/gciping_test.cpp LIBS ws2_32)
  target_sources(gciping_test PRIVATE ${gciping_rawpeer_dir}/rawpeer_win32.cpp)
else()
  vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/gciping/gciping_test.cpp)
  target_sources(gciping_test PRIVATE ${gciping_rawpeer_dir}/rawpeer_posix.cpp)
endif()
target_include_directories(gciping_test PRIVATE ${gciping_rawpeer_dir})
add_dependencies(gciping_test gciping loopnet)
target_compile_definitions(gciping_test PRIVATE GCIPING_PATH="${VADEVEV_HOST_PREFIX}$<TARGET_FILE:gciping>")
if(TARGET tcpnet)
  add_dependencies(gciping_test tcpnet)
  target_compile_definitions(gciping_test PRIVATE GCIPING_HAS_TCPNET=1)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/dvrcheck/extra.cmake)
# gciping's parts in the test's own process, over loopnet.
list(APPEND VADEVEV_CUSTOM_TESTS gciping_parts_test)
vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/gciping/gciping_parts_test.cpp)
target_sources(gciping_parts_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/gciping/commands.cpp
                                          ${PROJECT_SOURCE_DIR}/tools/gciping/names.cpp
                                          ${PROJECT_SOURCE_DIR}/tools/gciping/server.cpp)
target_include_directories(gciping_parts_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/gciping
                                                      ${PROJECT_SOURCE_DIR}/transports/loopnet)
add_dependencies(gciping_parts_test loopnet)
