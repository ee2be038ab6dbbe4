// SPDX-License-Identifier: MIT
// A library that must never be loaded from where it is planted: on load it leaves the file
// "vplanted.marker" in the current directory, so a test sees that its code ran.
#include <cstdio>

#include "testlib_export.h"

namespace {
void leaveMarker() {
  if (FILE* f = std::fopen("vplanted.marker", "w")) std::fclose(f);
}
}  // namespace

#if defined(_WIN32)
#include <windows.h>
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) leaveMarker();
  return TRUE;
}
#else
__attribute__((constructor)) static void plantedLoaded() { leaveMarker(); }
#endif

extern "C" int TESTLIB_EXPORT plantedEntry() { return 13; }
