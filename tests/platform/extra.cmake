# Loader fixtures: vtestlib (entries by ordinal and name, depends on vtestdep) and vtestdep.
set(dir ${CMAKE_CURRENT_LIST_DIR}/testlib)
if(WIN32)
  add_library(vtestdep SHARED ${dir}/testdep.cpp ${dir}/testdep.def)
  add_library(vtestlib SHARED ${dir}/testlib.cpp ${dir}/testlib.def)
  set_target_properties(vtestdep vtestlib PROPERTIES PREFIX "")
else()
  add_library(vtestdep SHARED ${dir}/testdep.cpp)
  add_library(vtestlib SHARED ${dir}/testlib.cpp)
  set_target_properties(vtestdep vtestlib PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden)
  target_link_options(vtestlib PRIVATE -Wl,--defsym,ordinal3=testEntry -Wl,--defsym,ordinal4=testViaDependency)
endif()
target_link_libraries(vtestlib PRIVATE vtestdep)

list(APPEND VADEVEV_CUSTOM_TESTS platform_test)
vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/platform_test.cpp)
add_dependencies(platform_test vtestlib vtestdep vadevev)
target_compile_definitions(platform_test PRIVATE
  TEST_LIBRARY_PATH="${VADEVEV_HOST_PREFIX}$<TARGET_FILE:vtestlib>"
  TEST_DEPENDENCY_PATH="${VADEVEV_HOST_PREFIX}$<TARGET_FILE:vtestdep>"
  TEST_VADEVEV_PATH="${VADEVEV_HOST_PREFIX}$<TARGET_FILE:vadevev>")
