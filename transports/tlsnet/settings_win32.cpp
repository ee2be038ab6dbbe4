// SPDX-License-Identifier: MIT
// The key file's check on Windows (see settings.h): its access is the file system's ACLs, which
// tlsnet does not judge; only that it is there.
#include <cstdio>

#include "settings.h"
#include "tlsnet.h"

namespace tlsnet {

uint16_t checkKeyFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return TLSNET_SETTINGS_UNREADABLE;
  std::fclose(f);
  return 0;
}

}  // namespace tlsnet
