# SPDX-License-Identifier: MIT
# The Debian packages, built by CPack from the installed components (cpack -G DEB in a release
# tree configured with -DCMAKE_INSTALL_PREFIX=/usr, so that the library lands in the multiarch
# directory). One package per component, split as Debian splits a library:
#   libvadevev1      the shared library and the transports (in its own vadevev/ directory)
#   libvadevev-dev   the headers (the transports' too), the .so link, vadevev.pc and the CMake package
#   vadevev-tools    gciping, dvrcheck, dvrmsg, their manual pages and completions, the examples
# Each carries its copyright file and changelogs under /usr/share/doc/<package>. The library
# package registers the library with an ldconfig trigger (no maintainer scripts) and a shlibs
# file that asks for >= the first version with this interface.
if(WIN32)
  return()
endif()
set(VADEVEV_MAINTAINER "VADEVEV maintainers <maintainers@users.noreply.c-seed-88b5fc1f.example>"
    CACHE STRING "The Maintainer field of the Debian packages")
set(VADEVEV_SHLIBS_MIN_VERSION 1.0.0)  # the oldest version with every export of this SONAME
set(debian ${PROJECT_SOURCE_DIR}/cmake/debian)
set(control ${PROJECT_BINARY_DIR}/debian)

set(packages_runtime libvadevev1)
set(packages_dev libvadevev-dev)
set(packages_tools vadevev-tools)

# The documentation of each package, installed only by the component installs that build them.
# The Debian changelog and the project's own are compressed without a name or time stamp, so
# that two builds make the same bytes.
file(MAKE_DIRECTORY ${control})
foreach(from_to ${debian}/changelog:changelog.Debian.gz ${PROJECT_SOURCE_DIR}/CHANGELOG.md:changelog.gz)
  string(REPLACE ":" ";" pair ${from_to})
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT ${control}/${to} DEPENDS ${from} VERBATIM
    COMMAND sh -c "${VADEVEV_GZIP} -9n -c \"$0\" >\"$1\"" ${from} ${control}/${to})
  list(APPEND debian_docs ${control}/${to})
endforeach()
add_custom_target(vadevev_debian_docs ALL DEPENDS ${debian_docs})
foreach(component runtime dev tools)
  install(FILES ${debian}/copyright ${debian_docs} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${packages_${component}}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The library package's control files: the ldconfig trigger and the shlibs file.
file(WRITE ${control}/triggers "activate-noawait ldconfig\n")
file(WRITE ${control}/shlibs
     "libvadevev ${PROJECT_VERSION_MAJOR} libvadevev${PROJECT_VERSION_MAJOR} (>= ${VADEVEV_SHLIBS_MIN_VERSION})\n")

# The time of the changelog's entry (Fri, 25 Dec 2026 12:00:00 +0000) for every file time.
set(VADEVEV_SOURCE_DATE_EPOCH 1798200000)
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackEpoch.cmake.in ${control}/CPackEpoch.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${control}/CPackEpoch.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vadevev)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VADEVEV developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)  # the install sees the prefix /usr (vadevev.pc names it literally)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE vadevev)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VADEVEV_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VADEVEV_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(full_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvadevev${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# No maintainer scripts: the trigger does what a postinst calling ldconfig would. CPack writes
# such scripts unless the control files name its own; these names are left without a file.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${control}/triggers ${control}/shlibs ${control}/none/postinst
    ${control}/none/postrm)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "communication interface library
The library through which programs open network sessions and exchange
messages over the transports that their section of DVR.INI names, with
the loopnet (in-process), tcpnet (TCP/IP), tlsnet (TLS over TCP/IP) and
localnet (this computer only) transports.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvadevev-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libvadevev${PROJECT_VERSION_MAJOR} (= ${full_version})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "communication interface library - development files
The headers gci.h (the library's calls) and gcitransport.h (a transport's
entries), tcpnet.h, localnet.h and tlsnet.h (the transports' settings,
statuses and localnet's peer query), the pkg-config file vadevev.pc and
the CMake package vadevev for building programs and transports against
the library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vadevev-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvadevev${PROJECT_VERSION_MAJOR} (= ${full_version})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "communication interface library - tools
gciping measures round trips over any transport, dvrcheck checks a
program's section of DVR.INI and tries its transports, and dvrmsg prints
the texts of error numbers from ERROR.DVR; with example configuration
files.")
include(CPack)
