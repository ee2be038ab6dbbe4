// The shared library's entry routine, written once for both targets: VADEVEV_LIBRARY_ENTRY(attach,
// threadDetach, detach) defines DllMain on Windows and the ELF constructor and destructor on
// POSIX (where thread end is seen through the thread-local slot's clean-up instead).
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define VADEVEV_LIBRARY_ENTRY(attach, threadDetach, detach)                          \
  extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {                 \
    switch (reason) {                                                               \
      case DLL_PROCESS_ATTACH: attach(); break;                                     \
      case DLL_THREAD_DETACH: threadDetach(); break;                                \
      case DLL_PROCESS_DETACH: detach(); break;                                     \
      default: break;                                                               \
    }                                                                               \
    return TRUE;                                                                    \
  }
#else
#define VADEVEV_LIBRARY_ENTRY(attach, threadDetach, detach)                          \
  __attribute__((constructor)) static void vadevevLibraryAttach() { attach(); }     \
  __attribute__((destructor)) static void vadevevLibraryDetach() { detach(); }      \
  [[maybe_unused]] static void (*const vadevevThreadDetach)() = threadDetach;
#endif
