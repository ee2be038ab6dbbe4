# SPDX-License-Identifier: MIT
# What both Windows toolchain files share: the posix-thread mingw-w64 compilers of
# VADEVEV_MINGW_TRIPLET, its root, static run-times and Wine as the emulator of the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER   ${VADEVEV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VADEVEV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${VADEVEV_MINGW_TRIPLET}-windres)
# The mingw root is added to what the caller gives (-DCMAKE_FIND_ROOT_PATH=PREFIX finds an
# installed package there).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VADEVEV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
