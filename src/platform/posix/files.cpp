// SPDX-License-Identifier: MIT
// POSIX stand-in for the Windows file and directory services.
//
// Share modes: a read-write open that does not share writing takes an exclusive flock on its open
// file description, so a second such open fails with 32 (sharing violation) while read-only opens,
// which take no lock, go on succeeding. Only regular files and character devices open as files.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/posix/posix_internal.h"
#include "platform/seams_internal.h"

PlFile plFileOpen(const char* path, uint32_t access, uint32_t share, PlDisposition disposition) {
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_OPEN)) {
    plSetLastError(injected);
    return PL_NO_FILE;
  }
  int flags = O_CLOEXEC;
  if ((access & PL_ACCESS_READ) && (access & PL_ACCESS_WRITE)) flags |= O_RDWR;
  else if (access & PL_ACCESS_WRITE) flags |= O_WRONLY;
  else flags |= O_RDONLY;
  if (disposition == PL_CREATE_ALWAYS) flags |= O_CREAT;
  // Opened without waiting: a FIFO would otherwise block the open until a peer came.
  int fd = open(path, flags | O_NONBLOCK, 0666);
  if (fd < 0) {
    // ENXIO: a FIFO without a reader opened for writing, or a socket; no file either way.
    if (errno == ENXIO) plSetLastError(PL_ERROR_ACCESS_DENIED);
    else plSetErrno(errno);
    return PL_NO_FILE;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    plSetErrno(errno);
    close(fd);
    return PL_NO_FILE;
  }
  // Windows opens no directory, FIFO or socket as a file: refused as it refuses a directory.
  // Character devices stay, as Windows opens its devices ("NUL").
  if (!S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode)) {
    close(fd);
    plSetLastError(PL_ERROR_ACCESS_DENIED);
    return PL_NO_FILE;
  }
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    plSetErrno(errno);
    close(fd);
    return PL_NO_FILE;
  }
  if ((access & PL_ACCESS_WRITE) && !(share & PL_SHARE_WRITE) && S_ISREG(info.st_mode)) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      plSetLastError(PL_ERROR_SHARING_VIOLATION);
      return PL_NO_FILE;
    }
  }
  // An existing file is emptied only once the open is known not to conflict.
  if (disposition == PL_CREATE_ALWAYS && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) {
    plSetErrno(errno);
    close(fd);
    return PL_NO_FILE;
  }
  plSetLastError(0);
  return fd;
}

bool plFileRead(PlFile file, void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_READ)) {
    plSetLastError(injected);
    return false;
  }
  for (;;) {
    ssize_t n = read(file, buffer, count);
    if (n >= 0) {
      *done = static_cast<uint32_t>(n);
      return true;
    }
    if (errno != EINTR) {
      plSetErrno(errno);
      return false;
    }
  }
}

bool plFileWrite(PlFile file, const void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_WRITE)) {
    plSetLastError(injected);
    return false;
  }
  const char* bytes = static_cast<const char*>(buffer);
  while (*done < count) {
    ssize_t n = write(file, bytes + *done, count - *done);
    if (n < 0) {
      if (errno == EINTR) continue;
      plSetErrno(errno);
      return false;
    }
    if (n == 0) break;
    *done += static_cast<uint32_t>(n);
  }
  return true;
}

uint32_t plFileSeek(PlFile file, int32_t offset, PlSeekOrigin origin) {
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_SEEK)) {
    plSetLastError(injected);
    return 0xFFFFFFFFu;
  }
  int whence = origin == PL_SEEK_BEGIN ? SEEK_SET : origin == PL_SEEK_CURRENT ? SEEK_CUR : SEEK_END;
  off_t position = lseek(file, offset, whence);
  if (position < 0) {
    plSetLastError(errno == EINVAL ? 131 /* ERROR_NEGATIVE_SEEK */ : plErrorFromErrno(errno));
    return 0xFFFFFFFFu;
  }
  plSetLastError(0);
  return static_cast<uint32_t>(position);
}

namespace {
// Windows refuses to flush or end a file opened without write access; so does this stand-in.
bool refusedReadOnly(PlFile file) {
  int flags = fcntl(file, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
    plSetLastError(PL_ERROR_ACCESS_DENIED);
    return true;
  }
  return false;
}
}  // namespace

bool plFileFlush(PlFile file) {
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_FLUSH)) {
    plSetLastError(injected);
    return false;
  }
  if (refusedReadOnly(file)) return false;
  if (fsync(file) != 0) {
    plSetErrno(errno);
    return false;
  }
  return true;
}

bool plFileSetEnd(PlFile file) {
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_SET_END)) {
    plSetLastError(injected);
    return false;
  }
  if (refusedReadOnly(file)) return false;
  off_t position = lseek(file, 0, SEEK_CUR);
  if (position < 0 || ftruncate(file, position) != 0) {
    plSetErrno(errno);
    return false;
  }
  return true;
}

uint32_t plFileSize(PlFile file) {
  struct stat info;
  if (fstat(file, &info) != 0) {
    plSetErrno(errno);
    return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(info.st_size);
}

bool plFileClose(PlFile file) {
  if (uint32_t injected = pl_internal::fileOpFailure(PL_FILE_OP_CLOSE)) {
    close(file);
    plSetLastError(injected);
    return false;
  }
  if (close(file) != 0) {
    plSetErrno(errno);
    return false;
  }
  return true;
}

bool plFileDelete(const char* path) {
  if (unlink(path) != 0) {
    plSetErrno(errno);
    return false;
  }
  return true;
}

bool plFileReplaceable(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

bool plFileReplace(const char* from, const char* to) {
  struct stat info;
  if (stat(to, &info) == 0) chmod(from, info.st_mode & 07777);  // best effort: not the owner
  if (rename(from, to) != 0) {
    plSetErrno(errno);
    return false;
  }
  // The new name lasts only once the directory itself is on the disk.
  std::string directory(to);
  size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return true;
}

bool plAccess(const char* path, int mode) {
  int m = F_OK;
  if (mode & PL_ACCESS_READABLE) m |= R_OK;
  if (mode & PL_ACCESS_WRITABLE) m |= W_OK;
  if (access(path, m) != 0) {
    plSetErrno(errno);
    return false;
  }
  return true;
}

bool plDirCreate(const char* path) {
  if (mkdir(path, 0777) != 0) {
    if (errno == EEXIST) plSetLastError(183);  // ERROR_ALREADY_EXISTS
    else plSetErrno(errno);
    return false;
  }
  return true;
}

bool plDirRemove(const char* path) {
  if (rmdir(path) != 0) {
    plSetErrno(errno);
    return false;
  }
  return true;
}

bool plGetCwd(char* buffer, size_t size) {
  if (getcwd(buffer, size) == nullptr) {
    plSetErrno(errno);
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  return true;
}

bool plSetCwd(const char* path) {
  if (chdir(path) != 0) {
    plSetErrno(errno);
    return false;
  }
  return true;
}

namespace {
bool nextEntry(PlFind* find) {
  errno = 0;
  dirent* entry = readdir(reinterpret_cast<DIR*>(find->handle));
  if (entry == nullptr) {
    plSetLastError(errno == 0 ? PL_ERROR_NO_MORE_FILES : plErrorFromErrno(errno));
    return false;
  }
  std::strncpy(find->name, entry->d_name, sizeof find->name - 1);
  find->name[sizeof find->name - 1] = '\0';
  return true;
}
}  // namespace

bool plFindFirst(PlFind* find, const char* directory) {
  find->handle = 0;
  find->name[0] = '\0';
  DIR* dir = opendir(directory);
  if (dir == nullptr) {
    plSetErrno(errno);
    return false;
  }
  find->handle = reinterpret_cast<uintptr_t>(dir);
  if (!nextEntry(find)) {
    plFindClose(find);
    plSetLastError(PL_ERROR_FILE_NOT_FOUND);
    return false;
  }
  return true;
}

bool plFindNext(PlFind* find) {
  if (find->handle == 0) {
    plSetLastError(PL_ERROR_NO_MORE_FILES);
    return false;
  }
  return nextEntry(find);
}

void plFindClose(PlFind* find) {
  if (find->handle != 0) closedir(reinterpret_cast<DIR*>(find->handle));
  find->handle = 0;
}

bool plDiskFree(const char* root, uint32_t* sectorsPerCluster, uint32_t* bytesPerSector,
                uint32_t* freeClusters, uint32_t* totalClusters) {
  struct statvfs info;
  if (statvfs(root, &info) != 0) {
    plSetErrno(errno);
    return false;
  }
  unsigned long unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  *bytesPerSector = unit < 512 ? static_cast<uint32_t>(unit) : 512;
  *sectorsPerCluster = static_cast<uint32_t>(unit / *bytesPerSector);
  auto clamp = [](unsigned long long v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); };
  *freeClusters = clamp(info.f_bavail);
  *totalClusters = clamp(info.f_blocks);
  return true;
}

char plPathSeparator() { return '/'; }
const char* plListSeparators() { return ";:"; }
const char* plRootDirectory() { return "/"; }
