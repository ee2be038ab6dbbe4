// SPDX-License-Identifier: MIT
// Windows backend: transport libraries.
//
// A value holding "\" or "/" is a path, loaded as it stands (made full first, as the altered
// search order needs). A bare name (".DLL" added when it has no extension) is found first, by an
// explicit search over absolute directories only: beside the running program, the system
// directories, then PATH's absolute elements. The first file found is loaded by its full path,
// so its own dependencies are found beside it. The current directory and relative elements of
// PATH are never searched: a library planted there must not load.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string withExtension(std::string value) {
  size_t slash = value.find_last_of("\\/");
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = value.find('.', start);
  if (dot == std::string::npos) value += ".DLL";
  else if (dot == value.size() - 1) value.pop_back();  // a trailing "." means: no extension
  return value;
}

// Fully qualified: "C:\..." (or "C:/...") or a UNC path "\\server\share". "\dir" (the current
// drive) and "C:dir" (that drive's current directory) depend on where the program stands.
bool isAbsolute(const std::string& dir) {
  if (dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' && isSeparator(dir[2]))
    return true;
  return dir.size() >= 3 && isSeparator(dir[0]) && isSeparator(dir[1]) && !isSeparator(dir[2]);
}

void addDirectory(std::vector<std::string>* dirs, const std::string& dir) {
  if (isAbsolute(dir)) dirs->push_back(dir);
}

std::vector<std::string> searchDirectories() {
  std::vector<std::string> dirs;
  char buffer[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::string self(buffer, n);
    size_t slash = self.find_last_of("\\/");
    if (slash != std::string::npos) addDirectory(&dirs, self.substr(0, slash + 1));
  }
  n = GetSystemDirectoryA(buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) addDirectory(&dirs, std::string(buffer, n));
  n = GetWindowsDirectoryA(buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    addDirectory(&dirs, std::string(buffer, n) + "\\System");
    addDirectory(&dirs, std::string(buffer, n));
  }
  if (const char* path = plGetEnv("PATH")) {
    std::string list = path;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      addDirectory(&dirs, list.substr(start, end - start));
      start = end + 1;
    }
  }
  return dirs;
}

struct Attempt {
  std::string tried;  // paths looked at, for the detail line
  DWORD error = ERROR_MOD_NOT_FOUND;  // what the loader said
  bool found = false;                 // a file was found: a failure is then 193
};

HMODULE loadFound(const std::string& path, Attempt* attempt) {
  attempt->found = true;
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) attempt->error = GetLastError();
  return module;
}

HMODULE loadPath(const std::string& value, Attempt* attempt) {
  char full[MAX_PATH];
  DWORD n = GetFullPathNameA(value.c_str(), MAX_PATH, full, nullptr);
  std::string path = n > 0 && n < MAX_PATH ? std::string(full, n) : value;
  attempt->tried = path;
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return nullptr;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    attempt->found = true;
    attempt->error = ERROR_ACCESS_DENIED;  // what the loader gives for a directory
    return nullptr;
  }
  return loadFound(path, attempt);
}

HMODULE search(const std::string& name, Attempt* attempt) {
  for (const std::string& dir : searchDirectories()) {
    std::string path = dir + (isSeparator(dir.back()) ? "" : "\\") + name;
    if (!attempt->tried.empty()) attempt->tried += ", ";
    attempt->tried += path;
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    return loadFound(path, attempt);
  }
  return nullptr;
}

}  // namespace

PlLibrary plLibraryLoad(const char* value, char* detail, size_t detailSize) {
  if (detail != nullptr && detailSize > 0) detail[0] = '\0';
  std::string name = withExtension(value != nullptr ? value : "");
  Attempt attempt;
  HMODULE module = nullptr;
  if (name.find_first_of("\\/") != std::string::npos) module = loadPath(name, &attempt);
  else if (value != nullptr && *value != '\0') module = search(name, &attempt);
  if (module != nullptr) {
    SetLastError(0);
    return reinterpret_cast<PlLibrary>(module);
  }
  // The detail keeps the loader's own number and text; the result says only found or not.
  if (detail != nullptr && detailSize > 0) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, attempt.error, 0, text,
                   sizeof text, nullptr);
    for (char* c = text; *c != '\0'; ++c)
      if (*c == '\r' || *c == '\n') *c = ' ';
    std::snprintf(detail, detailSize, "error %lu %s; tried: %s", static_cast<unsigned long>(attempt.error), text,
                  attempt.tried.c_str());
  }
  SetLastError(attempt.found ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
  return 0;
}

PlProc plLibraryEntryByName(PlLibrary library, const char* name) {
  return reinterpret_cast<PlProc>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

PlProc plLibraryEntryByOrdinal(PlLibrary library, uint32_t ordinal) {
  return reinterpret_cast<PlProc>(
      GetProcAddress(reinterpret_cast<HMODULE>(library), MAKEINTRESOURCEA(static_cast<WORD>(ordinal))));
}

void plLibraryFree(PlLibrary library) {
  if (library != 0) FreeLibrary(reinterpret_cast<HMODULE>(library));
}
