# SPDX-License-Identifier: MIT
# Cross build of the 64-bit Windows library, transports, tools and tests with the posix-thread
# mingw-w64 compilers. The tests run under 64-bit Wine in a prefix of its own (WINEARCH=win64).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VADEVEV_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
