// SPDX-License-Identifier: MIT
// The test programs' main: sets the library up as its process attach would and leaves it at exit
// as the library's exit does, and runs the tests in between. "--child NAME ..." runs a registered
// child routine instead (see child.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "gci/process.h"
#include "support/child.h"

int main(int argc, char** argv) {
  vadevevProcessAttach();
  std::atexit(vadevevProcessExit);  // as the library's exit, other threads may still run
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return testRunChild(argv[2], argc - 3, argv + 3);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
