# The socket services of the stream core, linked into the test program itself.
if(WIN32)
  set(stream_test_system ${CMAKE_CURRENT_LIST_DIR}/usertimeout_win32.cpp ${CMAKE_CURRENT_LIST_DIR}/../tcpnet/rawpeer_win32.cpp)
else()
  set(stream_test_system ${CMAKE_CURRENT_LIST_DIR}/usertimeout_posix.cpp ${CMAKE_CURRENT_LIST_DIR}/../tcpnet/rawpeer_posix.cpp)
endif()
list(APPEND VADEVEV_CUSTOM_TESTS sockets_test)
vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/sockets_test.cpp LIBS vadevev_stream)
target_sources(sockets_test PRIVATE ${stream_test_system})
