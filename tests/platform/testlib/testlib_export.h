// SPDX-License-Identifier: MIT
#pragma once
#if defined(_WIN32)
#define TESTLIB_EXPORT
#else
// Exports the symbol even when the build hides symbols by default.
#define TESTLIB_EXPORT __attribute__((visibility("default")))
#endif
