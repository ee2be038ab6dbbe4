# SPDX-License-Identifier: MIT
# Installing: cmake --install puts the library, its headers, the transports, the tools and the
# examples under the prefix, with a pkg-config file (vadevev.pc) and a CMake package
# (find_package(vadevev) gives vadevev::vadevev). Everything found at run time is found relative
# to the installed files, so a tree installed anywhere (or unpacked from the Debian packages)
# works where it lies.
#
#   Linux:   <libdir>/libvadevev.so.1 (and the .so link), <libdir>/vadevev/loopnet.so,
#            tcpnet.so, localnet.so and tlsnet.so: the library's own transport directory, where its search for a bare
#            COMDLL name looks after the program's directory; the tools (which hold the library
#            themselves) find it through their run path, $ORIGIN/../<libdir>/vadevev.
#            <libdir> is lib/<multiarch triplet> for the prefix /usr, as Debian has it.
#   Windows: bin/VADEVEV.DLL, bin/loopnet.dll, bin/tcpnet.dll, bin/localnet.dll, bin/tlsnet.dll (beside the programs, where
#            LoadLibrary finds them), lib/libVADEVEV.dll.a (the mingw import library),
#            lib/VADEVEV.lib (the MSVC-style one, when llvm-dlltool is at hand), lib/VADEVEV.def
#
#   Both:    <includedir>/gci.h, gcitransport.h, and the transports' tcpnet.h, localnet.h, tlsnet.h
#
# Every file belongs to one of three components, the three Debian packages: runtime (the library
# and its transports), dev (headers, the .so link, vadevev.pc, the CMake package) and tools
# (the tools, their manual pages and completions, the examples).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VADEVEV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vadevev)
set(VADEVEV_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/vadevev/examples)
set(VADEVEV_HOMEPAGE "https://vadevev.example/" CACHE STRING "The project's home page (package and vadevev.pc)")
if(WIN32)
  set(VADEVEV_TRANSPORT_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(VADEVEV_TRANSPORT_DIR ${CMAKE_INSTALL_LIBDIR}/vadevev)
endif()

if(NOT WIN32)
  set_target_properties(vadevev PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# Windows: a version resource in each shipped file (file and product version, product name, what
# the file is), and release builds linked stripped.
if(WIN32)
  enable_language(RC)
  foreach(entry "vadevev|VADEVEV.DLL|communication interface library|VFT_DLL"
                "loopnet|loopnet.dll|in-process network transport|VFT_DLL"
                "tcpnet|tcpnet.dll|TCP/IP network transport|VFT_DLL"
                "localnet|localnet.dll|same-computer transport (named pipes)|VFT_DLL"
                "tlsnet|tlsnet.dll|TLS over TCP/IP network transport|VFT_DLL"
                "gciping|gciping.exe|round trips through the communication interface|VFT_APP"
                "dvrcheck|dvrcheck.exe|checks a program's section of DVR.INI|VFT_APP"
                "dvrmsg|dvrmsg.exe|texts of error numbers from ERROR.DVR|VFT_APP")
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 VADEVEV_RC_NAME)
    list(GET fields 1 VADEVEV_RC_FILE)
    list(GET fields 2 VADEVEV_RC_DESCRIPTION)
    list(GET fields 3 VADEVEV_RC_FILETYPE)
    if(TARGET ${VADEVEV_RC_NAME})
      set(rc ${PROJECT_BINARY_DIR}/version/${VADEVEV_RC_NAME}.rc)
      configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
      target_sources(${VADEVEV_RC_NAME} PRIVATE ${rc})
      target_link_options(${VADEVEV_RC_NAME} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
    endif()
  endforeach()
endif()
target_include_directories(vadevev INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS vadevev EXPORT vadevevTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# With them the transports' own headers (their settings, statuses and localnet's peer query), which
# a program that serves over a transport includes; each needs gcitransport.h alone.
install(FILES include/gci.h include/gcitransport.h transports/tcpnet/tcpnet.h transports/localnet/localnet.h
              transports/tlsnet/tlsnet.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
if(WIN32)
  install(FILES ${VADEVEV_DEF_DIR}/${VADEVEV_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME VADEVEV.def COMPONENT dev)
  # VADEVEV.lib: the import library for MSVC-style toolchains (cl, clang-cl, lld-link), made from
  # the .def by LLVM's dlltool (named by a relative path, so that no build path is recorded).
  find_program(VADEVEV_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
  if(VADEVEV_LLVM_DLLTOOL)
    set(msvc_lib ${PROJECT_BINARY_DIR}/lib/VADEVEV.lib)
    add_custom_command(OUTPUT ${msvc_lib} DEPENDS ${VADEVEV_DEF_DIR}/${VADEVEV_DEF} VERBATIM
      WORKING_DIRECTORY ${VADEVEV_DEF_DIR}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lib
      COMMAND ${VADEVEV_LLVM_DLLTOOL} -m ${VADEVEV_LLVM_MACHINE} -d ${VADEVEV_DEF} -D VADEVEV.DLL -k -l ${msvc_lib})
    add_custom_target(vadevev_msvc_lib ALL DEPENDS ${msvc_lib})
    install(FILES ${msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  endif()
endif()

foreach(transport loopnet tcpnet localnet tlsnet)
  if(TARGET ${transport})
    install(TARGETS ${transport}
            RUNTIME DESTINATION ${VADEVEV_TRANSPORT_DIR} COMPONENT runtime
            LIBRARY DESTINATION ${VADEVEV_TRANSPORT_DIR} COMPONENT runtime)
  endif()
endforeach()

foreach(tool dvrcheck dvrmsg gciping)
  if(TARGET ${tool})
    if(NOT WIN32)
      file(RELATIVE_PATH tool_to_transports /${CMAKE_INSTALL_BINDIR} /${VADEVEV_TRANSPORT_DIR})
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "\$ORIGIN/${tool_to_transports}")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

install(FILES examples/DVR.INI examples/ERROR.DVR DESTINATION ${VADEVEV_EXAMPLES_DIR} COMPONENT tools)
file(GLOB example_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.c)
if(example_sources)
  install(FILES ${example_sources} DESTINATION ${VADEVEV_EXAMPLES_DIR} COMPONENT tools)
endif()

# Manual pages (compressed as Debian ships them, with no name or time stamp in the gzip header)
# and bash completions, for the Linux build.
if(NOT WIN32)
  find_program(VADEVEV_GZIP gzip REQUIRED)
  set(man_outputs "")
  foreach(page gciping.1 dvrcheck.1 dvrmsg.1 DVR.INI.5)
    string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
    set(out ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out} DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND sh -c "${VADEVEV_GZIP} -9n -c \"$0\" >\"$1\"" ${PROJECT_SOURCE_DIR}/man/${page} ${out})
    list(APPEND man_outputs ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tools)
  endforeach()
  add_custom_target(vadevev_man ALL DEPENDS ${man_outputs})
  foreach(tool gciping dvrcheck dvrmsg)
    install(FILES tools/completion/${tool} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            COMPONENT tools)
  endforeach()
endif()

# pkg-config. Installed into a system prefix (/usr, /usr/local) the file names its prefix
# literally, so that pkg-config leaves out -I/usr/include and -L/usr/lib; anywhere else the prefix
# is relative to the file's own directory, so the tree can be moved. The prefix is known only at
# install time (cmake --install --prefix), so the file is written then.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
if(WIN32)
  set(VADEVEV_PC_LIBS "-lVADEVEV")
else()
  set(VADEVEV_PC_LIBS "-lvadevev")
endif()
set(VADEVEV_PC_PREFIX "@VADEVEV_PC_PREFIX@")
configure_file(cmake/vadevev.pc.in ${PROJECT_BINARY_DIR}/vadevev.pc.in @ONLY)
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
    string(REGEX REPLACE \"/$\" \"\" VADEVEV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  else()
    set(VADEVEV_PC_PREFIX \"\\\${pcfiledir}/${pc_to_prefix}\")
  endif()
  configure_file(\"${PROJECT_BINARY_DIR}/vadevev.pc.in\" \"${PROJECT_BINARY_DIR}/pc/vadevev.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/pc/vadevev.pc\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
" COMPONENT dev)

# The CMake package.
install(EXPORT vadevevTargets NAMESPACE vadevev:: DESTINATION ${VADEVEV_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/vadevevConfig.cmake.in ${PROJECT_BINARY_DIR}/vadevevConfig.cmake
                              INSTALL_DESTINATION ${VADEVEV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vadevevConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vadevevConfig.cmake ${PROJECT_BINARY_DIR}/vadevevConfigVersion.cmake
        DESTINATION ${VADEVEV_CMAKE_DIR} COMPONENT dev)
