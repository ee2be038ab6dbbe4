// SPDX-License-Identifier: MIT
// Raised codes in tests: what a piece of work raised, and assertions that print codes by name.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/codes.h"
#include "runtime/codes.h"
#include "runtime/context.h"

// The code raised by work, or 0 when it returned.
inline int raisedBy(const std::function<void()>& work) {
  return errCatch([&] { work(); return 0; }, [](int code) { return code; });
}

// A run-time or configuration code by its constant's name, else the number.
inline std::string codeName(int code) {
  const char* name = runtimeCodeName(code);
  if (name == nullptr) name = cfgCodeName(code);
  return name != nullptr ? name : std::to_string(code);
}

#define EXPECT_RAISES(code, statement) EXPECT_EQ(codeName(raisedBy([&] { statement; })), codeName(code))
