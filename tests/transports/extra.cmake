# Each transport's tests bring their own extra.cmake.
file(GLOB transport_extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*/extra.cmake)
foreach(transport_extra ${transport_extras})
  include(${transport_extra})
endforeach()

# The entry-level conformance cases over every transport; tcpnet's names take free ports found
# with the plain-socket partner of the tcpnet tests.
if(WIN32)
  set(conformance_rawpeer ${CMAKE_CURRENT_LIST_DIR}/tcpnet/rawpeer_win32.cpp)
  set(conformance_libs ws2_32)
else()
  set(conformance_rawpeer ${CMAKE_CURRENT_LIST_DIR}/tcpnet/rawpeer_posix.cpp)
  set(conformance_libs "")
endif()
list(APPEND VADEVEV_CUSTOM_TESTS transport_conformance_test)
vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/transport_conformance_test.cpp LIBS ${conformance_libs})
target_sources(transport_conformance_test PRIVATE ${conformance_rawpeer})
add_dependencies(transport_conformance_test loopnet tcpnet)
# tlsnet joins where it can listen (not Windows).
if(TARGET tlsnet AND NOT WIN32)
  target_compile_definitions(transport_conformance_test PRIVATE VADEVEV_TLSNET_CONFORMANCE)
  add_dependencies(transport_conformance_test tlsnet)
endif()
