# The Debian package, built by CPack from an installed tree: cpack -G DEB in a release build.
# One package, libvadevev, holds everything cmake --install puts under /usr: the library, the
# transports, the tools, the examples, the headers, the pkg-config file and the CMake package.
if(WIN32)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libvadevev)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VADEVEV developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "communication interface library, its transports and tools")
set(CPACK_PACKAGE_DESCRIPTION
    "The library through which programs open network sessions and exchange messages over the
transports that their section of DVR.INI names, with the loopnet (in-process) and tcpnet (TCP/IP)
transports, the tools gciping, dvrcheck and dvrmsg, example configuration files, and the headers,
pkg-config file and CMake package for building against it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VADEVEV developers <vadevev@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries it needs, as dpkg-shlibdeps finds them (libc6, libstdc++6, libgcc-s1); a shlibs
# file for packages built against it, with the postinst and postrm that run ldconfig.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
