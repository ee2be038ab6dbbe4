# Failure loops, bad callers and stress over loopnet (and tcpnet where it is built): each loads
# the transports from bin/ through DVR.INI.
foreach(test failloop_test iofail_test badcaller_test stress_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${test}.cpp)
    list(APPEND VADEVEV_CUSTOM_TESTS ${test})
    vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/${test}.cpp PROPERTIES TIMEOUT 300)
    add_dependencies(${test} loopnet loopnoent loopver loopnots)
    target_include_directories(${test} PRIVATE ${PROJECT_SOURCE_DIR}/transports/loopnet)
  endif()
endforeach()
