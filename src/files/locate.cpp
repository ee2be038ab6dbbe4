// SPDX-License-Identifier: MIT
// Locating the product's files by name.
//
// Order: a process that runs from a registered installation (its installation mutex exists) takes
// the file from the installation's configured directory only; else the DOVRANE directories only,
// when the variable is set; else the name itself, the fixed directories and the PATH directories.
// Nothing is remembered between calls. Every path is built within the caller's destination: a
// place whose joined path would not fit is skipped.
#include "files/locate.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr const char* kProduct = "Dovrane";
constexpr const char* kKeyBase = "SOFTWARE\\Brevant\\";
constexpr uint32_t kRegExpandSz = 2;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::atomic<CfgSkipNote> skipNote{nullptr};

// Readable, and not a file another user could have put in its place.
bool readable(const char* path) {
  if (!plAccess(path, PL_ACCESS_READABLE)) return false;
  const char* why = cfgDistrust(path);
  if (why == nullptr) return true;
  if (CfgSkipNote note = skipNote.load()) note(path, why);
  return false;
}

// Copies text when it fits (terminator included); false otherwise.
bool copyFitting(char* destination, size_t destinationSize, const char* text) {
  size_t length = std::strlen(text);
  if (length >= destinationSize) return false;
  std::memcpy(destination, text, length + 1);
  return true;
}

bool isListSeparator(char c) { return c != '\0' && std::strchr(plListSeparators(), c) != nullptr; }

}  // namespace

const char* cfgDistrust(const char* path) { return plUntrustedFile(path); }

void cfgSetSkipNote(CfgSkipNote note) { skipNote.store(note); }

bool cfgJoinPath(char* destination, size_t destinationSize, const char* const* pieces) {
  if (destinationSize == 0) return false;
  size_t length = 0;
  const char separator = plPathSeparator();
  for (size_t index = 0; pieces[index] != nullptr; ++index) {
    const char* piece = pieces[index];
    if (index > 0 && piece[0] != '\0' && length > 0 && !isSeparator(piece[0]) &&
        !isSeparator(destination[length - 1])) {
      if (length + 1 >= destinationSize) {
        destination[0] = '\0';
        return false;
      }
      destination[length++] = separator;
    }
    size_t pieceLength = std::strlen(piece);
    if (length + pieceLength >= destinationSize) {
      destination[0] = '\0';
      return false;
    }
    // The piece may be the destination's own text (a directory copied there): move, not copy.
    std::memmove(destination + length, piece, pieceLength);
    length += pieceLength;
  }
  destination[length] = '\0';
  return true;
}

int cfgSearchDirs(char* destination, size_t destinationSize, const char* directoryList, const char* fileName) {
  if (directoryList == nullptr || directoryList[0] == '\0') {
    if (readable(fileName) && copyFitting(destination, destinationSize, fileName)) return 0;
    return -1;
  }
  const char* cursor = directoryList;
  for (;;) {
    while (isListSeparator(*cursor)) ++cursor;
    if (*cursor == '\0') return -1;
    const char* end = cursor;
    while (*end != '\0' && !isListSeparator(*end)) ++end;
    size_t length = static_cast<size_t>(end - cursor);
    const char* element = cursor;
    cursor = end;
    if (length >= destinationSize) continue;  // this directory cannot hold a path that fits
    std::memcpy(destination, element, length);
    destination[length] = '\0';
    const char* pieces[] = {destination, fileName, nullptr};
    if (cfgJoinPath(destination, destinationSize, pieces) && readable(destination)) return 0;
  }
}

int cfgInstallMutex() {
  char name[32];
  std::snprintf(name, sizeof name, "%s%ld", kProduct, static_cast<long>(plProcessId()));
  return plNamedMutexExists(name) ? 1 : 0;
}

int cfgActiveInstall(char* keyName, size_t keyNameSize) {
  char key[64];
  int length = std::snprintf(key, sizeof key, "%s%s\\1", kKeyBase, kProduct);
  for (; key[length - 1] < '3'; ++key[length - 1]) {
    PlHandle handle = plRegOpenKey(key);
    if (handle == 0) continue;
    // "Active" counts only as a 32-bit number; a value of another type is not an activation.
    uint32_t active = 0, type = 0, size = sizeof active;
    bool isActive = plRegQueryValue(handle, "Active", &type, &active, &size) == 0 && type == PL_REG_DWORD &&
                    size == sizeof active && active == 1;
    plRegCloseKey(handle);
    if (isActive) return copyFitting(keyName, keyNameSize, key) ? 0 : 3;
  }
  return 3;
}

int cfgRegistryDir(const char* fileName, char* destination, size_t destinationSize) {
  char key[64];
  if (cfgActiveInstall(key, sizeof key) != 0) return 3;
  if (destinationSize > 0) destination[0] = '\0';
  PlHandle handle = plRegOpenKey(key);
  if (handle == 0) return 3;
  char directory[256];
  uint32_t type = 0, size = sizeof directory;
  uint32_t result = plRegQueryValue(handle, "ConfigFilesDirectory", &type, directory, &size);
  plRegCloseKey(handle);
  // Only text values are directories; one that fills all 256 bytes without a terminator does not fit.
  if (result != 0 || (type != PL_REG_SZ && type != kRegExpandSz) || size > sizeof directory) return 3;
  if (size == sizeof directory && std::memchr(directory, '\0', size) == nullptr) return 3;
  directory[size < sizeof directory ? size : sizeof directory - 1] = '\0';
  size_t cut = 0;
  while (directory[cut] != '\0' && !isListSeparator(directory[cut])) ++cut;
  directory[cut] = '\0';
  // An empty directory is no usable value: the file would otherwise come from the current
  // directory, which a registered installation never uses.
  if (directory[0] == '\0') return 3;
  return cfgSearchDirs(destination, destinationSize, directory, fileName) == 0 ? 0 : 1;
}

int cfgLocate(const char* fileName, char* destination, size_t destinationSize) {
  if (cfgInstallMutex()) return cfgRegistryDir(fileName, destination, destinationSize);
  if (const char* list = plGetEnv("DOVRANE")) return cfgSearchDirs(destination, destinationSize, list, fileName);
  if (readable(fileName) && copyFitting(destination, destinationSize, fileName)) return 0;

  // The fixed directories of the current drive: "\DOVRANE\" and "\" ("/DOVRANE/" and "/" on POSIX).
  const char separator[2] = {plPathSeparator(), '\0'};
  const char* fixed[][4] = {{plRootDirectory(), "DOVRANE", separator, nullptr}, {plRootDirectory(), nullptr}};
  for (const auto& directory : fixed) {
    char joinedDirectory[16];
    if (!cfgJoinPath(joinedDirectory, sizeof joinedDirectory, directory)) continue;
    const char* pieces[] = {joinedDirectory, fileName, nullptr};
    if (cfgJoinPath(destination, destinationSize, pieces) && readable(destination)) return 0;
  }
  return cfgSearchDirs(destination, destinationSize, plGetEnv("PATH"), fileName);
}
