# The tcpnet tests: the test program with its plain-socket partner and its own name service,
# and tcpnet built first.
if(WIN32)
  set(tcpnet_rawpeer ${CMAKE_CURRENT_LIST_DIR}/rawpeer_win32.cpp ${CMAKE_CURRENT_LIST_DIR}/nameservice_win32.cpp)
  set(tcpnet_rawpeer_libs ws2_32)
else()
  set(tcpnet_rawpeer ${CMAKE_CURRENT_LIST_DIR}/rawpeer_posix.cpp ${CMAKE_CURRENT_LIST_DIR}/nameservice_posix.cpp)
  set(tcpnet_rawpeer_libs "")
endif()
vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/tcpnet_test.cpp LIBS ${tcpnet_rawpeer_libs})
target_sources(tcpnet_test PRIVATE ${tcpnet_rawpeer})
add_dependencies(tcpnet_test tcpnet)
list(APPEND VADEVEV_CUSTOM_TESTS tcpnet_test)
