// SPDX-License-Identifier: MIT
// The library that the loader test library depends on; it has no dependencies of its own.
#include "testlib_export.h"

extern "C" int TESTLIB_EXPORT testDependency() { return 7; }
