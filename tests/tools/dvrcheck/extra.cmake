# dvrcheck run as a program on DVR.INI fixtures, with loopnet and its loading variants and a
# transport that declines to start.
set(declining_sources ${CMAKE_CURRENT_LIST_DIR}/declining.c)
if(WIN32)
  list(APPEND declining_sources ${CMAKE_CURRENT_LIST_DIR}/declining.def)
endif()
add_library(declining SHARED ${declining_sources})
set_target_properties(declining PROPERTIES PREFIX "")
target_include_directories(declining PRIVATE ${PROJECT_SOURCE_DIR}/include)
if(WIN32)
  target_link_options(declining PRIVATE -Wl,--kill-at)
endif()

list(APPEND VADEVEV_CUSTOM_TESTS dvrcheck_test)
# The registry tests write the installation's keys, one shared registry under Wine.
vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/dvrcheck_test.cpp PROPERTIES RESOURCE_LOCK registry)
add_dependencies(dvrcheck_test dvrcheck declining loopnet loopnoent loopver loopnots)
target_compile_definitions(dvrcheck_test PRIVATE DVRCHECK_PATH="${VADEVEV_HOST_PREFIX}$<TARGET_FILE:dvrcheck>")
