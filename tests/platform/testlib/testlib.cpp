// SPDX-License-Identifier: MIT
// A small library for the loader tests: one entry by ordinal and name, and a call into a library
// it depends on (whose export must not be found through this one).
#include "testlib_export.h"

extern "C" int TESTLIB_EXPORT testDependency();

extern "C" int TESTLIB_EXPORT testEntry() { return 42; }
extern "C" int TESTLIB_EXPORT testViaDependency() { return testDependency() + 1; }
