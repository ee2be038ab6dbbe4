// SPDX-License-Identifier: MIT
// The key file's check on POSIX (see settings.h).
#include <sys/stat.h>
#include <unistd.h>

#include "settings.h"
#include "tlsnet.h"

namespace tlsnet {

uint16_t checkKeyFile(const std::string& path) {
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0) return TLSNET_SETTINGS_UNREADABLE;
  // A link that another user owns could be pointed at any key by that user.
  if (S_ISLNK(link.st_mode) && link.st_uid != geteuid() && link.st_uid != 0) return TLSNET_KEY_EXPOSED;
  struct stat target {};
  if (stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return TLSNET_SETTINGS_UNREADABLE;
  // Others may neither read nor change it; the group may read it (the system's key group).
  if ((target.st_mode & (S_IRWXO | S_IWGRP)) != 0) return TLSNET_KEY_EXPOSED;
  return 0;
}

}  // namespace tlsnet
