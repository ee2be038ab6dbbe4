# SPDX-License-Identifier: MIT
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
# Under ThreadSanitizer (VADEVEV_TSAN) the programs of the areas that never start a thread are
# made only on request and not registered: the text routines, the configuration reader, the file
# drivers and the error message file, the fatal path.
set(VADEVEV_SINGLE_THREADED_TESTS chars_test decimal_test escape_test numbers_test catalog_test keywords_test
    reader_test locate_test drivers_test errordvr_test msgfile_test fatal_test windowed_test dvrmsg_test)
function(vadevev_add_test source)
  cmake_parse_arguments(T "" "" "LIBS;PROPERTIES" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  if(VADEVEV_TSAN AND name IN_LIST VADEVEV_SINGLE_THREADED_TESTS)
    add_executable(${name} EXCLUDE_FROM_ALL ${source})
    target_link_libraries(${name} PRIVATE vadevev_test_support vadevev_core ${T_LIBS})
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE vadevev_test_support vadevev_core ${T_LIBS})
  # A test program's own code is compiled with -Og: debuggable, and a third of the compile time
  # of -O2 under the sanitizers; the library code it tests keeps the build's optimisation.
  target_compile_options(${name} PRIVATE -Og)
  target_compile_definitions(${name} PRIVATE VADEVEV_SOURCE_DIR="${VADEVEV_HOST_PREFIX}${PROJECT_SOURCE_DIR}"
                                             VADEVEV_BINARY_DIR="${VADEVEV_HOST_PREFIX}${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE ${VADEVEV_DISCOVERY_MODE} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
endfunction()

# vadevev_export_ordinals(<target> FROM_DEF <file>)
# vadevev_export_ordinals(<target> FROM_SOURCE <file> [OMIT <n>...] [NO_THREAD_SAFE_ENTRY]
#                         [NAMED <def line>...] [KEEP <pattern>...])
# Exports a library's entries at their ordinals from the one list that names them:
#   FROM_DEF: a .def kept in the tree (lines "name@size @n"), every entry by name and ordinal; the
#     library's gci functions. Windows links the .def; POSIX gives each entry of ordinal n the
#     alias "ordinaln" (--defsym).
#   FROM_SOURCE: the GCI_TRANSPORT_ORDINAL(n, function) lines of a transport's source, which make
#     the aliases "ordinaln" on POSIX; Windows gets a .def written from them (by ordinal alone,
#     with the stdcall argument size of entry n), with funcIsThreadSafe at 14 unless
#     NO_THREAD_SAFE_ENTRY, and the NAMED lines. OMIT leaves out entries a variant lacks.
# On POSIX a version script exports the entries, the names and what KEEP matches, nothing else.
set(VADEVEV_ENTRY_ARGUMENT_SIZES 4 8 0 12 12 16 4 4 12 12 12 4 0)  # entries 1 to 13
function(vadevev_export_ordinals target)
  cmake_parse_arguments(E "NO_THREAD_SAFE_ENTRY" "FROM_DEF;FROM_SOURCE" "OMIT;NAMED;KEEP" ${ARGN})
  set(def "LIBRARY ${target}${CMAKE_SHARED_LIBRARY_SUFFIX}\nEXPORTS\n")
  set(globals "")
  if(E_FROM_DEF)
    file(STRINGS ${E_FROM_DEF} lines REGEX "^ +[A-Za-z_][A-Za-z0-9_]*@[0-9]+ +@[0-9]+")
    foreach(line ${lines})
      string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)@[0-9]+ +@([0-9]+)" match "${line}")
      string(APPEND globals "    ${CMAKE_MATCH_1}; ordinal${CMAKE_MATCH_2};\n")
      if(NOT WIN32)
        target_link_options(${target} PRIVATE -Wl,--defsym,ordinal${CMAKE_MATCH_2}=${CMAKE_MATCH_1})
      endif()
    endforeach()
    set(file ${E_FROM_DEF})
  else()
    file(STRINGS ${E_FROM_SOURCE} lines REGEX "^GCI_TRANSPORT_ORDINAL\\(")
    foreach(line ${lines})
      string(REGEX MATCH "\\(([0-9]+), *([A-Za-z_][A-Za-z0-9_]*)\\)" match "${line}")
      set(ordinal ${CMAKE_MATCH_1})
      if(ordinal IN_LIST E_OMIT)
        continue()
      endif()
      math(EXPR index "${ordinal} - 1")
      list(GET VADEVEV_ENTRY_ARGUMENT_SIZES ${index} size)
      string(APPEND def "  ${CMAKE_MATCH_2}@${size} @${ordinal} NONAME\n")
      string(APPEND globals "    ordinal${ordinal};\n")
    endforeach()
    if(NOT E_NO_THREAD_SAFE_ENTRY)
      string(APPEND def "  funcIsThreadSafe@0 @14\n")
      string(APPEND globals "    funcIsThreadSafe;\n")
    endif()
    foreach(line ${E_NAMED})
      string(APPEND def "  ${line}\n")
    endforeach()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
    if(WIN32)
      file(WRITE ${file} "${def}")
    endif()
  endif()
  foreach(pattern ${E_KEEP})
    string(APPEND globals "    ${pattern};\n")
  endforeach()
  if(WIN32)
    target_sources(${target} PRIVATE ${file})
    target_link_options(${target} PRIVATE -Wl,--kill-at)
  else()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    file(WRITE ${script} "{\n  global:\n${globals}  local: *;\n};\n")
    target_link_options(${target} PRIVATE -Wl,--version-script=${script})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
endfunction()
