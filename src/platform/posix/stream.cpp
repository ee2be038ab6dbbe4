// SPDX-License-Identifier: MIT
// Trace files on POSIX: owner-only, since a trace may hold message bytes, and never a file that
// someone else prepared at the name (a symbolic link, a FIFO, another user's file).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

namespace {

const char* refusalOf(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (info.st_uid != geteuid() && info.st_uid != 0) return "it belongs to another user";
  if ((info.st_mode & S_IWOTH) != 0) return "other users may write it";
  return nullptr;
}

}  // namespace

const char* plTraceFileRefusal(const char* path) {
  struct stat info;
  if (path == nullptr || lstat(path, &info) != 0) return nullptr;
  return refusalOf(info);
}

FILE* plOpenTraceFile(const char* path, const char** reason) {
  if (reason != nullptr) *reason = nullptr;
  if (path == nullptr) return nullptr;
  auto refuse = [&](int fd, const char* why) -> FILE* {
    if (fd >= 0) close(fd);
    if (reason != nullptr) *reason = why;
    return nullptr;
  };
  // A new file is made here, owner-only; a name that exists (a symbolic link included, even one
  // that leads nowhere) is never created through.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // An existing file is examined before anything in it is cut or written. Opened without
    // waiting, so a FIFO that nobody reads fails at once instead of holding the caller.
    fd = open(path, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ELOOP) return refuse(-1, "it is a symbolic link");
      if (errno == ENXIO) return refuse(-1, "it is not a regular file");
      return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) return refuse(fd, nullptr);
    if (const char* why = refusalOf(info)) return refuse(fd, why);
    if (ftruncate(fd, 0) != 0) return refuse(fd, nullptr);
    fchmod(fd, 0600);  // no wider access either
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) close(fd);
  return file;
}
