# SPDX-License-Identifier: MIT
# Cross build of the 32-bit Windows library and tests with the posix-thread mingw-w64 compilers.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VADEVEV_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
