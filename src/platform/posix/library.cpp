// SPDX-License-Identifier: MIT
// POSIX stand-in for LoadLibrary / GetProcAddress.
//
// Names: a value whose last component has no "." gets ".so"; a value holding "/" is a path,
// opened as it stands. A bare name is found first, by our own search over absolute directories
// only, and then opened by its full path, so that nothing in the current directory or in a
// relative element ever runs: the running program's directory, the library's own transport
// directory (vadevev/ beside it), LD_LIBRARY_PATH, the program's run path, then the system's
// directories (the loader's configuration list and its default directories). When nothing is
// found the search runs once more with the value in lower case.
// The entry of ordinal N is the symbol "ordinalN". Entries are taken only from the library
// itself, as Windows does.
//
// Map: ELF identity - search directories - finding and opening - exports
#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/posix_internal.h"

namespace {

// ---- ELF identity ------------------------------------------------------------------------------
// Class, byte order and machine of an ELF file, from its header.
struct ElfIdentity {
  unsigned char elfClass = 0;
  unsigned char byteOrder = 0;
  uint16_t machine = 0;
  bool valid = false;
};

ElfIdentity identityOf(const char* path) {
  ElfIdentity identity;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return identity;
  unsigned char header[20] = {};
  ssize_t n = pread(fd, header, sizeof header, 0);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0) return identity;
  identity.elfClass = header[EI_CLASS];
  identity.byteOrder = header[EI_DATA];
  identity.machine = header[EI_DATA] == ELFDATA2MSB ? static_cast<uint16_t>(header[18] << 8 | header[19])
                                                    : static_cast<uint16_t>(header[19] << 8 | header[18]);
  identity.valid = true;
  return identity;
}

// A library of another class or machine. The loader passes over such a file in its search and
// looks on, so a 32-bit library in a biarch directory does not hide the right one further on.
bool ofAnotherMachine(const std::string& path) {
  static const ElfIdentity own = identityOf("/proc/self/exe");
  ElfIdentity found = identityOf(path.c_str());
  return own.valid && found.valid &&
         (found.elfClass != own.elfClass || found.byteOrder != own.byteOrder || found.machine != own.machine);
}

// ---- search directories ------------------------------------------------------------------------
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string programDirectory() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string();
  self[n] = '\0';
  return directoryOf(self);
}

// The transport directory of the library itself: vadevev/ beside the object that holds this code
// (libvadevev.so, or a program that links the library statically), where the packages put the
// transports.
std::string ownTransportDirectory() {
  Dl_info info;
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&programDirectory), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ==
          0 ||
      map == nullptr)
    return std::string();
  if (map->l_name == nullptr || map->l_name[0] == '\0') {  // the main program
    std::string dir = programDirectory();
    return dir.empty() ? dir : dir + "/vadevev";
  }
  char real[PATH_MAX];
  if (realpath(map->l_name, real) == nullptr) return std::string();
  return directoryOf(real) + "/vadevev";
}

// Adds a directory once, and only an absolute one: anything else means the current directory.
void addDirectory(std::vector<std::string>* dirs, std::string dir) {
  if (dir.empty() || dir[0] != '/') return;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (std::find(dirs->begin(), dirs->end(), dir) == dirs->end()) dirs->push_back(std::move(dir));
}

void addList(std::vector<std::string>* dirs, const std::string& list, const char* separators) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(separators, start);
    if (end == std::string::npos) end = list.size();
    addDirectory(dirs, list.substr(start, end - start));
    start = end + 1;
  }
}

// The run path of the main program: DT_RUNPATH, or DT_RPATH when it has none (as the loader
// reads them). $ORIGIN and ${ORIGIN} stand for the program's directory; an element with any
// other substitution is left out rather than guessed.
int readRunPath(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::string*>(data);
  const ElfW(Dyn)* dynamic = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  if (dynamic == nullptr) return 1;
  ElfW(Addr) strings = 0;
  const ElfW(Dyn)* runPath = nullptr;
  const ElfW(Dyn)* rPath = nullptr;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB) strings = d->d_un.d_ptr;
    else if (d->d_tag == DT_RUNPATH) runPath = d;
    else if (d->d_tag == DT_RPATH) rPath = d;
  }
  const ElfW(Dyn)* chosen = runPath != nullptr ? runPath : rPath;
  if (strings == 0 || chosen == nullptr) return 1;
  // Some loaders relocate the string table's address in the dynamic section, others do not.
  if (strings < info->dlpi_addr) strings += info->dlpi_addr;
  *out = reinterpret_cast<const char*>(strings) + chosen->d_un.d_val;
  return 1;  // the first object is the main program: stop there
}

void addRunPath(std::vector<std::string>* dirs, const std::string& origin) {
  std::string list;
  dl_iterate_phdr(readRunPath, &list);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string element = list.substr(start, end - start);
    start = end + 1;
    bool usesOrigin = false;
    for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
      for (size_t at = element.find(token); at != std::string::npos; at = element.find(token, at + origin.size())) {
        element.replace(at, std::strlen(token), origin);
        usesOrigin = true;
      }
    }
    if (element.find('$') == std::string::npos && !(usesOrigin && origin.empty())) addDirectory(dirs, element);
  }
}

// The loader's configuration list (/etc/ld.so.conf and the files it includes), as ldconfig
// reads it: directories separated by blanks, commas or colons, "include" with a file pattern,
// "#" comments; "hwcap" lines name no directory.
void addLoaderConfig(std::vector<std::string>* dirs, const std::string& file, int depth) {
  if (depth > 8) return;  // includes that include each other
  FILE* f = std::fopen(file.c_str(), "re");
  if (f == nullptr) return;
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, f) > 0) {
    std::string text = line;
    text = text.substr(0, text.find('#'));
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) continue;
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    if (text.compare(0, 8, "include ") == 0 || text.compare(0, 8, "include\t") == 0) {
      std::string pattern = text.substr(text.find_first_not_of(blanks, 8));
      if (pattern[0] != '/') pattern = directoryOf(file).append("/").append(pattern);
      glob_t matches;
      // Without GLOB_TILDE glob shares nothing but the environment and the locale, as getenv does.
      if (glob(pattern.c_str(), 0, nullptr, &matches) == 0) {  // NOLINT(concurrency-mt-unsafe)
        for (size_t i = 0; i < matches.gl_pathc; ++i) addLoaderConfig(dirs, matches.gl_pathv[i], depth + 1);
      }
      globfree(&matches);
      continue;
    }
    if (text.compare(0, 6, "hwcap ") == 0) continue;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find_first_of(" \t,:", start);
      if (end == std::string::npos) end = text.size();
      std::string dir = text.substr(start, end - start);
      addDirectory(dirs, dir.substr(0, dir.find('=')));  // "dir=TYPE" of old configurations
      start = end + 1;
    }
  }
  std::free(line);
  std::fclose(f);
}

// The loader's default directories: the multiarch ones of this machine, then the classic ones.
constexpr const char* kMultiarch =
#if defined(__x86_64__) && defined(__ILP32__)
    "x86_64-linux-gnux32";
#elif defined(__x86_64__)
    "x86_64-linux-gnu";
#elif defined(__i386__)
    "i386-linux-gnu";
#elif defined(__aarch64__)
    "aarch64-linux-gnu";
#elif defined(__arm__)
    "arm-linux-gnueabihf";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64-linux-gnu";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "powerpc64le-linux-gnu";
#elif defined(__s390x__)
    "s390x-linux-gnu";
#else
    "";
#endif

void addSystemDirectories(std::vector<std::string>* dirs) {
  addLoaderConfig(dirs, "/etc/ld.so.conf", 0);
  if (kMultiarch[0] != '\0') {
    addDirectory(dirs, std::string("/lib/") + kMultiarch);
    addDirectory(dirs, std::string("/usr/lib/") + kMultiarch);
  }
  if (sizeof(void*) == 8) {
    addDirectory(dirs, "/lib64");
    addDirectory(dirs, "/usr/lib64");
  }
  addDirectory(dirs, "/lib");
  addDirectory(dirs, "/usr/lib");
}

// Every directory a bare name is looked for in, in order. LD_LIBRARY_PATH is split at ":" and
// ";" as the loader splits it, and ignored for a program running with raised privileges, as
// the loader ignores it.
std::vector<std::string> searchDirectories() {
  std::vector<std::string> dirs;
  std::string origin = programDirectory();
  addDirectory(&dirs, origin);
  addDirectory(&dirs, ownTransportDirectory());
  if (const char* list = plGetEnv("LD_LIBRARY_PATH")) addList(&dirs, list, ":;");
  addRunPath(&dirs, origin);
  addSystemDirectories(&dirs);
  return dirs;
}

// ---- finding and opening -----------------------------------------------------------------------
struct Attempt {
  std::string tried;       // paths looked at, for the detail line
  std::string loaderText;  // what the loader said, or why a file found was not opened
  bool found = false;      // a file was found: a failure is then 193
  bool loadable = false;   // a file of this machine was found (no second search in lower case)
};

void noteTried(Attempt* attempt, const std::string& path) {
  if (!attempt->tried.empty()) attempt->tried += ", ";
  attempt->tried += path;
}

void* openFound(const std::string& path, Attempt* attempt) {
  attempt->found = true;
  attempt->loadable = true;
  // A library another user could have put there never runs, wherever the value or the search
  // found it.
  if (const char* why = plUntrustedFile(path.c_str())) {
    attempt->loaderText = path + ": refused, " + why;
    return nullptr;
  }
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    attempt->loaderText = text != nullptr ? text : path + ": not loadable";
  }
  return handle;
}

// A value that is a path: whatever stands there is what was meant. Only a regular file is given
// to the loader (opening anything else could block or run nothing sensible).
void* openPath(const std::string& path, Attempt* attempt) {
  noteTried(attempt, path);
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return nullptr;
  if (!S_ISREG(info.st_mode)) {
    attempt->found = true;
    attempt->loadable = true;
    attempt->loaderText = path + ": not a regular file";
    return nullptr;
  }
  return openFound(path, attempt);
}

void* search(const std::string& name, Attempt* attempt) {
  if (name.find('/') != std::string::npos) return openPath(name, attempt);
  for (const std::string& dir : searchDirectories()) {
    std::string path = (dir == "/" ? "" : dir) + "/" + name;
    noteTried(attempt, path);
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (ofAnotherMachine(path)) {
      attempt->found = true;
      attempt->loaderText = path + ": a library of another machine";
      continue;
    }
    return openFound(path, attempt);
  }
  return nullptr;
}

// ---- exports -----------------------------------------------------------------------------------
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

std::string withExtension(std::string value) {
  size_t slash = value.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (value.find('.', start) == std::string::npos) value += ".so";
  return value;
}

}  // namespace

PlLibrary plLibraryLoad(const char* value, char* detail, size_t detailSize) {
  if (detail != nullptr && detailSize > 0) detail[0] = '\0';
  std::string name = withExtension(value != nullptr ? value : "");
  Attempt attempt;
  void* handle = value != nullptr && *value != '\0' ? search(name, &attempt) : nullptr;
  if (handle == nullptr && !attempt.loadable) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != name) handle = search(lower, &attempt);
  }
  if (handle != nullptr) {
    plSetLastError(0);
    return reinterpret_cast<PlLibrary>(handle);
  }
  plSetLastError(attempt.found ? PL_ERROR_BAD_EXE_FORMAT : PL_ERROR_MOD_NOT_FOUND);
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
