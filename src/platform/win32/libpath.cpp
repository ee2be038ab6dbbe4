// SPDX-License-Identifier: MIT
// Windows backend: the full path of a loaded library.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/platform.h"

size_t plLibraryPath(PlLibrary library, char* buffer, size_t size) {
  if (size == 0) return 0;
  buffer[0] = '\0';
  if (library == 0) return 0;
  DWORD length = GetModuleFileNameA(reinterpret_cast<HMODULE>(library), buffer, static_cast<DWORD>(size));
  if (length == 0 || length >= size) {  // a path that fills the buffer is cut and terminated here
    buffer[size - 1] = '\0';
    return length == 0 ? 0 : size - 1;
  }
  return length;
}
