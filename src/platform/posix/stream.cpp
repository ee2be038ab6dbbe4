// Trace files on POSIX: owner-only, since a trace may hold message bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

FILE* plOpenTraceFile(const char* path) {
  if (path == nullptr) return nullptr;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  fchmod(fd, 0600);  // an existing file keeps no wider access either
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) close(fd);
  return file;
}
