# The public header used from C, linked against the shipped library as a caller would.
add_executable(gci_c_caller ${CMAKE_CURRENT_LIST_DIR}/c_caller.c)
target_include_directories(gci_c_caller PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(gci_c_caller PRIVATE vadevev)
add_dependencies(gci_c_caller loopnet)
add_test(NAME GciCaller.CProgramOpensASessionSendsReceivesAndHangsUp COMMAND gci_c_caller)
set_tests_properties(GciCaller.CProgramOpensASessionSendsReceivesAndHangsUp PROPERTIES TIMEOUT 60
  PASS_REGULAR_EXPRESSION "C caller: all calls passed")

# Tests that load the loopnet transport and its variants through DVR.INI.
foreach(test loader_test session_test transfer_test workers_test steady_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${test}.cpp)
    list(APPEND VADEVEV_CUSTOM_TESTS ${test})
    vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/${test}.cpp)
    add_dependencies(${test} loopnet loopnoent loopver loopnots)
    target_include_directories(${test} PRIVATE ${PROJECT_SOURCE_DIR}/transports/loopnet)
  endif()
endforeach()

# The conformance suite runs over loopnet and tcpnet through the exports.
list(APPEND VADEVEV_CUSTOM_TESTS conformance_test)
vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/conformance_test.cpp)
add_dependencies(conformance_test loopnet)
if(TARGET tcpnet)
  add_dependencies(conformance_test tcpnet)
endif()
if(TARGET tlsnet)
  add_dependencies(conformance_test tlsnet)
endif()
target_include_directories(conformance_test PRIVATE ${PROJECT_SOURCE_DIR}/transports/loopnet
                                                    ${PROJECT_SOURCE_DIR}/transports/tcpnet
                                                    ${PROJECT_SOURCE_DIR}/tests/transports)
