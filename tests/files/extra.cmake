# The dvrmsg test runs the tool as a program against the product's ERROR.DVR.
list(APPEND VADEVEV_CUSTOM_TESTS dvrmsg_test locate_test)
vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/dvrmsg_test.cpp)
add_dependencies(dvrmsg_test dvrmsg)
target_compile_definitions(dvrmsg_test PRIVATE DVRMSG_PATH="${VADEVEV_HOST_PREFIX}$<TARGET_FILE:dvrmsg>")

# The location tests write the installation's registry keys, which under Wine are one shared
# registry: they hold the registry lock.
vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/locate_test.cpp PROPERTIES RESOURCE_LOCK registry)
