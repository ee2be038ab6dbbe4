// SPDX-License-Identifier: MIT
// The shared library's entry routine, written once for both targets: VADEVEV_LIBRARY_ENTRY(attach,
// threadDetach, detach, exitDetach) defines DllMain on Windows and the ELF constructor and
// destructor on POSIX (where thread end is seen through the thread-local slot's clean-up instead).
// Windows runs detach once the other threads of an ending process are gone. The POSIX destructor
// runs exitDetach: the library is linked never to unload, so its destructor means process exit,
// and at exit the other threads still run.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define VADEVEV_LIBRARY_ENTRY(attach, threadDetach, detach, exitDetach)              \
  extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {                 \
    switch (reason) {                                                               \
      case DLL_PROCESS_ATTACH: attach(); break;                                     \
      case DLL_THREAD_DETACH: threadDetach(); break;                                \
      case DLL_PROCESS_DETACH: detach(); break;                                     \
      default: break;                                                               \
    }                                                                               \
    return TRUE;                                                                    \
  }                                                                                 \
  [[maybe_unused]] static void (*const vadevevExitDetach)() = exitDetach;
#else
#define VADEVEV_LIBRARY_ENTRY(attach, threadDetach, detach, exitDetach)              \
  __attribute__((constructor)) static void vadevevLibraryAttach() { attach(); }     \
  __attribute__((destructor)) static void vadevevLibraryDetach() { exitDetach(); }  \
  [[maybe_unused]] static void (*const vadevevThreadDetach)() = threadDetach;       \
  [[maybe_unused]] static void (*const vadevevDetach)() = detach;
#endif
