# Helpers shared by the tests, tools and benchmarks.

# Build paths as a Windows program under Wine sees them: the host's root is drive Z:.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(VADEVEV_HOST_PREFIX "Z:")
else()
  set(VADEVEV_HOST_PREFIX "")
endif()

# vadevev_add_test(<source> [LIBS libs...] [PROPERTIES props...])
# One test program per *_test.cpp, named after the file, linked with the core and the test support;
# its GoogleTest cases are registered with CTest (under Wine in the cross build).
function(vadevev_add_test source)
  cmake_parse_arguments(T "" "" "LIBS;PROPERTIES" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE vadevev_test_support vadevev_core ${T_LIBS})
  target_compile_definitions(${name} PRIVATE VADEVEV_SOURCE_DIR="${VADEVEV_HOST_PREFIX}${PROJECT_SOURCE_DIR}"
                                             VADEVEV_BINARY_DIR="${VADEVEV_HOST_PREFIX}${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE ${VADEVEV_DISCOVERY_MODE} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
endfunction()
