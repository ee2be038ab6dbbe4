// SPDX-License-Identifier: MIT
// The configuration reader's per-thread state: created on first request, kept, freed with the
// thread's context.
#include "config/state.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "runtime/context.h"
#include "runtime/memory.h"

namespace {

// Runs routine on a thread of its own and waits for it to end.
void onThread(uint32_t (*routine)(void*)) {
  // The wait is bounded by 30000, so a routine that hangs fails the assertion instead of blocking
  // the run. Once the wait has returned, the test can read what the routine stored.
  PlHandle t = plThreadCreate(routine, nullptr, 0);
  ASSERT_EQ(plThreadWait(t, 30000), PL_WAIT_OBJECT);
  plHandleClose(t);
}

TEST(ConfigStateContext, CreatedZeroFilledOnceAndKept) {
  // The routine is passed as a plain function pointer, so its lambda can capture nothing. Results
  // travel back through static variables.
  static ConfigState* first;
  static bool zero;
  static ConfigState* second;
  onThread([](void*) -> uint32_t {
    first = ctxConfigState();
    const auto* bytes = reinterpret_cast<const unsigned char*>(first);
    zero = true;
    for (size_t i = 0; i < sizeof(ConfigState); ++i) zero = zero && bytes[i] == 0;
    first->lineNumber = 9;
    second = ctxConfigState();
    return 0;
  });
  EXPECT_TRUE(zero);
  EXPECT_EQ(first, second);
}

TEST(ConfigStateContext, MissingMemoryRaises12703) {
  static int raised;
  onThread([](void*) -> uint32_t {
    // The context is created first, so that the allocation made to fail next is the one for the
    // configuration state.
    ctxGet();
    plHeapFailAt(1, false);
    raised = errCatch([]() -> int { ctxConfigState(); return 0; }, [](int code) { return code; });
    return 0;
  });
  EXPECT_EQ(raised, 12703);
}

TEST(ConfigStateContext, FreedWithTheContextWhenTheThreadEnds) {
  static int before, duringUse, afterEnd;
  before = memLiveCount();
  onThread([](void*) -> uint32_t {
    ctxConfigState();
    duringUse = memLiveCount();
    return 0;
  });
  EXPECT_EQ(duringUse, before + 2) << "context and configuration state";
  EXPECT_EQ(memLiveCount(), before) << "both freed when the thread ended";
  onThread([](void*) -> uint32_t {
    ctxConfigState();
    // Calling the hook by hand lets the thread count its own allocations while still running. The
    // check above counts after the thread is gone.
    ctxThreadEnd();
    afterEnd = memLiveCount();
    return 0;
  });
  EXPECT_EQ(afterEnd, before) << "the thread-end hook frees both";
}

}  // namespace
