// SPDX-License-Identifier: MIT
// Per-thread contexts and error frames: the frame protocol, lazy contexts, thread-end clean-up,
// errDie, and the context slot's process hooks.
#include "runtime/context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "runtime/check.h"
#include "runtime/memory.h"
#include "support/child.h"

namespace {

// Exercises the chain of error frames and the run-time context of a thread. errCatch puts a frame
// on the chain, runs its work and hands a raised code to its handler; the tests compare
// errTopFrame before and after to see that the chain is restored. Cases that end the process run
// in a child started by runChild and are judged by exit status and exact output. The context tests
// run code on a second thread, wait for it to end and then compare pointers or live-block counts.
TEST(ErrorFrames, RaiseReachesTheInnerCatcherThenTheOuterOneWhenRaisedAgain) {
  ErrorFrame* before = errTopFrame();
  std::string trail;
  int outer = errCatch(
      [&]() -> int {
        errCatch(
            [&]() -> int {
              trail += "inner-work ";
              errRaise(2104);
            },
            [&](int code) -> int {
              trail += "inner-catch " + std::to_string(code) + " ";
              EXPECT_NE(errTopFrame(), nullptr) << "the outer frame is the top again";
              // The inner frame has left the chain before its handler runs, so raising here goes
              // to the outer handler and not back into this one.
              errRaise(code);
            });
        trail += "not reached ";
        return 0;
      },
      [&](int code) {
        trail += "outer-catch";
        return code;
      });
  EXPECT_EQ(outer, 2104);
  EXPECT_EQ(trail, "inner-work inner-catch 2104 outer-catch");
  EXPECT_EQ(errTopFrame(), before) << "the chain is empty again";
}

TEST(ErrorFrames, NormalExitLeavesTheChainAsItWasAndRunsNoHandler) {
  ErrorFrame* before = errTopFrame();
  ErrorFrame* during = nullptr;
  int result = errCatch([&] {
    during = errTopFrame();
    return 5;
  }, [](int) { return -1; });
  EXPECT_EQ(result, 5);
  EXPECT_NE(during, before);
  EXPECT_EQ(errTopFrame(), before);
  // Work and handler may also return nothing; this form must restore the chain too.
  errCatch([] {}, [](int) {});
  EXPECT_EQ(errTopFrame(), before);
}

TEST(ErrorFrames, RaisedCodesArriveAsSigned16BitValuesAndZeroAsOne) {
  // The low 16 bits are read as signed: 40000 - 65536 = -25536 and 65535 - 65536 = -1. Zero
  // becomes 1, so a handler can tell a raise from success.
  struct Case {
    int raised, arrives;
  } cases[] = {{11203, 11203}, {32767, 32767}, {40000, -25536}, {65535, -1}, {0, 1}, {-5, -5}};
  for (const Case& c : cases) {
    int got = errCatch([&]() -> int { errRaise(c.raised); }, [](int code) { return code; });
    EXPECT_EQ(got, c.arrives) << c.raised;
  }
}

TEST(ErrorFrames, PushAndPopByHandKeepTheLinks) {
  ErrorFrame* before = errTopFrame();
  ErrorFrame a, b;
  EXPECT_EQ(errPushFrame(&a), &a);
  EXPECT_EQ(a.link, before);
  errPushFrame(&b);
  EXPECT_EQ(b.link, &a);
  EXPECT_EQ(errTopFrame(), &b);
  errPopFrame();
  EXPECT_EQ(errTopFrame(), &a);
  // Setting the top directly drops frame a without a pop. This must happen before the test
  // returns, because a and b live on its stack and the chain would otherwise point at dead memory.
  errSetTopFrame(before);
  EXPECT_EQ(errTopFrame(), before);
}

TEST(ErrorFrames, CheckFailureRaisesItsCodeToTheCallersFrame) {
  int got = errCatch([]() -> int { errCheckFailed(11202, "\tDetected in file %s, line %d\n", "CC\\GFS\\GFSSRC", 987); },
                     [](int code) { return code; });
  EXPECT_EQ(got, 11202);
}

TEST_CHILD(raiseWithoutFrame) {
  errRaise(std::atoi(argv[0]));
  // Reached only if errRaise came back; the exit status would then be 0 and the parent's check for
  // 1 would fail.
  return 0;
}

TEST(ErrorFramesProcess, RaiseWithNoFramePrintsZeroFrameErrorWithoutLineEndAndExitsOne) {
  struct Case {
    const char* raised;
    const char* output;
  } cases[] = {{"11203", "ZERO FRAME ERROR = 11203"}, {"40000", "ZERO FRAME ERROR = -25536"}};
  for (const Case& c : cases) {
    ChildResult r = runChild("raiseWithoutFrame", {c.raised});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST_CHILD(dieWithCode) { errDie(static_cast<int16_t>(std::atoi(argv[0]))); }

TEST_CHILD(contextAfterDetach) {
  ctxProcessDetach();  // the slot index is gone: the next first use of a context must end the process
  ctxGet();
  // The parent compares the whole output, so this text would make it fail if ctxGet returned.
  std::printf("not reached\n");
  return 0;
}

TEST(ContextProcess, DieAndAnUnusableSlotEndTheProcessWithOneLine) {
  ChildResult die = runChild("dieWithCode", {"12703"});
  EXPECT_EQ(die.exitStatus, 1);
  EXPECT_EQ(die.output, "12703\n");
  ChildResult slot = runChild("contextAfterDetach");
  EXPECT_EQ(slot.exitStatus, 1);
  EXPECT_EQ(slot.output, "12701\n");
}

TEST(Context, ContextsArePerThread) {
  // Static because a lambda that captures nothing is needed as the thread function, and it can
  // still reach static variables.
  static ThreadContext* mine;
  static ThreadContext* other;
  mine = ctxGet();
  EXPECT_EQ(ctxGet(), mine);
  EXPECT_EQ(ctxMessageRecord(), nullptr);
  PlHandle t = plThreadCreate([](void*) -> uint32_t {
    other = ctxGet();
    return 0;
  }, nullptr, 0);
  ASSERT_EQ(plThreadWait(t, 30000), PL_WAIT_OBJECT);
  plHandleClose(t);
  // Only the addresses are compared: the second thread has ended, so other must not be read
  // through.
  EXPECT_NE(other, mine);
}

TEST(Context, ThreadEndFreesTheContextOfAThreadThatUsedTheRunTimeAndNothingElse) {
  // The count covers blocks that were live already, so the checks below are relative to it.
  int before = memLiveCount();
  static int duringUse;
  PlHandle user = plThreadCreate([](void*) -> uint32_t {
    ctxGet();
    duringUse = memLiveCount();
    return 0;
  }, nullptr, 0);
  ASSERT_EQ(plThreadWait(user, 30000), PL_WAIT_OBJECT);
  plHandleClose(user);
  // Read after the wait, so the thread's write to duringUse is complete.
  EXPECT_EQ(duringUse, before + 1) << "the context";
  EXPECT_EQ(memLiveCount(), before) << "freed when the thread ended";

  static int idleLive;
  PlHandle idle = plThreadCreate([](void*) -> uint32_t {
    idleLive = memLiveCount();
    return 0;
  }, nullptr, 0);
  ASSERT_EQ(plThreadWait(idle, 30000), PL_WAIT_OBJECT);
  plHandleClose(idle);
  EXPECT_EQ(idleLive, before) << "a thread that never used the run-time has no context";
  EXPECT_EQ(memLiveCount(), before);
}

TEST(Context, ThreadEndHookFreesTheCallersContextAndANewOneComesOnNextUse) {
  static int before, afterEnd, afterReuse;
  PlHandle t = plThreadCreate([](void*) -> uint32_t {
    before = memLiveCount();
    ctxGet();
    ctxThreadEnd();
    afterEnd = memLiveCount();
    ctxThreadEnd();  // nothing left to free
    ctxGet();
    afterReuse = memLiveCount();
    return 0;
  }, nullptr, 0);
  ASSERT_EQ(plThreadWait(t, 30000), PL_WAIT_OBJECT);
  plHandleClose(t);
  EXPECT_EQ(afterEnd, before);
  EXPECT_EQ(afterReuse, before + 1);
}

}  // namespace
