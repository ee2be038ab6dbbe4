// SPDX-License-Identifier: MIT
// Whether a file may be trusted: the check a configuration file passes before it is read and a
// library before it is loaded, so that no other local user can plant either where the search
// looks (a world-writable current or PATH directory).
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

thread_local char why[320];

// The first directory on the way to path (each one above it, up to the root) that others may
// write without the sticky bit: anyone could put another file in its place there.
const char* openDirectoryOnTheWay(std::string path) {
  for (;;) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return nullptr;
    path.resize(slash == 0 ? 1 : slash);
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_IWOTH) != 0 &&
        (info.st_mode & S_ISVTX) == 0) {
      std::snprintf(why, sizeof why, "it lies in %s, a directory other users may write", path.c_str());
      return why;
    }
    if (path == "/") return nullptr;
  }
}

}  // namespace

const char* plUntrustedFile(const char* path) {
  const char* override = plGetEnv(PL_TRUST_OVERRIDE);
  if (override != nullptr && std::strcmp(override, "yes") == 0) return nullptr;
  struct stat info;
  if (path == nullptr || stat(path, &info) != 0) return nullptr;  // nothing there to trust
  if (info.st_uid != geteuid() && info.st_uid != 0) return "it belongs to another user";
  if ((info.st_mode & S_IWOTH) != 0) return "other users may write it";
  // The directories of the path as written (where a symbolic link may stand) and of the file it
  // leads to.
  std::string written = path;
  if (written.empty() || written[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return "the current directory cannot be read";
    written = std::string(cwd) + "/" + written;
  }
  if (const char* found = openDirectoryOnTheWay(written)) return found;
  char resolved[PATH_MAX];
  if (realpath(path, resolved) != nullptr) return openDirectoryOnTheWay(resolved);
  return nullptr;
}
