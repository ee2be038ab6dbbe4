# Real Windows executables for the windowed-program test: a console and a GUI program. The
# Windows build builds them itself; the native build builds them with the mingw compiler.
set(pe_dir ${CMAKE_CURRENT_LIST_DIR}/pe)
if(WIN32)
  add_executable(pe_console ${pe_dir}/console.c)
  add_executable(pe_gui ${pe_dir}/gui.c)
  target_link_options(pe_gui PRIVATE -mwindows)
  set(pe_console "${VADEVEV_HOST_PREFIX}$<TARGET_FILE:pe_console>")
  set(pe_gui "${VADEVEV_HOST_PREFIX}$<TARGET_FILE:pe_gui>")
  set(pe_targets pe_console pe_gui)
else()
  find_program(MINGW_CC NAMES i686-w64-mingw32-gcc-posix i686-w64-mingw32-gcc REQUIRED)
  set(pe_console ${CMAKE_BINARY_DIR}/pe/pe_console.exe)
  set(pe_gui ${CMAKE_BINARY_DIR}/pe/pe_gui.exe)
  add_custom_command(OUTPUT ${pe_console} ${pe_gui}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/pe
    COMMAND ${MINGW_CC} -o ${pe_console} ${pe_dir}/console.c
    COMMAND ${MINGW_CC} -mwindows -o ${pe_gui} ${pe_dir}/gui.c
    DEPENDS ${pe_dir}/console.c ${pe_dir}/gui.c VERBATIM)
  add_custom_target(pe_programs DEPENDS ${pe_console} ${pe_gui})
  set(pe_targets pe_programs)
endif()
list(APPEND VADEVEV_CUSTOM_TESTS windowed_test)
vadevev_add_test(${CMAKE_CURRENT_LIST_DIR}/windowed_test.cpp)
add_dependencies(windowed_test ${pe_targets})
target_compile_definitions(windowed_test PRIVATE PE_CONSOLE_PATH="${pe_console}" PE_GUI_PATH="${pe_gui}")
