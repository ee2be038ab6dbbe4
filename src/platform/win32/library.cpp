// Windows backend: transport libraries.
//
// A value holding "\" or "/" is a path, loaded as it stands. A bare name (".DLL" added when it has
// no extension) is looked for beside the running program, in the system directories and along
// PATH, and the first file found is loaded by its full path, so its own dependencies are found
// beside it. The current directory is never searched: a library planted there must not load.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

bool isFile(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string withExtension(std::string value) {
  size_t slash = value.find_last_of("\\/");
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = value.find('.', start);
  if (dot == std::string::npos) value += ".DLL";
  else if (dot == value.size() - 1) value.pop_back();  // a trailing "." means: no extension
  return value;
}

std::vector<std::string> searchDirectories() {
  std::vector<std::string> dirs;
  char buffer[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::string self(buffer, n);
    size_t slash = self.find_last_of("\\/");
    if (slash != std::string::npos) dirs.push_back(self.substr(0, slash));
  }
  n = GetSystemDirectoryA(buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) dirs.emplace_back(buffer, n);
  n = GetWindowsDirectoryA(buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    dirs.push_back(std::string(buffer, n) + "\\System");
    dirs.emplace_back(buffer, n);
  }
  if (const char* path = std::getenv("PATH")) {
    std::string list = path;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      std::string dir = list.substr(start, end - start);
      start = end + 1;
      if (dir.empty() || dir == ".") continue;
      dirs.push_back(dir);
    }
  }
  return dirs;
}

}  // namespace

PlLibrary plLibraryLoad(const char* value, char* detail, size_t detailSize) {
  if (detail != nullptr && detailSize > 0) detail[0] = '\0';
  std::string name = withExtension(value != nullptr ? value : "");
  std::string tried;
  HMODULE module = nullptr;
  DWORD error = ERROR_MOD_NOT_FOUND;
  if (name.find_first_of("\\/") != std::string::npos) {
    tried = name;
    module = LoadLibraryExA(name.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) error = GetLastError();
  } else if (!name.empty()) {
    for (const std::string& dir : searchDirectories()) {
      std::string path = dir + (dir.back() == '\\' || dir.back() == '/' ? "" : "\\") + name;
      if (!tried.empty()) tried += ", ";
      tried += path;
      if (!isFile(path)) continue;
      module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (module == nullptr) error = GetLastError();
      break;
    }
  }
  if (module != nullptr) {
    SetLastError(0);
    return reinterpret_cast<PlLibrary>(module);
  }
  if (error != ERROR_BAD_EXE_FORMAT) error = ERROR_MOD_NOT_FOUND;
  if (detail != nullptr && detailSize > 0) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                   sizeof text, nullptr);
    for (char* c = text; *c != '\0'; ++c)
      if (*c == '\r' || *c == '\n') *c = ' ';
    std::snprintf(detail, detailSize, "error %lu %s; tried: %s", static_cast<unsigned long>(error), text,
                  tried.c_str());
  }
  SetLastError(error);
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
