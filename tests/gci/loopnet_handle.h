// SPDX-License-Identifier: MIT
// The loopnet instance that the library loaded (a second load reaches the same module), reset
// before and after each test.
#pragma once

#include <gtest/gtest.h>

#include "transports/loopnet/loopnet_control.h"

struct LoopnetInstance : Loopnet {
  explicit LoopnetInstance(const char* name = "loopnet") : Loopnet(name) {
    EXPECT_TRUE(loaded()) << detail();
    if (loaded()) reset();
  }
  ~LoopnetInstance() {
    if (loaded()) reset();
  }
};
