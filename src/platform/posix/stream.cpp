// Trace files on POSIX: owner-only, since a trace may hold message bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

FILE* plOpenTraceFile(const char* path) {
  if (path == nullptr) return nullptr;
  // Opened without waiting: a FIFO that nobody reads is refused at once instead of holding the
  // caller for ever; one with a reader works, and writes then block as usual.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) fchmod(fd, 0600);  // no wider access either
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) close(fd);
  return file;
}
