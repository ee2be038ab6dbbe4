# Each transport's tests bring their own extra.cmake.
file(GLOB transport_extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*/extra.cmake)
foreach(transport_extra ${transport_extras})
  include(${transport_extra})
endforeach()
