# Loader fixtures: vtestlib (entries by ordinal and name, depends on vtestdep) and vtestdep;
# vplanted (leaves a marker file when loaded), built away from the test program so that only a
# search of the wrong places could find it; on POSIX vrunpath, found only through the test
# program's run path ($ORIGIN/runpath).
set(dir ${CMAKE_CURRENT_LIST_DIR}/testlib)
set(fixtures ${CMAKE_BINARY_DIR}/bin/fixtures)
if(WIN32)
  add_library(vtestdep SHARED ${dir}/testdep.cpp ${dir}/testdep.def)
  add_library(vtestlib SHARED ${dir}/testlib.cpp ${dir}/testlib.def)
  add_library(vplanted SHARED ${dir}/planted.cpp ${dir}/planted.def)
  set_target_properties(vtestdep vtestlib vplanted PROPERTIES PREFIX "")
  set_target_properties(vplanted PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${fixtures})
else()
  add_library(vtestdep SHARED ${dir}/testdep.cpp)
  add_library(vtestlib SHARED ${dir}/testlib.cpp)
  add_library(vplanted SHARED ${dir}/planted.cpp)
  add_library(vrunpath SHARED ${dir}/testdep.cpp)
  set_target_properties(vtestdep vtestlib vplanted vrunpath PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden)
  set_target_properties(vplanted PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${fixtures})
  set_target_properties(vrunpath PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/runpath)
  target_link_options(vtestlib PRIVATE -Wl,--defsym,ordinal3=testEntry -Wl,--defsym,ordinal4=testViaDependency)
endif()
target_link_libraries(vtestlib PRIVATE vtestdep)

list(APPEND VADEVEV_CUSTOM_TESTS platform_test)
vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/platform_test.cpp)
add_dependencies(platform_test vtestlib vtestdep vplanted vadevev)
target_compile_definitions(platform_test PRIVATE
  TEST_LIBRARY_PATH="${VADEVEV_HOST_PREFIX}$<TARGET_FILE:vtestlib>"
  TEST_DEPENDENCY_PATH="${VADEVEV_HOST_PREFIX}$<TARGET_FILE:vtestdep>"
  TEST_PLANTED_PATH="${VADEVEV_HOST_PREFIX}$<TARGET_FILE:vplanted>"
  TEST_VADEVEV_PATH="${VADEVEV_HOST_PREFIX}$<TARGET_FILE:vadevev>")
if(NOT WIN32)
  add_dependencies(platform_test vrunpath)
  set_target_properties(platform_test PROPERTIES BUILD_RPATH "$ORIGIN/runpath")
  target_compile_definitions(platform_test PRIVATE TEST_RUNPATH_DIR="$<TARGET_FILE_DIR:vrunpath>")
endif()
