// SPDX-License-Identifier: MIT
// The driver table, the native driver and the null driver.
//
// Map: 1. the null driver   2. the native driver, slot by slot   3. the driver table
#include "files/drivers.h"

#include <cstring>

#include "runtime/check.h"
#include "runtime/codes.h"
#include "runtime/context.h"
#include "runtime/diag.h"
#include "text/chars.h"

// ---- 1. The null driver ------------------------------------------------------------------------

void gfsUnsupported() { errCheckFailed(FIL_UNSUPPORTED, "\tDetected in file %s, line %d\n", "CC\\GFS\\GFSSRC", 987); }

namespace {

// Every slot of the null driver leads to gfsUnsupported, whatever the slot's arguments.
template <class Slot>
struct Unsupported;
template <class Result, class... Arguments>
struct Unsupported<Result (*)(Arguments...)> {
  static Result call(Arguments...) { gfsUnsupported(); }
};
template <class Slot>
constexpr Slot unsupported(Slot) {
  return &Unsupported<Slot>::call;
}

constexpr FilDriver kNullDriver = [] {
  FilDriver d{};
  d.control = unsupported(d.control);
  d.slot1 = gfsUnsupported;
  d.fullPath = unsupported(d.fullPath);
  d.validName = unsupported(d.validName);
  d.exists = unsupported(d.exists);
  d.create = unsupported(d.create);
  d.remove = unsupported(d.remove);
  d.open = unsupported(d.open);
  d.close = unsupported(d.close);
  d.seek = unsupported(d.seek);
  d.read = unsupported(d.read);
  d.write = unsupported(d.write);
  d.slot12 = gfsUnsupported;
  d.slot13 = gfsUnsupported;
  d.flush = unsupported(d.flush);
  d.commit = unsupported(d.commit);
  d.size = unsupported(d.size);
  d.slot17 = gfsUnsupported;
  d.truncate = unsupported(d.truncate);
  d.slot19 = gfsUnsupported;
  d.slot20 = unsupported(d.slot20);
  d.makeDir = unsupported(d.makeDir);
  d.removeDir = unsupported(d.removeDir);
  d.findFirst = unsupported(d.findFirst);
  d.findNext = unsupported(d.findNext);
  d.findClose = unsupported(d.findClose);
  d.slot26 = nullptr;
  d.freeSpace = unsupported(d.freeSpace);
  return d;
}();

// ---- 2. The native driver: helpers -------------------------------------------------------------

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Drive letters exist only where the platform's separator is the backslash.
bool hasDrive(const char* path) {
  return plPathSeparator() == '\\' && chrIsLetter(path[0]) && path[1] == ':';
}

// Appends text to out (of size outSize) at *length, cutting it to fit; out stays terminated.
void append(char* out, int32_t outSize, int32_t* length, const char* text) {
  while (*text != '\0' && *length < outSize - 1) out[(*length)++] = *text++;
  out[*length] = '\0';
}

int32_t returnZero() { return 0; }

}  // namespace

// ---- 2. The native driver ----------------------------------------------------------------------

void filWntControl(int32_t, const int32_t* request) {
  // The request word is read and nothing else is done with it.
  if (request != nullptr) {
    [[maybe_unused]] volatile int32_t word = *request;
  }
}

void filWntFullPath(char* out, int32_t outSize, const char* directory, const char* name) {
  if (out == nullptr || outSize <= 0) return;
  char joined[FIL_NAME_MAX * 2];
  int32_t length = 0;
  joined[0] = '\0';
  if (directory != nullptr && directory[0] != '\0') {
    append(joined, sizeof joined, &length, directory);
    if (!isSeparator(joined[length - 1])) {
      const char separator[2] = {plPathSeparator(), '\0'};
      append(joined, sizeof joined, &length, separator);
    }
  }
  append(joined, sizeof joined, &length, name != nullptr ? name : "");

  int32_t written = 0;
  out[0] = '\0';
  bool qualified = hasDrive(joined) ? isSeparator(joined[2]) : (plPathSeparator() == '/' && joined[0] == '/');
  if (qualified) {
    append(out, outSize, &written, joined);
    return;
  }
  const char* rest = hasDrive(joined) ? joined + 2 : joined;
  // A current directory that cannot be read (too long for its buffer) leaves no full path: the
  // operation fails with empty output rather than naming a file in the root.
  char cwd[129];
  if (!plGetCwd(cwd, sizeof cwd)) return;
  if (isSeparator(rest[0])) {
    // Only the current directory's drive goes in front ("C:" on Windows, nothing on POSIX).
    int32_t drive = 0;
    while (cwd[drive] != '\0' && !isSeparator(cwd[drive])) ++drive;
    cwd[drive] = '\0';
    append(out, outSize, &written, cwd);
  } else {
    append(out, outSize, &written, cwd);
    if (written == 0 || !isSeparator(out[written - 1])) {
      const char separator[2] = {plPathSeparator(), '\0'};
      append(out, outSize, &written, separator);
    }
  }
  append(out, outSize, &written, rest);
}

int32_t filWntValidName(const char* name) {
  return std::strpbrk(name, "\"+,;<=>[]|") == nullptr ? 1 : 0;
}

int32_t filWntExists(const char* path) { return plAccess(path, PL_ACCESS_EXISTS) ? 1 : 0; }

int32_t filWntCreate(const char* path, int32_t) {
  return plFileOpen(path, PL_ACCESS_READ | PL_ACCESS_WRITE, PL_SHARE_READ, PL_CREATE_ALWAYS);
}

int32_t filWntDelete(const char* path) { return plFileDelete(path) ? 0 : static_cast<int32_t>(plLastError()); }

int32_t filWntOpen(const char* path, int32_t mode) {
  uint32_t access = 0, share = 0;
  if (mode == 0) {
    access = PL_ACCESS_READ;
    share = PL_SHARE_READ | PL_SHARE_WRITE;
  } else if (mode == 1) {
    access = PL_ACCESS_READ | PL_ACCESS_WRITE;
    share = PL_SHARE_READ;
  } else {
    errRaise(FIL_BAD_OPEN_MODE);
  }
  return plFileOpen(path, access, share, PL_OPEN_EXISTING);
}

void filWntClose(int32_t osHandle) {
  if (!plFileClose(osHandle)) errRaise(FIL_CLOSE_FAILED);
}

int32_t filWntSeek(int32_t osHandle, int32_t offset, int32_t origin) {
  if (origin < 0 || origin > 2) return -1;
  plSetLastError(0);
  uint32_t position = plFileSeek(osHandle, offset, static_cast<PlSeekOrigin>(origin));
  if (position == 0xFFFFFFFFu && plLastError() != 0) return -1;
  return static_cast<int32_t>(position);
}

int32_t filWntRead(int32_t osHandle, void* buffer, int32_t count) {
  if (count < 0) return -1;  // a negative count would be read as a huge one
  uint32_t done = 0;
  if (!plFileRead(osHandle, buffer, static_cast<uint32_t>(count), &done)) return -1;
  return static_cast<int32_t>(done);
}

int32_t filWntWrite(int32_t osHandle, const void* buffer, int32_t count) {
  if (count < 0) errRaise(FIL_WRITE_FAILED);  // refused: no byte count to write
  uint32_t done = 0;
  uint32_t error;
  if (!plFileWrite(osHandle, buffer, static_cast<uint32_t>(count), &done)) {
    error = plLastError();
  } else if (done < static_cast<uint32_t>(count)) {
    error = 0;
  } else {
    return count;
  }
  errRaise(error == PL_ERROR_DISK_FULL ? FIL_DISK_FULL : FIL_WRITE_FAILED);
}

void filWntFlush(int32_t osHandle) {
  // The flush counts as failed when the thread's last error is set afterwards, whatever the
  // call answered; the error is cleared first so that only this call can set it.
  plSetLastError(0);
  plFileFlush(osHandle);
  uint32_t error = plLastError();
  if (error != 0) {
    diaPrint("filWntFlush: OS error %D, handle %D\n", static_cast<int32_t>(error), osHandle);
    errRaise(FIL_FLUSH_FAILED);
  }
}

void filWntCommit(int32_t osHandle) { filWntFlush(osHandle); }

int32_t filWntSize(int32_t osHandle) { return static_cast<int32_t>(plFileSize(osHandle)); }

void filWntTruncate(int32_t osHandle, int32_t length) {
  filWntCommit(osHandle);
  int32_t remembered = filWntSeek(osHandle, 0, 1);
  int32_t reached = filWntSeek(osHandle, length, 0);
  if (!plFileSetEnd(osHandle)) {
    diaPrint("filWntTruncate: OS error %D, handle %D\n", static_cast<int32_t>(plLastError()), osHandle);
    errRaise(FIL_FLUSH_FAILED);
  }
  filWntCommit(osHandle);
  if (remembered < reached) filWntSeek(osHandle, remembered, 0);
}

int32_t filWntMakeDir(const char* path) { return plDirCreate(path) ? 0 : static_cast<int32_t>(plLastError()); }

int32_t filWntRemoveDir(const char* path) { return plDirRemove(path) ? 0 : static_cast<int32_t>(plLastError()); }

int32_t filWntFindFirst(FilFind* find, const char* directory) {
  find->pending = false;
  if (!plFindFirst(&find->listing, directory)) return FIL_LISTING_FAILED;
  find->pending = true;
  return 0;
}

int32_t filWntFindNext(FilFind* find, char* name, int32_t nameSize) {
  if (find->listing.handle == 0) return FIL_NO_MORE_ENTRIES;
  if (find->pending) {
    find->pending = false;
  } else if (!plFindNext(&find->listing)) {
    return FIL_NO_MORE_ENTRIES;
  }
  if (name != nullptr && nameSize > 0) {
    int32_t n = 0;
    for (; find->listing.name[n] != '\0' && n < nameSize - 1; ++n) name[n] = chrToUpper(find->listing.name[n]);
    name[n] = '\0';
  }
  return 0;
}

int32_t filWntFindClose(FilFind* find) {
  plFindClose(&find->listing);
  find->pending = false;
  return 0;
}

int32_t filWntFreeSpace(const char* path) {
  // The root of the path's drive: its drive letter and colon (Windows only) and the root directory.
  char root[8] = {};
  int32_t length = 0;
  if (hasDrive(path)) {
    root[length++] = path[0];
    root[length++] = ':';
  }
  std::strncat(root + length, plRootDirectory(), sizeof root - length - 1);
  uint32_t sectorsPerCluster, bytesPerSector, freeClusters, totalClusters;
  if (!plDiskFree(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) return 0;
  uint32_t cluster = bytesPerSector * sectorsPerCluster;
  if (cluster == 0) return 0;
  if (2147483648u / cluster > freeClusters) return static_cast<int32_t>(cluster * freeClusters);
  return 2147483647;
}

// ---- 3. The driver table -----------------------------------------------------------------------

namespace {
constexpr FilDriver kNativeDriver = {
    filWntControl,   gfsUnsupported, filWntFullPath,  filWntValidName, filWntExists,    filWntCreate,
    filWntDelete,    filWntOpen,     filWntClose,     filWntSeek,      filWntRead,      filWntWrite,
    nullptr,         nullptr,        filWntFlush,     filWntCommit,    filWntSize,      nullptr,
    filWntTruncate,  gfsUnsupported, returnZero,      filWntMakeDir,   filWntRemoveDir, filWntFindFirst,
    filWntFindNext,  filWntFindClose, nullptr,        filWntFreeSpace,
};
}  // namespace

const FilDriver* const filDriverTable[FIL_DRIVER_COUNT] = {
    &kNativeDriver, &kNullDriver, &kNullDriver, &kNullDriver, &kNullDriver, &kNullDriver, &kNullDriver,
};

const FilDriver* filDriver(int32_t driver) {
  if (driver < 0 || driver >= FIL_DRIVER_COUNT) return &kNullDriver;
  return filDriverTable[driver];
}
