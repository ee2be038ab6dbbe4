# Installing: cmake --install puts the library, its headers, the transports, the tools and the
# examples under the prefix, with a pkg-config file (vadevev.pc) and a CMake package
# (find_package(vadevev) gives vadevev::vadevev). Everything found at run time is found relative
# to the installed files, so a tree installed anywhere (or unpacked from the Debian package)
# works where it lies:
#   the tools find the transports through their run path ($ORIGIN/../<libdir>) and the examples in
#   <datadir>/vadevev/examples; vadevev.pc names its prefix relative to its own directory.
#
#   Linux:   lib/libvadevev.so.1 (and the .so link), lib/loopnet.so, lib/tcpnet.so, lib/localnet.so
#   Windows: bin/VADEVEV.DLL, bin/loopnet.dll, bin/tcpnet.dll, bin/localnet.dll (beside the programs, where
#            LoadLibrary finds them), lib/libVADEVEV.dll.a (import library), lib/VADEVEV.def
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VADEVEV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vadevev)
set(VADEVEV_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/vadevev/examples)

if(NOT WIN32)
  set_target_properties(vadevev PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
target_include_directories(vadevev INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS vadevev EXPORT vadevevTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/gci.h include/gcitransport.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  install(FILES src/gci/vadevev.def DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME VADEVEV.def)
endif()

# The transports: where a bare COMDLL name is looked for (beside the programs on Windows; the
# library directory on Linux, which is the system's own for a /usr install).
foreach(transport loopnet tcpnet localnet)
  if(TARGET ${transport})
    install(TARGETS ${transport}
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()

foreach(tool dvrcheck dvrmsg gciping)
  if(TARGET ${tool})
    if(NOT WIN32)
      file(RELATIVE_PATH tool_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "\$ORIGIN/${tool_to_lib}")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES examples/DVR.INI examples/ERROR.DVR DESTINATION ${VADEVEV_EXAMPLES_DIR})
file(GLOB example_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.c)
if(example_sources)
  install(FILES ${example_sources} DESTINATION ${VADEVEV_EXAMPLES_DIR})
endif()

# pkg-config: the prefix relative to the .pc file's own directory.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
if(WIN32)
  set(VADEVEV_PC_LIBS "-lVADEVEV")
else()
  set(VADEVEV_PC_LIBS "-lvadevev")
endif()
configure_file(cmake/vadevev.pc.in ${PROJECT_BINARY_DIR}/vadevev.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vadevev.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The CMake package.
install(EXPORT vadevevTargets NAMESPACE vadevev:: DESTINATION ${VADEVEV_CMAKE_DIR})
configure_package_config_file(cmake/vadevevConfig.cmake.in ${PROJECT_BINARY_DIR}/vadevevConfig.cmake
                              INSTALL_DESTINATION ${VADEVEV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vadevevConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vadevevConfig.cmake ${PROJECT_BINARY_DIR}/vadevevConfigVersion.cmake
        DESTINATION ${VADEVEV_CMAKE_DIR})
