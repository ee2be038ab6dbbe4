// Helpers of the reliability tests: the library started over loopnet, notification counting
// and bounded waits.
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "gci.h"
#include "gci/gci_fixture.h"
#include "gci/loopnet_handle.h"
#include "platform/platform.h"

// What the notify function saw for one command: how often it ran and the block's status then.
struct RelSeen {
  GciBlock* block = nullptr;
  std::atomic<int> count{0};
  std::atomic<int> statusAtNotify{-1};
  uintptr_t sem() { return reinterpret_cast<uintptr_t>(this); }
};
inline void GCI_CALL relNotify(uintptr_t sem) {
  auto* seen = reinterpret_cast<RelSeen*>(sem);
  seen->statusAtNotify.store(seen->block != nullptr ? gciTest(seen->block) : 0);
  seen->count.fetch_add(1);
}

inline bool relWaitCount(const RelSeen& seen, int count, int ms = 5000) {
  for (int i = 0; i < ms && seen.count.load() < count; ++i) plSleep(1);
  return seen.count.load() >= count;
}

// The library started over loopnet, with relNotify as the notify function.
class LoopnetTest : public GciTest {
 protected:
  void SetUp() override {
    GciTest::SetUp();
    config({"COMDLL=loopnet"});
    ASSERT_GCI(0, gciSubInit("TEST"));
    gciSetNotifyFunc(relNotify);
  }
  void TearDown() override {
    gciDone();
    net.reset();
    GciTest::TearDown();
  }
  LoopnetInstance net;
};
