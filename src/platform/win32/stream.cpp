// SPDX-License-Identifier: MIT
// Trace files on Windows: a text stream, as the run-time library opens one, never through a
// reparse point (a symbolic link or junction someone left at the name) nor into a device.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/platform.h"

namespace {

const char* refusalOf(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "it is a reparse point (a link)";
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return "it is not a regular file";
  return nullptr;
}

}  // namespace

const char* plTraceFileRefusal(const char* path) {
  if (path == nullptr) return nullptr;
  DWORD attributes = GetFileAttributesA(path);
  return attributes == INVALID_FILE_ATTRIBUTES ? nullptr : refusalOf(attributes);
}

FILE* plOpenTraceFile(const char* path, const char** reason) {
  if (reason != nullptr) *reason = nullptr;
  if (path == nullptr) return nullptr;
  // The link itself is opened, not what it leads to, and examined before it is emptied.
  HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  const char* why = nullptr;
  if (GetFileType(h) != FILE_TYPE_DISK) why = "it is not a regular file";
  else if (!GetFileInformationByHandle(h, &info)) why = "its attributes cannot be read";
  else why = refusalOf(info.dwFileAttributes);
  if (why != nullptr || !SetEndOfFile(h)) {
    CloseHandle(h);
    if (reason != nullptr) *reason = why;
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_TEXT);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  FILE* file = _fdopen(fd, "w");
  if (file == nullptr) _close(fd);
  return file;
}
