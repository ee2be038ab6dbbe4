// SPDX-License-Identifier: MIT
// The fixture of the reliability tests: the library started over loopnet.
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "gci.h"
#include "gci/gci_fixture.h"
#include "gci/loopnet_handle.h"
#include "platform/platform.h"

// The library started over loopnet, with countNotify as the notify function.
class LoopnetTest : public GciTest {
 protected:
  void SetUp() override {
    GciTest::SetUp();
    config({"COMDLL=loopnet"});
    ASSERT_GCI(0, gciSubInit("TEST"));
    gciSetNotifyFunc(countNotify);
  }
  void TearDown() override {
    gciDone();
    net.reset();
    GciTest::TearDown();
  }
  LoopnetInstance net;
};
