// SPDX-License-Identifier: MIT
// Windows backend: files, directories and paths.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <direct.h>
#include <io.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/seams_internal.h"

namespace {
// Wraps the Win32 file, directory and disk calls for callers that hold plain integer handles.
// Failures come back as false, PL_NO_FILE or 0xFFFFFFFF, with the cause in the thread's last
// error. Open, read, write, seek, flush, set-end and close first ask fileOpFailure whether a test
// wants this call to fail, and if so report the injected code. A directory listing keeps its
// search handle in the PlFind from plFindFirst through plFindNext to plFindClose, where 0 means
// that no search is open.
HANDLE toHandle(PlFile file) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(file)); }
}  // namespace

PlFile plFileOpen(const char* path, uint32_t access, uint32_t share, PlDisposition disposition) {
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_OPEN)) {
    plSetLastError(injected);
    return PL_NO_FILE;
  }
  DWORD desired = 0;
  if (access & PL_ACCESS_READ) desired |= GENERIC_READ;
  if (access & PL_ACCESS_WRITE) desired |= GENERIC_WRITE;
  DWORD shareMode = 0;
  if (share & PL_SHARE_READ) shareMode |= FILE_SHARE_READ;
  if (share & PL_SHARE_WRITE) shareMode |= FILE_SHARE_WRITE;
  // The random-access flag is a hint to the cache manager. A disposition other than
  // PL_CREATE_ALWAYS opens an existing file and fails when there is none, while PL_CREATE_ALWAYS
  // empties a file already there.
  DWORD flags = disposition == PL_CREATE_ALWAYS ? FILE_FLAG_RANDOM_ACCESS : FILE_ATTRIBUTE_NORMAL;
  HANDLE h = CreateFileA(path, desired, shareMode, nullptr,
                         disposition == PL_CREATE_ALWAYS ? CREATE_ALWAYS : OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PL_NO_FILE;
  return static_cast<PlFile>(reinterpret_cast<intptr_t>(h));
}

bool plFileRead(PlFile file, void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_READ)) {
    plSetLastError(injected);
    return false;
  }
  DWORD n = 0;
  // Reading at the end of the file succeeds with n = 0, so callers must look at *done as well as
  // at the result.
  BOOL ok = ReadFile(toHandle(file), buffer, count, &n, nullptr);
  *done = n;
  return ok != 0;
}

bool plFileWrite(PlFile file, const void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_WRITE)) {
    plSetLastError(injected);
    return false;
  }
  DWORD n = 0;
  BOOL ok = WriteFile(toHandle(file), buffer, count, &n, nullptr);
  *done = n;
  return ok != 0;
}

uint32_t plFileSeek(PlFile file, int32_t offset, PlSeekOrigin origin) {
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_SEEK)) {
    plSetLastError(injected);
    return 0xFFFFFFFFu;
  }
  DWORD method = origin == PL_SEEK_BEGIN ? FILE_BEGIN : origin == PL_SEEK_CURRENT ? FILE_CURRENT : FILE_END;
  // 0xFFFFFFFF can be a valid position as well as the failure value. Clearing the error first lets
  // the caller tell them apart: it stays 0 unless the seek failed.
  SetLastError(0);
  return SetFilePointer(toHandle(file), offset, nullptr, method);
}

bool plFileFlush(PlFile file) {
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_FLUSH)) {
    plSetLastError(injected);
    return false;
  }
  return FlushFileBuffers(toHandle(file)) != 0;
}
// Cuts or extends the file at the current file pointer, so the caller seeks to the wanted length
// first.
bool plFileSetEnd(PlFile file) {
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_SET_END)) {
    plSetLastError(injected);
    return false;
  }
  return SetEndOfFile(toHandle(file)) != 0;
}
uint32_t plFileSize(PlFile file) { return GetFileSize(toHandle(file), nullptr); }
bool plFileClose(PlFile file) {
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_CLOSE)) {
    // The handle is really closed even when a failure is injected, so the caller must not close it
    // again. The injected code is set afterwards so that CloseHandle cannot overwrite it.
    CloseHandle(toHandle(file));
    plSetLastError(injected);
    return false;
  }
  return CloseHandle(toHandle(file)) != 0;
}
bool plFileDelete(const char* path) { return DeleteFileA(path) != 0; }
bool plFileReplaceable(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
    return false;
  // The links were ruled out above, since this open would follow them. Access 0 is enough to query
  // the file's information, and full sharing tolerates the handles others hold.
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  // With a second hard link, a replacement would change one name and leave the old contents under
  // the other.
  bool plain = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) && info.nNumberOfLinks == 1;
  CloseHandle(h);
  return plain;
}

bool plFileReplace(const char* from, const char* to) {
  // Write-through holds the return until the move has reached the disk. Without the copy flag, a
  // move to another volume fails.
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool plAccess(const char* path, int mode) { return _access(path, mode) == 0; }
bool plDirCreate(const char* path) { return CreateDirectoryA(path, nullptr) != 0; }
bool plDirRemove(const char* path) { return RemoveDirectoryA(path) != 0; }

bool plGetCwd(char* buffer, size_t size) {
  if (_getcwd(buffer, static_cast<int>(size)) == nullptr) {
    // A failed call leaves an empty string, unless the buffer has no room even for the terminator.
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  return true;
}

bool plSetCwd(const char* path) { return SetCurrentDirectoryA(path) != 0; }

namespace {
void takeName(PlFind* find, const WIN32_FIND_DATAA& data) {
  // strncpy adds no terminator when the name fills the field, hence the explicit one; a longer
  // name is cut.
  std::strncpy(find->name, data.cFileName, sizeof find->name - 1);
  find->name[sizeof find->name - 1] = '\0';
}
}  // namespace

bool plFindFirst(PlFind* find, const char* directory) {
  // Cleared before anything can fail, so that plFindClose after a failed start does nothing.
  find->handle = 0;
  find->name[0] = '\0';
  size_t length = std::strlen(directory);
  char pattern[MAX_PATH + 2];
  // Room for a separator, the "*" and the terminator: with MAX_PATH at 260 the longest directory
  // accepted has 259 characters.
  if (length + 3 > sizeof pattern) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memcpy(pattern, directory, length);
  // "C:\logs" becomes "C:\logs\*" and "C:\" becomes "C:\*"; an empty directory gives "*", which
  // lists the current one.
  if (length > 0 && directory[length - 1] != '\\' && directory[length - 1] != '/') pattern[length++] = '\\';
  pattern[length++] = '*';
  pattern[length] = '\0';
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA(pattern, &data);
  if (h == INVALID_HANDLE_VALUE) return false;
  find->handle = reinterpret_cast<uintptr_t>(h);
  takeName(find, data);
  return true;
}

bool plFindNext(PlFind* find) {
  if (find->handle == 0) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  WIN32_FIND_DATAA data;
  // A false return leaves the search handle open, at the end of the list too; plFindClose must
  // still be called.
  if (!FindNextFileA(reinterpret_cast<HANDLE>(find->handle), &data)) return false;
  takeName(find, data);
  return true;
}

void plFindClose(PlFind* find) {
  if (find->handle != 0) FindClose(reinterpret_cast<HANDLE>(find->handle));
  find->handle = 0;
}

bool plDiskFree(const char* root, uint32_t* sectorsPerCluster, uint32_t* bytesPerSector,
                uint32_t* freeClusters, uint32_t* totalClusters) {
  DWORD s, b, f, t;
  if (!GetDiskFreeSpaceA(root, &s, &b, &f, &t)) return false;
  *sectorsPerCluster = s;
  *bytesPerSector = b;
  *freeClusters = f;
  *totalClusters = t;
  return true;
}

char plPathSeparator() { return '\\'; }
const char* plListSeparators() { return ";"; }
const char* plRootDirectory() { return "\\"; }

// Files here are protected by their access lists, which the installation sets; nothing is refused.
const char* plUntrustedFile(const char*) { return nullptr; }
