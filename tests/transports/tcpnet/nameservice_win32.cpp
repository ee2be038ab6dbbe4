// SPDX-License-Identifier: MIT
// No name service of the test's own on Windows: its resolver cannot be pointed at another server
// for one process.
#include "nameservice.h"

bool nameServiceOfOurOwn(NameServer /*server*/, std::string* detail) {
  *detail = "Windows' resolver cannot be pointed at a test's own name server";
  return false;
}
