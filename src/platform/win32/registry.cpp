// SPDX-License-Identifier: MIT
// Windows backend: the registry of HKEY_LOCAL_MACHINE, read only (and written by tests).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/platform.h"

// Opens keys below HKEY_LOCAL_MACHINE for querying, reads their values and closes them, with 0
// standing for no key. The registry calls return their error rather than set the thread's last
// error, so plRegOpenKey stores it there, while plRegQueryValue hands it back as its result.
PlHandle plRegOpenKey(const char* subkey) {
  HKEY key = nullptr;
  LONG error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, KEY_QUERY_VALUE, &key);
  if (error != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(error));
    return 0;
  }
  return reinterpret_cast<PlHandle>(key);
}

uint32_t plRegQueryValue(PlHandle key, const char* name, uint32_t* type, void* data, uint32_t* size) {
  DWORD t = 0;
  DWORD n = size != nullptr ? *size : 0;
  LONG error = RegQueryValueExA(reinterpret_cast<HKEY>(key), name, nullptr, &t, static_cast<BYTE*>(data),
                                size != nullptr ? &n : nullptr);
  if (type != nullptr) *type = t;
  // Goes in as the room in data and comes out as the value's length; with ERROR_MORE_DATA it is
  // the size a second call needs.
  if (size != nullptr) *size = n;
  return static_cast<uint32_t>(error);
}

void plRegCloseKey(PlHandle key) {
  if (key != 0) RegCloseKey(reinterpret_cast<HKEY>(key));
}

bool plRegTestWrite(const char* subkey, const char* name, uint32_t type, const void* data, uint32_t size) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  LONG error = RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return error == ERROR_SUCCESS;
}

bool plRegTestDeleteTree(const char* subkey) {
  LONG error = RegDeleteTreeA(HKEY_LOCAL_MACHINE, subkey);
  // A key that was already missing counts as deleted.
  if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) {
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, subkey);
    return true;
  }
  return false;
}
