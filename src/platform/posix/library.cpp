// POSIX stand-in for LoadLibrary / GetProcAddress.
//
// Names: a value whose last component has no "." gets ".so"; a value holding "/" is a path; a
// bare name is looked for beside the running program, then in the loader's places
// (LD_LIBRARY_PATH, then the loader's own search), never in the current directory; when nothing
// is found the search runs once more with the value in lower case. The entry of ordinal N is the
// symbol "ordinalN". Entries are taken only from the library itself, as Windows does.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/posix_internal.h"

namespace {

bool isFile(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool looksLikeElf(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char header[5] = {};
  size_t n = std::fread(header, 1, sizeof header, f);
  std::fclose(f);
  return n == sizeof header && std::memcmp(header, "\x7f" "ELF", 4) == 0 &&
         header[4] == (sizeof(void*) == 8 ? 2 : 1);
}

std::string withExtension(std::string value) {
  size_t slash = value.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (value.find('.', start) == std::string::npos) value += ".so";
  return value;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string realDirectory(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return std::string();
  return directoryOf(resolved);
}

struct Attempt {
  std::string tried;       // paths looked at, for the detail line
  std::string loaderText;  // what dlopen said
  bool foundFile = false;
  bool badFormat = false;
};

void* openPath(const std::string& path, Attempt* attempt) {
  if (!attempt->tried.empty()) attempt->tried += ", ";
  attempt->tried += path;
  if (!isFile(path)) return nullptr;
  attempt->foundFile = true;
  if (!looksLikeElf(path)) {
    attempt->badFormat = true;
    attempt->loaderText = "not a shared library of this machine";
    return nullptr;
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) attempt->loaderText = dlerror();
  return handle;
}

void* search(const std::string& name, Attempt* attempt) {
  if (name.find('/') != std::string::npos) return openPath(name, attempt);

  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    if (void* handle = openPath(directoryOf(self) + "/" + name, attempt)) return handle;
    if (attempt->foundFile) return nullptr;
  }
  if (const char* list = std::getenv("LD_LIBRARY_PATH")) {
    std::string dirs = list;
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      start = end + 1;
      if (dir.empty() || dir[0] != '/') continue;  // relative elements would mean the current directory
      if (void* handle = openPath(dir + "/" + name, attempt)) return handle;
      if (attempt->foundFile) return nullptr;
    }
  }
  // The loader's own places (run paths, its cache, the system's directories). A library that it
  // found in the current directory is refused.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (attempt->tried.size() > 0) attempt->tried += ", ";
  attempt->tried += "(system search) " + name;
  if (handle == nullptr) {
    attempt->loaderText = dlerror();
    return nullptr;
  }
  link_map* map = nullptr;
  char cwd[PATH_MAX];
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && getcwd(cwd, sizeof cwd) &&
      realDirectory(map->l_name) == std::string(cwd) && map->l_name[0] != '\0') {
    dlclose(handle);
    attempt->loaderText = "found only in the current directory, which is not searched";
    return nullptr;
  }
  attempt->foundFile = true;
  return handle;
}

void* ownEntry(PlLibrary library, const char* symbol) {
  void* handle = reinterpret_cast<void*>(library);
  dlerror();
  void* entry = dlsym(handle, symbol);
  if (entry == nullptr) {
    plSetLastError(PL_ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  link_map* map = nullptr;
  Dl_info info;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || dladdr(entry, &info) == 0 ||
      info.dli_fname == nullptr || std::strcmp(info.dli_fname, map->l_name) != 0) {
    plSetLastError(PL_ERROR_PROC_NOT_FOUND);  // exported only by a library it depends on
    return nullptr;
  }
  return entry;
}

}  // namespace

PlLibrary plLibraryLoad(const char* value, char* detail, size_t detailSize) {
  if (detail != nullptr && detailSize > 0) detail[0] = '\0';
  std::string name = withExtension(value != nullptr ? value : "");
  Attempt attempt;
  void* handle = value != nullptr && *value != '\0' ? search(name, &attempt) : nullptr;
  if (handle == nullptr && !attempt.foundFile) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != name) handle = search(lower, &attempt);
  }
  if (handle != nullptr) {
    plSetLastError(0);
    return reinterpret_cast<PlLibrary>(handle);
  }
  plSetLastError(attempt.badFormat ? PL_ERROR_BAD_EXE_FORMAT : PL_ERROR_MOD_NOT_FOUND);
  if (detail != nullptr && detailSize > 0) {
    std::snprintf(detail, detailSize, "%s; tried: %s",
                  attempt.loaderText.empty() ? "no such file" : attempt.loaderText.c_str(),
                  attempt.tried.c_str());
  }
  return 0;
}

PlProc plLibraryEntryByName(PlLibrary library, const char* name) {
  return reinterpret_cast<PlProc>(ownEntry(library, name));
}

PlProc plLibraryEntryByOrdinal(PlLibrary library, uint32_t ordinal) {
  char symbol[32];
  std::snprintf(symbol, sizeof symbol, "ordinal%u", ordinal);
  return reinterpret_cast<PlProc>(ownEntry(library, symbol));
}

void plLibraryFree(PlLibrary library) {
  if (library != 0) dlclose(reinterpret_cast<void*>(library));
}
