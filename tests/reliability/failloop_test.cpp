// SPDX-License-Identifier: MIT
// Allocation failure loops: gciSubInit and every session export, synchronous and on a worker,
// run with the n-th heap allocation failing, n = 1, 2, ... until a run no longer reaches n, once
// failing a single time and once failing for good. Every run ends with a documented status,
// notifies once, leaves nothing live, and the same operation succeeds right afterwards.
#include <algorithm>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "config/codes.h"
#include "files/handles.h"
#include "gci/gci_fixture.h"
#include "gci/loopnet_handle.h"
#include "reliability/reliability.h"
#include "runtime/codes.h"

namespace {

// One operation under the loop: prepare and undo run without injection; step runs with it and
// returns its final status once its command has completed.
struct Operation {
  std::function<void()> prepare = [] {};
  std::function<int()> step;
  std::function<void(int status)> undo = [](int) {};
};

struct LoopReport {
  int points = 0;            // runs whose failure hit an allocation of the operation
  std::set<int> statuses;    // the statuses those runs ended with
};

class FailLoopTest : public LoopnetTest {
 protected:
  void SetUp() override {
    LoopnetTest::SetUp();
    pair(&a_, &b_);
    pair(&holderA_, &holderB_);
  }
  void TearDown() override {
    plHeapFailAt(0, false);
    LoopnetTest::TearDown();
  }

  static int live() { return memLiveCount() - cmdPersistentBlocks() - wrkCount(); }

  void pair(GciBlock* listener, GciBlock* caller) {
    GciName name = gciNameOf("pair" + std::to_string(++names_));
    ASSERT_GCI(GCI_PENDING, gciListen(listener, "loopnet", 0, &name, 1, 0));
    ASSERT_EQ(1, net.waitInside(9, 1, 5000));
    ASSERT_GCI(0, gciCall(caller, "loopnet", 0, &name, 0, 0));
    for (int i = 0; i < 5000 && gciTest(listener) == GCI_PENDING; ++i) plSleep(1);
    ASSERT_GCI(0, gciTest(listener));
  }

  // Every free command record is taken by a receive that waits on the holder session, so that
  // the operation under test must allocate its command, and its nowait dispatch a worker.
  void holdPool() {
    int free = cmdPoolCount();
    holders_.resize(static_cast<size_t>(free));
    uint32_t inside = net.inside(6);
    for (Holder& h : holders_) {
      h.block = holderA_;
      ASSERT_GCI(GCI_PENDING, gciReceive(&h.block, h.buffer, sizeof h.buffer, &h.got, 1, 0));
    }
    ASSERT_EQ(1, net.waitInside(6, inside + static_cast<uint32_t>(free), 5000));
    ASSERT_EQ(0, cmdPoolCount());
  }
  void releasePool() {
    for (size_t i = 0; i < holders_.size(); ++i) ASSERT_GCI(0, gciSend(&holderB_, nullptr, 0, 0, 0));
    for (Holder& h : holders_)
      for (int i = 0; i < 5000 && gciTest(&h.block) == GCI_PENDING; ++i) plSleep(1);
    for (Holder& h : holders_) EXPECT_GCI(0, gciTest(&h.block));
    holders_.clear();
  }

  // Runs a session call synchronously or with nowait and returns its final status; checks that
  // the notify function ran exactly once, with the final status already in the block.
  int run(bool nowait, const std::function<int(GciBlock*, int16_t, uintptr_t)>& call, GciBlock* block) {
    NotifySeen seen;
    seen.block = block;
    int status = call(block, nowait ? 1 : 0, seen.sem());
    if (!waitNotified(seen, 1)) {
      ADD_FAILURE() << "no notification";
      return -1;
    }
    int final = gciTest(block);
    if (!nowait) {
      EXPECT_GCI(status, final);
    } else if (status != GCI_PENDING) {
      EXPECT_GCI(final, status);
    }
    EXPECT_EQ(final, seen.statusAtNotify.load()) << "notified before the final status was stored";
    plSleep(1);
    EXPECT_EQ(1, seen.count.load());
    return final;
  }

  LoopReport loop(Operation& op, bool persistent, std::initializer_list<int> allowed, bool holdCommands = true) {
    LoopReport report;
    for (uint32_t n = 1; n < 200; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + (persistent ? " and later" : ""));
      int base = live();
      op.prepare();
      if (holdCommands) holdPool();
      uint64_t before = plHeapAllocCount();
      plHeapFailAt(n, persistent);
      int status = op.step();
      uint64_t made = plHeapAllocCount() - before;
      plHeapFailAt(0, false);
      if (holdCommands) releasePool();
      op.undo(status);
      EXPECT_EQ(base, live()) << "blocks left live after status " << status;
      bool hit = made >= n;
      if (hit) {
        ++report.points;
        report.statuses.insert(status);
        EXPECT_TRUE(status == 0 || std::find(allowed.begin(), allowed.end(), status) != allowed.end())
            << "status " << gciStatusName(status);
      } else {
        EXPECT_GCI(0, status);
      }
      // Usable again: the same operation succeeds without a failure.
      op.prepare();
      int again = op.step();
      EXPECT_GCI(0, again) << "after a failure with status " << status;
      op.undo(again);
      EXPECT_EQ(base, live());
      if (!hit || testing::Test::HasFatalFailure()) break;
    }
    return report;
  }

  static std::string describe(const LoopReport& r) {
    std::string text = std::to_string(r.points) + " points, statuses";
    for (int s : r.statuses) text += " " + std::to_string(s);
    return text;
  }

  struct Holder {
    GciBlock block;
    char buffer[4];
    uint32_t got = 0;
  };
  GciBlock a_, b_, holderA_, holderB_;
  std::vector<Holder> holders_;
  int names_ = 0;
};

constexpr std::initializer_list<int> kSessionStatuses = {GCI_NO_MEMORY, GCI_NO_WORKER};

TEST_F(FailLoopTest, SubInitWithTraceFileAndTwoTransports) {
  gciDone();
  config({"DEBUG=1," + path("trace.txt"), "COMDLL=loopnet", "COMDLL=loopnots"});
  Operation op;
  op.step = [] { return static_cast<int>(gciSubInit("TEST")); };
  op.undo = [](int status) {
    if (status == 0) {
      uint16_t count = 0;
      EXPECT_GCI(0, gciGetNumInst(&count));
      EXPECT_EQ(2, count);
    }
    gciDone();
    trcSetLevel(0);
    trcResetForTest();
  };
  for (bool persistent : {false, true}) {
    LoopReport r = loop(op, persistent, {GCI_NO_MEMORY, GCI_NO_MUTEX, CFG_NO_MEMORY, FIL_NO_MEMORY, CTX_NO_MEMORY}, false);
    EXPECT_GT(r.points, 0);
    std::printf("gciSubInit (%s): %s\n", persistent ? "for good" : "once", describe(r).c_str());
  }
  config({"COMDLL=loopnet"});
  ASSERT_GCI(0, gciSubInit("TEST"));  // for the fixture's tear-down
}

// The mutex of a transport that is not thread-safe cannot be made: 1203, and the transport is
// unloaded again without its done entry, leaving nothing behind (the fixture counts the blocks).
TEST_F(FailLoopTest, MutexThatCannotBeMadeGivesNoMutexAndUndoesTheLoad) {
  if (plPathSeparator() == '\\') GTEST_SKIP() << "Windows makes the mutex itself, out of the heap seam's reach";
  gciDone();
  config({"COMDLL=loopnots"});
  LoopnetInstance nots("loopnots");
  int seen = 0;
  for (uint32_t n = 1; n < 100 && seen == 0; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    nots.resetCounters();
    plHeapFailAt(n, false);
    uint16_t status = gciSubInit("TEST");
    plHeapFailAt(0, false);
    if (status == GCI_NO_MUTEX) {
      ++seen;
      uint16_t count = 7;
      EXPECT_GCI(GCI_NOT_INITIALISED, gciGetNumInst(&count));
      EXPECT_EQ(1u, nots.calls(GCI_ENTRY_INITIALISE));
      EXPECT_EQ(0u, nots.calls(GCI_ENTRY_DONE));
    }
    gciDone();
    if (status == 0) break;
  }
  EXPECT_EQ(1, seen) << "no allocation of the load made the mutex fail";
  config({"COMDLL=loopnet"});
  ASSERT_GCI(0, gciSubInit("TEST"));  // for the fixture's tear-down
}

// The first nowait command of a process, with no worker to reuse: every allocation of the
// dispatch (the worker, its thread's records) fails once and for good; the command still ends
// with its status in the block and one notification, and leaves no session, command or thread.
TEST_F(FailLoopTest, FirstNowaitCommandWithNoWorkerToReuse) {
  wrkSetIdleLimitForTest(50);
  for (bool persistent : {false, true}) {
    for (bool isCall : {true, false}) {
      SCOPED_TRACE(std::string(isCall ? "call" : "send") + (persistent ? ", for good" : ", once"));
      GciName name = gciNameOf("first");
      GciBlock listener, block;
      int points = 0;
      for (uint32_t n = 1; n < 100; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        int base = live();
        if (isCall) {
          ASSERT_GCI(GCI_PENDING, gciListen(&listener, "loopnet", 0, &name, 1, 0));
          ASSERT_EQ(1, net.waitInside(9, 1, 5000));
        }
        int busy = isCall ? 1 : 0;  // the listen's worker
        for (int i = 0; i < 1000 && wrkLiveCount() > busy; ++i) plSleep(5);
        ASSERT_EQ(busy, wrkLiveCount());
        int threads = wrkLiveCount();
        uint64_t before = plHeapAllocCount();
        int status;
        {
          NotifySeen seen;
          seen.block = &block;
          if (!isCall) block = b_;
          plHeapFailAt(n, persistent);
          status = isCall ? gciCall(&block, "loopnet", 0, &name, 1, seen.sem())
                          : gciSend(&block, nullptr, 0, 1, seen.sem());
          bool notified = waitNotified(seen, 1);
          plHeapFailAt(0, false);
          ASSERT_TRUE(notified);
          int final = gciTest(&block);
          EXPECT_NE(GCI_PENDING, final);
          if (status != GCI_PENDING) {
            EXPECT_GCI(final, status);
          }
          EXPECT_EQ(final, seen.statusAtNotify.load());
          EXPECT_GCI(GCI_NOTHING_PENDING, gciCancel(&block));
          plSleep(1);
          EXPECT_EQ(1, seen.count.load());
          status = final;
        }
        bool hit = plHeapAllocCount() - before >= n;
        if (status != 0) {
          EXPECT_TRUE(status == GCI_NO_MEMORY || status == GCI_NO_WORKER) << gciStatusName(status);
          EXPECT_TRUE(hit);
          ++points;
          EXPECT_EQ(threads, wrkLiveCount()) << "a thread was left behind";
          if (isCall) {
            EXPECT_GCI(GCI_NO_SESSION, gciSend(&block, nullptr, 0, 0, 0)) << "the session stayed";
            EXPECT_GCI(0, gciCancel(&listener));
            ASSERT_TRUE(gciSettle(&listener));
          }
        } else if (isCall) {
          ASSERT_TRUE(gciSettle(&listener));
          EXPECT_GCI(0, gciHangup(&listener, 0, 0));
          EXPECT_GCI(0, gciHangup(&block, 0, 0));
        } else {
          char in[4];
          uint32_t got = 0;
          EXPECT_GCI(0, gciReceive(&a_, in, sizeof in, &got, 0, 0));
        }
        EXPECT_EQ(base, live());
        if (!hit) break;
      }
      EXPECT_GT(points, 0);
      std::printf("first nowait %s (%s): %d failing points\n", isCall ? "gciCall" : "gciSend",
                  persistent ? "for good" : "once", points);
    }
  }
  wrkSetIdleLimitForTest(0);
}

// The open commands: a call to a waiting listen, a listen that a partner calls at the transport,
// and adding and deleting a name.
TEST_F(FailLoopTest, EstablishmentSyncAndNowait) {
  for (bool nowait : {false, true}) {
    for (bool persistent : {false, true}) {
      SCOPED_TRACE(std::string(nowait ? "nowait" : "sync") + (persistent ? ", for good" : ", once"));
      std::string mode = std::string(nowait ? "nowait" : "sync") + (persistent ? ", for good" : ", once");
      GciName name = gciNameOf("svc");
      GciBlock listener, caller, block;
      Operation call;
      call.prepare = [&] {
        ASSERT_GCI(GCI_PENDING, gciListen(&listener, "loopnet", 0, &name, 1, 0));
        ASSERT_EQ(1, net.waitInside(9, 1, 5000));
      };
      call.step = [&] {
        return run(nowait, [&](GciBlock* g, int16_t w, uintptr_t s) { return gciCall(g, "loopnet", 0, &name, w, s); },
                   &caller);
      };
      call.undo = [&](int status) {
        if (status != 0) {
          EXPECT_GCI(0, gciCancel(&listener));
          for (int i = 0; i < 5000 && gciTest(&listener) == GCI_PENDING; ++i) plSleep(1);
          return;
        }
        for (int i = 0; i < 5000 && gciTest(&listener) == GCI_PENDING; ++i) plSleep(1);
        EXPECT_GCI(0, gciHangup(&listener, 0, 0));
        EXPECT_GCI(0, gciHangup(&caller, 0, 0));
      };
      LoopReport r = loop(call, persistent, kSessionStatuses);
      std::printf("gciCall (%s): %s\n", mode.c_str(), describe(r).c_str());
      EXPECT_GT(r.points, 0);

      // The partner calls at the transport itself, so that it allocates nothing of the library.
      TransportBlock partner = {};
      std::thread partnerThread;
      std::atomic<bool> stepDone{false};
      Operation listen;
      listen.prepare = [&] {
        stepDone = false;
        partnerThread = std::thread([&] {
          while (net.inside(9) == 0)
            if (stepDone.load()) return;  // the listen failed before it reached the transport
          partner = TransportBlock{};
          net.entry.call(&partner, 0, &name);
        });
      };
      listen.step = [&] {
        int status = run(
            nowait, [&](GciBlock* g, int16_t w, uintptr_t s) { return gciListen(g, "loopnet", 0, &name, w, s); }, &block);
        stepDone = true;
        return status;
      };
      listen.undo = [&](int status) {
        partnerThread.join();
        if (status == 0) {
          EXPECT_GCI(0, gciHangup(&block, 0, 0));
          net.entry.hangup(&partner);
        }
      };
      r = loop(listen, persistent, kSessionStatuses);
      std::printf("gciListen (%s): %s\n", mode.c_str(), describe(r).c_str());
      EXPECT_GT(r.points, 0);

      GciName own = gciNameOf("own");
      Operation add;
      add.step = [&] {
        return run(nowait, [&](GciBlock* g, int16_t w, uintptr_t s) { return gciAddName(g, "loopnet", 0, &own, w, s); },
                   &block);
      };
      add.undo = [&](int status) {
        if (status == 0) {
          EXPECT_GCI(0, gciDelName(&block, "loopnet", 0, &own, 0, 0));
        }
        EXPECT_EQ(0, net.inside(0));
      };
      r = loop(add, persistent, kSessionStatuses);
      std::printf("gciAddName (%s): %s\n", mode.c_str(), describe(r).c_str());

      Operation del;
      del.prepare = [&] { ASSERT_GCI(0, gciAddName(&block, "loopnet", 0, &own, 0, 0)); };
      del.step = [&] {
        return run(nowait, [&](GciBlock* g, int16_t w, uintptr_t s) { return gciDelName(g, "loopnet", 0, &own, w, s); },
                   &block);
      };
      del.undo = [&](int status) {
        if (status != 0) {
          EXPECT_GCI(0, gciDelName(&block, "loopnet", 0, &own, 0, 0));
        }
      };
      r = loop(del, persistent, kSessionStatuses);
      std::printf("gciDelName (%s): %s\n", mode.c_str(), describe(r).c_str());
    }
  }
}

// Send, receive and hangup, and the dispatch of each: the loop runs with every pooled command
// record taken, so each run allocates its command and, with nowait, its worker.
TEST_F(FailLoopTest, TransferSyncAndNowait) {
  for (bool nowait : {false, true}) {
    for (bool persistent : {false, true}) {
      std::string mode = std::string(nowait ? "nowait" : "sync") + (persistent ? ", for good" : ", once");
      SCOPED_TRACE(mode);
      char out[5] = {'h', 'e', 'l', 'l', 'o'};
      char in[8];
      uint32_t got = 0;
      GciBlock block;

      Operation send;
      send.step = [&] {
        block = b_;
        return run(nowait, [&](GciBlock* g, int16_t w, uintptr_t s) { return gciSend(g, out, 5, w, s); }, &block);
      };
      send.undo = [&](int status) {
        if (status != 0) return;
        EXPECT_GCI(0, gciReceive(&a_, in, sizeof in, &got, 0, 0));
        EXPECT_EQ(5u, got);
      };
      LoopReport r = loop(send, persistent, kSessionStatuses);
      std::printf("gciSend (%s): %s\n", mode.c_str(), describe(r).c_str());
      EXPECT_GT(r.points, 0);

      bool queued = false;
      Operation receive;
      receive.prepare = [&] {
        if (!queued) {
          ASSERT_GCI(0, gciSend(&b_, out, 5, 0, 0));
        }
        queued = true;
      };
      receive.step = [&] {
        block = a_;
        got = 0;
        return run(nowait,
                   [&](GciBlock* g, int16_t w, uintptr_t s) { return gciReceive(g, in, sizeof in, &got, w, s); },
                   &block);
      };
      receive.undo = [&](int status) {
        if (status == 0) {
          EXPECT_EQ(5u, got);
          queued = false;
        }
      };
      r = loop(receive, persistent, kSessionStatuses);
      std::printf("gciReceive (%s): %s\n", mode.c_str(), describe(r).c_str());
      EXPECT_GT(r.points, 0);

      GciBlock x, y;
      Operation hangup;
      hangup.prepare = [&] { pair(&x, &y); };
      hangup.step = [&] {
        block = x;
        return run(nowait, [&](GciBlock* g, int16_t w, uintptr_t s) { return gciHangup(g, w, s); }, &block);
      };
      hangup.undo = [&](int status) {
        if (status != 0) {
          EXPECT_GCI(0, gciHangup(&x, 0, 0));
        }
        EXPECT_GCI(0, gciHangup(&y, 0, 0));
      };
      r = loop(hangup, persistent, kSessionStatuses);
      std::printf("gciHangup (%s): %s\n", mode.c_str(), describe(r).c_str());
      EXPECT_GT(r.points, 0);
    }
  }
}

// Test and cancel allocate nothing: with every allocation failing they still answer.
TEST_F(FailLoopTest, TestAndCancelNeedNoMemory) {
  GciBlock receiver = a_;
  char in[8];
  uint32_t got = 0;
  NotifySeen seen;
  seen.block = &receiver;
  ASSERT_GCI(GCI_PENDING, gciReceive(&receiver, in, sizeof in, &got, 1, seen.sem()));
  ASSERT_EQ(1, net.waitInside(6, 1, 5000));
  uint64_t before = plHeapAllocCount();
  plHeapFailAt(1, true);
  EXPECT_GCI(GCI_PENDING, gciTest(&receiver));
  EXPECT_GCI(0, gciCancel(&receiver));
  EXPECT_TRUE(waitNotified(seen, 1));
  plHeapFailAt(0, false);
  EXPECT_EQ(before, plHeapAllocCount());
  EXPECT_GCI(LOOPNET_CANCELLED, gciTest(&receiver));
}

}  // namespace
