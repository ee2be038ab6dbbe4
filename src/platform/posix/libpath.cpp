// SPDX-License-Identifier: MIT
// POSIX stand-in for GetModuleFileNameA of a loaded library: the path the loader opened it by.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include "platform/platform.h"

size_t plLibraryPath(PlLibrary library, char* buffer, size_t size) {
  if (size == 0) return 0;
  buffer[0] = '\0';
  link_map* map = nullptr;
  if (library == 0 || dlinfo(reinterpret_cast<void*>(library), RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
      map->l_name == nullptr)
    return 0;
  size_t length = std::strlen(map->l_name);
  if (length >= size) length = size - 1;
  std::memcpy(buffer, map->l_name, length);
  buffer[length] = '\0';
  return length;
}
