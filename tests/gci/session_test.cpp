// SPDX-License-Identifier: MIT
// Sessions over loopnet: establishment, transfer, hangup, test and cancel, synchronously and on
// the library's workers; notifications exactly once and after the final status; lost sessions;
// the worker pool; serialisation of transports that are not thread-safe.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "gci/gci_fixture.h"
#include "gci/loopnet_handle.h"
#include "gci/workers.h"
#include "support/child.h"

namespace {

class SessionTest : public GciTest {
 protected:
  void SetUp() override {
    GciTest::SetUp();
    start({"COMDLL=loopnet"});
  }
  void TearDown() override {
    wrkSetIdleLimitForTest(0);
    gciDone();
    net.reset();
    GciTest::TearDown();
  }
  void start(const std::vector<std::string>& lines) {
    config(lines);
    ASSERT_GCI(0, gciSubInit("TEST"));
    gciSetNotifyFunc(countNotify);
  }
  // Opens a session: a listen on a worker, then a call to the same name in this thread.
  void pair(GciBlock* listener, GciBlock* caller, const std::string& text = "pair") {
    GciName name = gciNameOf(text + std::to_string(++names_));
    ASSERT_GCI(GCI_PENDING, gciListen(listener, "loopnet", 0, &name, 1, 0));
    ASSERT_EQ(1, net.waitInside(9, 1, 5000));
    ASSERT_GCI(0, gciCall(caller, "loopnet", 0, &name, 0, 0));
    ASSERT_TRUE(gciSettle(listener));
    ASSERT_GCI(0, gciTest(listener));
  }
  LoopnetInstance net;
  int names_ = 0;
};

TEST_F(SessionTest, SynchronousCallNotifiesOnceAndTracesTwice) {
  GciBlock listener, caller;
  GciName name = gciNameOf("svc");
  ASSERT_GCI(GCI_PENDING, gciListen(&listener, "loopnet", 0, &name, 1, 0));
  ASSERT_EQ(1, net.waitInside(9, 1, 5000));
  NotifySeen seen;
  seen.block = &caller;
  trcSetLevel(1);
  std::vector<std::string> got = traced([&] {
    EXPECT_GCI(0, gciCall(&caller, "loopnet", 2, &name, 0, reinterpret_cast<uintptr_t>(&seen)));
  });
  trcSetLevel(0);
  std::vector<std::string> calls;  // the listen's completion on its worker may come in between
  for (const std::string& line : got)
    if (line.rfind("VXTGCI: Call", 0) == 0) calls.push_back(line);
  got = calls;
  ASSERT_EQ(3u, got.size());
  char first[200];
  std::snprintf(first, sizeof first, "VXTGCI: Call \"svc\" gci=%s stype=2 protocol=loopnet nwait=0 sem=%s",
                pointer(&caller).c_str(), pointer(&seen).c_str());
  EXPECT_EQ(first, got[0]);
  EXPECT_EQ("VXTGCI: Call = 0", got[1]);
  EXPECT_EQ("VXTGCI: Call = 0", got[2]);
  EXPECT_EQ(1, seen.count.load());
  EXPECT_EQ(0, seen.statusAtNotify.load());
  EXPECT_NE(0, caller.sessionId);
  EXPECT_EQ(0u, caller.command);
  EXPECT_TRUE(gciSettle(&listener));
}

TEST_F(SessionTest, MessagesBothWaysSyncAndNowait) {
  GciBlock a, b;
  pair(&a, &b);
  char out[] = "hello";
  EXPECT_GCI(0, gciSend(&b, out, 5, 0, 0));
  char in[16] = {};
  uint32_t received = 0;
  EXPECT_GCI(0, gciReceive(&a, in, sizeof in, &received, 0, 0));
  EXPECT_EQ(5u, received);
  EXPECT_STREQ("hello", in);

  NotifySeen sendSeen, receiveSeen;
  sendSeen.block = &a;
  receiveSeen.block = &b;
  GciBlock rb = b;  // the same session id on a block of its own
  receiveSeen.block = &rb;
  uint32_t got = 0;
  EXPECT_GCI(GCI_PENDING, gciReceive(&rb, in, sizeof in, &got, 1, reinterpret_cast<uintptr_t>(&receiveSeen)));
  EXPECT_GCI(GCI_PENDING, gciSend(&a, out, 3, 1, reinterpret_cast<uintptr_t>(&sendSeen)));
  ASSERT_TRUE(waitNotified(sendSeen, 1));
  ASSERT_TRUE(waitNotified(receiveSeen, 1));
  EXPECT_EQ(0, sendSeen.statusAtNotify.load());
  EXPECT_EQ(0, receiveSeen.statusAtNotify.load()) << "the final status is in the block before the notify";
  EXPECT_EQ(3u, got);
  plSleep(20);
  EXPECT_EQ(1, sendSeen.count.load());
  EXPECT_EQ(1, receiveSeen.count.load());
  EXPECT_GCI(0, gciHangup(&a, 0, 0));
  EXPECT_GCI(GCI_NO_SESSION, gciSend(&a, out, 1, 0, 0));
}

TEST_F(SessionTest, NowaitReturnsPendingEvenWhenTheWorkerHasFinished) {
  GciBlock a, b;
  pair(&a, &b);
  net.setProgress(5, LOOPNET_PROGRESS_AT_ENTRY);
  for (int i = 0; i < 50; ++i) {
    NotifySeen seen;
    seen.block = &a;
    EXPECT_GCI(GCI_PENDING, gciSend(&a, nullptr, 0, 1, reinterpret_cast<uintptr_t>(&seen)));
    ASSERT_TRUE(waitNotified(seen, 1));
    EXPECT_GCI(0, gciTest(&a));
  }
}

TEST_F(SessionTest, FailuresBeforeDispatch) {
  GciName good = gciNameOf("x");
  GciName empty = gciNameOf("");
  GciName tooLong = gciNameOf(std::string(30, 'n'));
  tooLong.length = 31;
  GciName negative = gciNameOf("y");
  negative.length = -1;
  struct Case {
    const char* name;
    const char* protocol;
    uint16_t stype;
    GciName* gciName;
    uint16_t status;
  } cases[] = {
      {"stype 3", "loopnet", 3, &good, GCI_BAD_ARGUMENT},
      {"name length 0", "loopnet", 0, &empty, GCI_BAD_ARGUMENT},
      {"name length 31", "loopnet", 0, &tooLong, GCI_BAD_ARGUMENT},
      {"name length -1", "loopnet", 0, &negative, GCI_BAD_ARGUMENT},
      {"null name", "loopnet", 0, nullptr, GCI_BAD_ARGUMENT},
      {"unknown protocol", "tcpnet", 0, &good, GCI_UNKNOWN_PROTOCOL},
      {"null protocol", nullptr, 0, &good, GCI_UNKNOWN_PROTOCOL},
      {"nobody listens", "loopnet", 0, &good, LOOPNET_NO_LISTENER},
  };
  for (const Case& c : cases) {
    for (int16_t nwait : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (nwait ? " nowait" : ""));
      GciBlock block;
      std::memset(&block, 0xAB, sizeof block);
      NotifySeen seen;
      seen.block = &block;
      int sessions = sesCount();
      uint16_t status = gciCall(&block, c.protocol, c.stype, c.gciName, nwait, reinterpret_cast<uintptr_t>(&seen));
      if (nwait != 0 && c.status == LOOPNET_NO_LISTENER) {
        // Pending, or already the final status when the worker was faster.
        if (status != GCI_PENDING) {
          EXPECT_GCI(c.status, status);
        }
        ASSERT_TRUE(waitNotified(seen, 1));
      } else {
        EXPECT_GCI(c.status, status);
      }
      EXPECT_GCI(c.status, gciTest(&block));
      EXPECT_EQ(1, seen.count.load());
      EXPECT_EQ(c.status, seen.statusAtNotify.load());
      if (c.status == GCI_BAD_ARGUMENT) {
        EXPECT_EQ(0, block.sessionId);
      }
      EXPECT_EQ(0, block.reserved[5]) << "zero-filled";
      EXPECT_EQ(sessions, sesCount()) << "nothing left behind";
    }
  }
  NotifySeen seen;
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciCall(nullptr, "loopnet", 0, &good, 0, reinterpret_cast<uintptr_t>(&seen)));
  EXPECT_EQ(1, seen.count.load()) << "a null block still notifies";
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciSend(nullptr, nullptr, 0, 0, 0));
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciTest(nullptr));
}

TEST_F(SessionTest, BeforeInitialisation) {
  gciDone();
  GciBlock block;
  std::memset(&block, 0xAB, sizeof block);
  GciName name = gciNameOf("x");
  NotifySeen seen;
  EXPECT_GCI(GCI_NOT_INITIALISED, gciListen(&block, "loopnet", 0, &name, 0, reinterpret_cast<uintptr_t>(&seen)));
  EXPECT_GCI(GCI_NOT_INITIALISED, gciTest(&block));
  EXPECT_EQ(0, block.sessionId);
  EXPECT_EQ(1, seen.count.load());
  EXPECT_GCI(GCI_NOT_INITIALISED, gciSend(&block, nullptr, 0, 0, 0));
  EXPECT_GCI(GCI_NOT_INITIALISED, gciCancel(&block));
}

TEST_F(SessionTest, NameOnlyCommandsLeaveNoSession) {
  GciBlock block;
  GciName name = gciNameOf("own");
  EXPECT_GCI(0, gciAddName(&block, "loopnet", 0, &name, 0, 0));
  EXPECT_EQ(0, sesCount());
  NotifySeen seen;
  EXPECT_GCI(GCI_NO_SESSION, gciSend(&block, nullptr, 0, 0, reinterpret_cast<uintptr_t>(&seen)));
  EXPECT_GCI(GCI_NO_SESSION, gciTest(&block));
  EXPECT_EQ(1, seen.count.load());
  EXPECT_GCI(LOOPNET_NAME_IN_USE, gciAddName(&block, "loopnet", 0, &name, 0, 0));
  EXPECT_GCI(0, gciDelName(&block, "loopnet", 0, &name, 0, 0));
  EXPECT_EQ(0, sesCount());
}

TEST_F(SessionTest, FailedHangupStillRemovesTheSession) {
  GciBlock a, b;
  pair(&a, &b);
  net.setResult(7, 4444);
  EXPECT_GCI(4444, gciHangup(&a, 0, 0));
  EXPECT_GCI(GCI_NO_SESSION, gciSend(&a, nullptr, 0, 0, 0));
  net.setResult(7, LOOPNET_NORMAL);
  EXPECT_GCI(0, gciHangup(&b, 0, 0));
  EXPECT_EQ(0, sesCount());
}

TEST_F(SessionTest, SecondHangupNeverReleasesTheBaseReferenceAgain) {
  // A receive holds the session while two hangups complete: the session must stay until the
  // receive is done with it.
  GciBlock a, b;
  pair(&a, &b);
  GciBlock receiver = a;
  char in[8];
  uint32_t got = 0;
  NotifySeen seen;
  seen.block = &receiver;
  ASSERT_GCI(GCI_PENDING, gciReceive(&receiver, in, sizeof in, &got, 1, reinterpret_cast<uintptr_t>(&seen)));
  ASSERT_EQ(1, net.waitInside(6, 1, 5000));
  net.setResult(7, 0);  // the hangups succeed without closing loopnet's side under the receive
  GciBlock h1 = a, h2 = a;
  EXPECT_GCI(0, gciHangup(&h1, 0, 0));
  EXPECT_GCI(0, gciHangup(&h2, 0, 0));
  EXPECT_GCI(0, gciCancel(&receiver));
  ASSERT_TRUE(waitNotified(seen, 1));
  EXPECT_GCI(LOOPNET_CANCELLED, gciTest(&receiver));
  EXPECT_GCI(GCI_NO_SESSION, gciSend(&a, nullptr, 0, 0, 0)) << "gone once the receive let go";
  net.setResult(7, LOOPNET_NORMAL);
  EXPECT_GCI(0, gciHangup(&b, 0, 0));
}

TEST_F(SessionTest, LostSessionWithAndWithoutAnotherCommand) {
  GciBlock a, b;
  pair(&a, &b);
  // Alone: a send completing with 9010 frees the session.
  net.setResult(5, GCI_SESSION_GONE_B);
  EXPECT_GCI(GCI_SESSION_GONE_B, gciSend(&a, nullptr, 0, 0, 0));
  EXPECT_GCI(GCI_NO_SESSION, gciSend(&a, nullptr, 0, 0, 0));
  net.setResult(5, LOOPNET_NORMAL);

  // With a receive outstanding: the session stays until the receive completes.
  GciBlock receiver = b, sender = b;
  char in[8];
  uint32_t got = 0;
  NotifySeen seen;
  seen.block = &receiver;
  EXPECT_GCI(GCI_PENDING, gciReceive(&receiver, in, sizeof in, &got, 1, reinterpret_cast<uintptr_t>(&seen)));
  ASSERT_EQ(1, net.waitInside(6, 1, 5000));
  net.setResult(5, GCI_SESSION_GONE_A);
  EXPECT_GCI(GCI_SESSION_GONE_A, gciSend(&sender, nullptr, 0, 0, 0));
  GciSession* still = sesFind(b.sessionId);
  EXPECT_NE(nullptr, still) << "the receive still holds it";
  sesRelease(still);
  EXPECT_GCI(0, gciCancel(&receiver));
  ASSERT_TRUE(waitNotified(seen, 1));
  EXPECT_GCI(LOOPNET_CANCELLED, gciTest(&receiver));
  EXPECT_EQ(0, sesCount()) << "the last command freed the lost session";
}

std::atomic<bool> holdStart{false};
void waitWhileHeld() {
  while (holdStart.load()) plYield();
}

TEST_F(SessionTest, CancelPaths) {
  GciBlock a, b;
  pair(&a, &b);
  // A queued send, cancelled before its worker starts it, completes with 9011 and notifies.
  net.setGate(5, 1);
  net.setProgress(5, LOOPNET_PROGRESS_NEVER);
  GciBlock first = a, queued = a;
  NotifySeen firstSeen, queuedSeen;
  firstSeen.block = &first;
  queuedSeen.block = &queued;
  gciSetNotifyFunc(countNotify);
  EXPECT_GCI(GCI_PENDING, gciSend(&first, nullptr, 0, 1, reinterpret_cast<uintptr_t>(&firstSeen)));
  ASSERT_EQ(1, net.waitInside(5, 1, 5000));
  // The second send's worker is held just before it starts.
  holdStart = true;
  cmdSetStartHookForTest(waitWhileHeld);
  EXPECT_GCI(GCI_PENDING, gciSend(&queued, nullptr, 0, 1, reinterpret_cast<uintptr_t>(&queuedSeen)));
  EXPECT_GCI(0, gciCancel(&queued));
  holdStart = false;
  bool notified = waitNotified(queuedSeen, 1);
  cmdSetStartHookForTest(nullptr);
  ASSERT_TRUE(notified);
  EXPECT_EQ(GCI_CANCELLED, queuedSeen.statusAtNotify.load());
  EXPECT_EQ(1u, net.calls(5)) << "the cancelled send never reached the transport";
  EXPECT_GCI(GCI_NOTHING_PENDING, gciCancel(&queued));

  // A started send whose transport never sets progress: cancel waits until it completes, 9036.
  std::thread opener([&] {
    plSleep(120);
    net.setGate(5, 0);
  });
  EXPECT_GCI(GCI_NOTHING_PENDING, gciCancel(&first));
  opener.join();
  ASSERT_TRUE(waitNotified(firstSeen, 1));
  EXPECT_GCI(0, gciTest(&first));

  // A receive waiting in the transport: cancelled through the cancel entry after six pauses; a
  // second cancel meanwhile is refused.
  GciBlock receiver = b;
  char in[8];
  uint32_t got;
  EXPECT_GCI(0, gciReceive(&receiver, in, sizeof in, &got, 0, 0)) << "the first send's message";
  NotifySeen seen;
  seen.block = &receiver;
  EXPECT_GCI(GCI_PENDING, gciReceive(&receiver, in, sizeof in, &got, 1, reinterpret_cast<uintptr_t>(&seen)));
  ASSERT_EQ(1, net.waitInside(6, 1, 5000));
  std::atomic<uint16_t> second{0};
  std::thread again([&] {
    plSleep(20);
    second.store(gciCancel(&receiver));
  });
  EXPECT_GCI(0, gciCancel(&receiver));
  again.join();
  EXPECT_GCI(GCI_NOT_CANCELLABLE, second.load());
  ASSERT_TRUE(waitNotified(seen, 1));
  EXPECT_EQ(LOOPNET_CANCELLED, seen.statusAtNotify.load());

  // Hangup and delete-name commands are not cancellable.
  net.setGate(7, 1);
  GciBlock hangup = a;
  NotifySeen hangupSeen;
  hangupSeen.block = &hangup;
  EXPECT_GCI(GCI_PENDING, gciHangup(&hangup, 1, reinterpret_cast<uintptr_t>(&hangupSeen)));
  ASSERT_EQ(1, net.waitInside(7, 1, 5000));
  EXPECT_GCI(GCI_NOT_CANCELLABLE, gciCancel(&hangup));
  net.setGate(7, 0);
  ASSERT_TRUE(waitNotified(hangupSeen, 1));
  GciName name = gciNameOf("own");
  GciBlock del;
  net.setGate(11, 1);
  EXPECT_GCI(GCI_PENDING, gciDelName(&del, "loopnet", 0, &name, 1, 0));
  ASSERT_EQ(1, net.waitInside(11, 1, 5000));
  EXPECT_GCI(GCI_NOT_CANCELLABLE, gciCancel(&del));
  net.setGate(11, 0);
  EXPECT_TRUE(gciSettle(&del));
  EXPECT_GCI(GCI_NOTHING_PENDING, gciCancel(&del));
}

// Three threads cancel each nowait send as it is dispatched: "queued then cancelled before it
// started" and "started" are decided once. A send that ends 9011 never reached the transport and
// exactly one cancel answered 0 for it; one that reached the transport is not 9011. Each notifies once.
TEST_F(SessionTest, QueuedOrStartedIsDecidedOnceUnderACancelStorm) {
  GciBlock a, b;
  pair(&a, &b);
  int cancelled = 0;
  for (int round = 0; round < 200; ++round) {
    GciBlock send = a;
    NotifySeen seen;
    seen.block = &send;
    std::atomic<bool> go{false};
    std::atomic<int> zeros{0};
    std::atomic<int> others{0};
    std::vector<std::thread> cancellers;
    for (int t = 0; t < 3; ++t)
      cancellers.emplace_back([&] {
        while (!go.load()) plYield();
        uint16_t result = gciCancel(&send);
        if (result == 0) zeros.fetch_add(1);
        else if (result != GCI_NOTHING_PENDING && result != GCI_NOT_CANCELLABLE) others.fetch_add(1);
      });
    uint32_t calls = net.calls(5);
    ASSERT_GCI(GCI_PENDING, gciSend(&send, nullptr, 0, 1, seen.sem()));
    go = true;
    for (std::thread& t : cancellers) t.join();
    ASSERT_TRUE(waitNotified(seen, 1));
    uint16_t status = gciTest(&send);
    bool reached = net.calls(5) != calls;
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(status == GCI_CANCELLED, !reached) << "status " << status;
    if (status == GCI_CANCELLED) {
      ++cancelled;
      EXPECT_EQ(1, zeros.load());
    }
    EXPECT_LE(zeros.load(), 1);
    EXPECT_EQ(0, others.load());
    EXPECT_EQ(1, seen.count.load());
    EXPECT_EQ(status, seen.statusAtNotify.load());
  }
  RecordProperty("cancelledBeforeStart", cancelled);
}

TEST_F(SessionTest, CallCancelledAsSoonAsProgressIsSet) {
  GciBlock block;
  GciName name = gciNameOf("nobody");
  NotifySeen seen;
  seen.block = &block;
  EXPECT_GCI(GCI_PENDING, gciListen(&block, "loopnet", 0, &name, 1, reinterpret_cast<uintptr_t>(&seen)));
  ASSERT_EQ(1, net.waitInside(9, 1, 5000));
  uint32_t start = plTickCount();
  EXPECT_GCI(0, gciCancel(&block));
  EXPECT_LT(plTickCount() - start, 1000u) << "no six pauses for a listen";
  ASSERT_TRUE(waitNotified(seen, 1));
  EXPECT_GCI(LOOPNET_CANCELLED, gciTest(&block));
  EXPECT_EQ(0, sesCount());
}

TEST_F(SessionTest, NotifyFunctionChangedAfterDispatchIsNotUsed) {
  GciBlock a, b;
  pair(&a, &b);
  net.setGate(5, 1);
  NotifySeen seen;
  seen.block = &a;
  EXPECT_GCI(GCI_PENDING, gciSend(&a, nullptr, 0, 1, reinterpret_cast<uintptr_t>(&seen)));
  ASSERT_EQ(1, net.waitInside(5, 1, 5000));
  gciSetNotifyFunc(otherNotify);
  net.setGate(5, 0);
  ASSERT_TRUE(waitNotified(seen, 1));
  EXPECT_EQ(0, seen.other.load());
}

TEST_F(SessionTest, DefaultNotifySignalsTheEvent) {
  gciSetNotifyFunc(nullptr);
  GciBlock a, b;
  pair(&a, &b);
  PlHandle event = plEventCreate();
  ASSERT_NE(0u, event);
  EXPECT_GCI(GCI_PENDING, gciSend(&a, nullptr, 0, 1, event));
  EXPECT_EQ(PL_WAIT_OBJECT, plEventWait(event, 5000));
  EXPECT_GCI(0, gciTest(&a));
  plHandleClose(event);
}

TEST_F(SessionTest, WorkersAreReusedAndEndWhenIdle) {
  wrkSetIdleLimitForTest(1000);
  GciBlock a, b;
  pair(&a, &b);
  for (int i = 0; i < 500 && wrkLiveCount() > 0; ++i) plSleep(10);  // the pairing's worker ends
  // A sequential stream stays on one worker.
  for (int i = 0; i < 20; ++i) {
    NotifySeen seen;
    seen.block = &a;
    EXPECT_GCI(GCI_PENDING, gciSend(&a, nullptr, 0, 1, reinterpret_cast<uintptr_t>(&seen)));
    ASSERT_TRUE(waitNotified(seen, 1));
    plSleep(1);
  }
  EXPECT_EQ(1, wrkLiveCount());
  // Three outstanding commands run on three threads, which all end after the idle limit.
  net.setGate(5, 1);
  GciBlock blocks[3] = {a, a, a};
  NotifySeen seen[3];
  for (int i = 0; i < 3; ++i) {
    seen[i].block = &blocks[i];
    EXPECT_GCI(GCI_PENDING, gciSend(&blocks[i], nullptr, 0, 1, reinterpret_cast<uintptr_t>(&seen[i])));
  }
  ASSERT_EQ(1, net.waitInside(5, 3, 5000));
  EXPECT_EQ(3, wrkLiveCount());
  net.setGate(5, 0);
  for (NotifySeen& s : seen) ASSERT_TRUE(waitNotified(s, 1));
  for (int i = 0; i < 1000 && wrkLiveCount() > 0; ++i) plSleep(10);
  EXPECT_EQ(0, wrkLiveCount());
  NotifySeen last;
  last.block = &a;
  EXPECT_GCI(GCI_PENDING, gciSend(&a, nullptr, 0, 1, reinterpret_cast<uintptr_t>(&last)));
  ASSERT_TRUE(waitNotified(last, 1));
  EXPECT_EQ(1, wrkCount()) << "the exited workers were cleaned up by the dispatch";
}

// Eight threads drive sessions of their own; a transport that is not thread-safe is never
// entered by two of them at once, a thread-safe one is.
void driveEightThreads(SessionTest* test, LoopnetInstance& net, std::vector<std::pair<GciBlock, GciBlock>>& sessions) {
  (void)test;
  net.setDelay(5, 2);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (auto& s : sessions) {
    threads.emplace_back([&s, &failures] {
      char buffer[4] = {'p', 'i', 'n', 'g'};
      char in[8];
      for (int i = 0; i < 20; ++i) {
        uint32_t got = 0;
        if (gciSend(&s.second, buffer, 4, 0, 0) != 0) failures.fetch_add(1);
        if (gciReceive(&s.first, in, sizeof in, &got, 0, 0) != 0 || got != 4) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
}

TEST_F(SessionTest, NotThreadSafeTransportIsEnteredByOneThreadAtATime) {
  for (bool threadSafe : {false, true}) {
    SCOPED_TRACE(threadSafe ? "thread-safe" : "not thread-safe");
    gciDone();
    net.reset();
    start({"COMDLL=loopnet"});
    // Pairing needs a listen and a call inside the transport at once, so the sessions are opened
    // while the transport is taken as thread-safe; then it is treated as loaded without it.
    std::vector<std::pair<GciBlock, GciBlock>> sessions(8);
    for (auto& s : sessions) pair(&s.first, &s.second);
    GciTransport* transport = netFirst();
    if (!threadSafe) {
      transport->threadSafe = 0;
      transport->mutex = plMutexCreate();
    }
    net.resetCounters();
    driveEightThreads(this, net, sessions);
    if (threadSafe)
      EXPECT_GT(net.insideMax(), 1u);
    else
      EXPECT_EQ(1u, net.insideMax());
  }
}

TEST_F(SessionTest, ReceiveAtLevelTwoTracesTheLengthAndDumpsTheBytes) {
  GciBlock a, b;
  pair(&a, &b);
  char out[3] = {'A', '\n', '\xff'};
  EXPECT_GCI(0, gciSend(&b, out, 3, 0, 0));
  trcSetLevel(2);
  char in[8];
  uint32_t got = 0;
  testing::internal::CaptureStdout();
  std::vector<std::string> lines = traced([&] { EXPECT_GCI(0, gciReceive(&a, in, sizeof in, &got, 0, 0)); });
  std::string dumped = testing::internal::GetCapturedStdout();
  trcSetLevel(0);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("VXTGCI: Receive Message Status: 0", lines[1]);
  EXPECT_EQ("VXTGCI: Received Message Length: 3", lines[2]);
  EXPECT_NE(std::string::npos, dumped.find("VXTGCI: Receive Message 'A..'  41 A FF")) << dumped;
}

// A command's path takes no library lock, and its trace lines and level-2 dump are written under
// none: a send and a receive, traced at level 2, complete while another thread holds the lock.
TEST_F(SessionTest, TracedCommandsCompleteWhileAnotherThreadHoldsTheLibraryLock) {
  GciBlock a, b;
  pair(&a, &b);
  char out[3] = {'x', 'y', 'z'};
  char in[8];
  uint32_t got = 0;
  auto roundTrip = [&] {
    EXPECT_GCI(0, gciSend(&b, out, 3, 0, 0));
    EXPECT_GCI(0, gciReceive(&a, in, sizeof in, &got, 0, 0));
  };
  // Once untraced on the same path, so that the cache of free records these calls take from
  // (chosen by the stack's depth) holds some: refilling it would take the library lock.
  traced(roundTrip);
  LibraryLockHolder holder;
  trcSetLevel(2);
  testing::internal::CaptureStdout();
  std::vector<std::string> lines = traced(roundTrip);
  std::string dumped = testing::internal::GetCapturedStdout();
  trcSetLevel(0);
  EXPECT_FALSE(holder.release()) << "a command waited for the library lock";
  EXPECT_NE(std::string::npos, dumped.find("VXTGCI: Receive Message 'xyz'")) << dumped;
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("VXTGCI: Received Message Length: 3", lines[4]);
}

// A hangup of a session whose listen is still outstanding is refused, synchronously and with
// nowait: the listen holds the session itself. The listen goes on, and once it has opened the
// session hangs up as usual; a listen still waiting at gciDone ends there without a freed session.
TEST_F(SessionTest, HangupWhileTheOpenIsOutstandingIsRefused) {
  GciName name = gciNameOf("opening");
  GciBlock listener;
  ASSERT_GCI(GCI_PENDING, gciListen(&listener, "loopnet", 0, &name, 1, 0));
  ASSERT_EQ(1, net.waitInside(9, 1, 5000));
  for (int16_t nowait : {0, 1}) {
    SCOPED_TRACE(nowait ? "nowait" : "sync");
    GciBlock copy = listener;
    NotifySeen seen;
    seen.block = &copy;
    EXPECT_GCI(GCI_NO_SESSION, gciHangup(&copy, nowait, seen.sem()));
    EXPECT_GCI(GCI_NO_SESSION, gciTest(&copy));
    EXPECT_EQ(1, seen.count.load());
    EXPECT_GCI(GCI_PENDING, gciTest(&listener));
  }
  GciBlock caller;
  ASSERT_GCI(0, gciCall(&caller, "loopnet", 0, &name, 0, 0));
  ASSERT_TRUE(gciSettle(&listener));
  ASSERT_GCI(0, gciTest(&listener));
  EXPECT_GCI(0, gciHangup(&listener, 0, 0));
  EXPECT_GCI(0, gciHangup(&caller, 0, 0));

  GciBlock waiting;
  ASSERT_GCI(GCI_PENDING, gciListen(&waiting, "loopnet", 0, &name, 1, 0));
  ASSERT_EQ(1, net.waitInside(9, 1, 5000));
  EXPECT_GCI(GCI_NO_SESSION, gciHangup(&waiting, 1, 0));
  gciDone();
  EXPECT_TRUE(gciSettle(&waiting));
}

// A send on a session whose listen is still outstanding that ends session-gone marks it lost but
// leaves it alone: the listen holds it, completes on it, and the session goes with its hangup.
TEST_F(SessionTest, SessionGoneWhileTheOpenIsOutstandingLeavesTheSessionToTheOpen) {
  GciName name = gciNameOf("lostopening");
  GciBlock listener;
  ASSERT_GCI(GCI_PENDING, gciListen(&listener, "loopnet", 0, &name, 1, 0));
  ASSERT_EQ(1, net.waitInside(9, 1, 5000));
  net.setResult(5, GCI_SESSION_GONE_B);
  GciBlock copy = listener;
  EXPECT_GCI(GCI_SESSION_GONE_B, gciSend(&copy, nullptr, 0, 0, 0));
  net.setResult(5, LOOPNET_NORMAL);
  EXPECT_EQ(1, sesCount()) << "the listen still holds the session";
  GciBlock caller;
  ASSERT_GCI(0, gciCall(&caller, "loopnet", 0, &name, 0, 0));
  ASSERT_TRUE(gciSettle(&listener));
  EXPECT_GCI(0, gciTest(&listener));
  EXPECT_GCI(0, gciHangup(&listener, 0, 0));
  EXPECT_GCI(0, gciHangup(&caller, 0, 0));
  EXPECT_EQ(0, sesCount());
}

// gciDone while commands are inside the transport: its done entry wakes them, gciDone waits for
// them, and each is notified exactly once; nothing they still use is freed under them.
TEST_F(SessionTest, DoneWaitsForCommandsInsideTheTransport) {
  GciBlock a, b, c, d;
  pair(&a, &b);
  pair(&c, &d);
  char in[4];
  uint32_t got = 0;
  NotifySeen nowait, sync;
  nowait.block = &a;
  net.setDelay(6, 300);  // the receives are still inside the transport after its done entry
  ASSERT_GCI(GCI_PENDING, gciReceive(&a, in, sizeof in, &got, 1, nowait.sem()));
  std::thread syncReceiver([&] {
    char mine[4];
    uint32_t length = 0;
    gciReceive(&c, mine, sizeof mine, &length, 0, sync.sem());
  });
  ASSERT_EQ(1, net.waitInside(6, 2, 5000));
  gciDone();
  EXPECT_EQ(0u, net.inside(6)) << "gciDone did not wait for the commands";
  syncReceiver.join();
  EXPECT_TRUE(waitNotified(nowait, 1));
  EXPECT_NE(GCI_PENDING, gciTest(&a));
  plSleep(5);
  EXPECT_EQ(1, nowait.count.load());
  EXPECT_EQ(1, sync.count.load());
  net.setDelay(6, 0);
  // The library starts again as usual.
  ASSERT_GCI(0, gciSubInit("TEST"));
  gciSetNotifyFunc(countNotify);
  pair(&a, &b);
}

// Eight threads inside synchronous and nowait commands when gciDone runs: no record or code is
// touched after it is freed, and every command is notified exactly once.
TEST_F(SessionTest, DoneWhileEightThreadsRunCommands) {
  constexpr int kThreads = 8;
  std::vector<std::pair<GciBlock, GciBlock>> sessions(kThreads);
  for (auto& s : sessions) pair(&s.first, &s.second);
  std::atomic<int> issued{0}, lost{0};
  NotifySeen seen;
  net.setDelay(5, 1);  // so that some commands are inside the transport when gciDone comes
  net.setDelay(6, 1);
  std::atomic<bool> started[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      GciBlock receiver = sessions[static_cast<size_t>(t)].first;
      GciBlock sender = sessions[static_cast<size_t>(t)].second;
      char out[4] = {'p', 'i', 'n', 'g'};
      char in[8];
      uint32_t got = 0;
      for (int i = 0; i < 100000; ++i) {
        started[t] = true;
        issued += 2;
        uint16_t sent = gciSend(&sender, out, 4, 0, seen.sem());
        uint16_t received = gciReceive(&receiver, in, sizeof in, &got, static_cast<int16_t>(i & 1), seen.sem());
        if (received == GCI_PENDING && !gciSettle(&receiver, 5000)) lost.fetch_add(1);
        if (sent != 0 || gciTest(&receiver) != 0) break;
      }
    });
  }
  for (auto& s : started)
    while (!s.load()) plSleep(1);
  plSleep(20);
  gciDone();
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, lost.load());
  EXPECT_TRUE(waitNotified(seen, issued.load()));
  plSleep(5);
  EXPECT_EQ(issued.load(), seen.count.load());
}

// A front routine that has just looked up its session (or, for an open, its transport) when
// gciDone comes: the hook holds it there until gciDone has begun and had time to free what it
// frees. Nothing the front still reaches is freed under it (AddressSanitizer sees to that), the
// command ends with one notification, no session is left, and the library starts again.
std::atomic<int> lookupsHeld{0};
void holdLookupUntilDoneRuns() {
  sesSetLookupHookForTest(nullptr);
  lookupsHeld.fetch_add(1);
  for (int i = 0; i < 5000 && !gciShuttingDown.load(); ++i) plSleep(1);
  plSleep(30);
}

TEST_F(SessionTest, FrontBetweenItsLookupAndDoneFreesNothingUnderIt) {
  enum Front { kSend, kReceiveNowait, kHangup, kCall };
  for (Front front : {kSend, kReceiveNowait, kHangup, kCall}) {
    SCOPED_TRACE(front);
    GciBlock listener, caller;
    if (front != kCall) pair(&listener, &caller);
    NotifySeen seen;
    seen.block = &caller;
    lookupsHeld.store(0);
    sesSetLookupHookForTest(holdLookupUntilDoneRuns);
    std::atomic<int> status{-1};
    std::thread thread([&] {
      char bytes[4] = {'p', 'i', 'n', 'g'};
      uint32_t got = 0;
      GciName name = gciNameOf("nobody");
      switch (front) {
        case kSend: status = gciSend(&caller, bytes, 4, 0, seen.sem()); break;
        case kReceiveNowait: status = gciReceive(&caller, bytes, 4, &got, 1, seen.sem()); break;
        case kHangup: status = gciHangup(&caller, 0, seen.sem()); break;
        case kCall: status = gciCall(&caller, "loopnet", 0, &name, 0, seen.sem()); break;
      }
    });
    for (int i = 0; i < 5000 && lookupsHeld.load() == 0; ++i) plSleep(1);
    ASSERT_EQ(1, lookupsHeld.load());
    gciDone();
    thread.join();
    EXPECT_TRUE(gciSettle(&caller));
    EXPECT_NE(GCI_PENDING, gciTest(&caller));
    EXPECT_TRUE(waitNotified(seen, 1));
    plSleep(5);
    EXPECT_EQ(1, seen.count.load());
    EXPECT_EQ(0, sesCount());
    ASSERT_GCI(0, gciSubInit("TEST"));
    gciSetNotifyFunc(countNotify);
  }
}

// The first gciSubInit from many threads at once loads the transports once.
TEST_F(SessionTest, FirstInitialisationFromManyThreadsLoadsOnce) {
  config({"COMDLL=loopnet", "COMDLL=loopnots"});
  for (int threadCount : {8, 32}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::to_string(threadCount) + " threads, round " + std::to_string(round));
      gciDone();
      std::atomic<bool> go{false};
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&] {
          while (!go.load()) plYield();
          if (gciSubInit("TEST") != 0) failures.fetch_add(1);
        });
      go = true;
      for (auto& t : threads) t.join();
      EXPECT_EQ(0, failures.load());
      uint16_t count = 0;
      EXPECT_GCI(0, gciGetNumInst(&count));
      EXPECT_EQ(2, count);
    }
  }
}

// A notify function is still part of its worker's command: while it runs the worker takes no
// new work, so a notify that issues a nowait command and waits for it completes, and a notify
// that blocks holds up no other command.
struct Chained {
  GciBlock* block = nullptr;            // the block the notify sends on with nowait, or none
  std::atomic<bool>* gate = nullptr;    // the notify waits (bounded) until this opens, or none
  std::atomic<int> notified{0};
  std::atomic<bool> innerSeen{false};   // the nested command's notification came within the notify
};
Chained* innerOf(Chained* outer) { return outer + 1; }
void GCI_CALL chainedNotify(uintptr_t sem) {
  auto* seen = reinterpret_cast<Chained*>(sem);
  if (seen->block != nullptr) {
    Chained* inner = innerOf(seen);
    if (gciSend(seen->block, nullptr, 0, 1, reinterpret_cast<uintptr_t>(inner)) == GCI_PENDING)
      for (int i = 0; i < 3000 && inner->notified.load() == 0; ++i) plSleep(1);
    seen->innerSeen = inner->notified.load() == 1;
  }
  if (seen->gate != nullptr)
    for (int i = 0; i < 3000 && !seen->gate->load(); ++i) plSleep(1);
  seen->notified.fetch_add(1);
}

TEST_F(SessionTest, NotifyFunctionRunsOnItsWorkerAlone) {
  GciBlock a, b;
  pair(&a, &b);
  gciSetNotifyFunc(chainedNotify);
  {
    Chained chain[2];
    GciBlock nested = a;
    chain[0].block = &nested;
    GciBlock outer = a;
    ASSERT_GCI(GCI_PENDING, gciSend(&outer, nullptr, 0, 1, reinterpret_cast<uintptr_t>(&chain[0])));
    for (int i = 0; i < 10000 && chain[0].notified.load() == 0; ++i) plSleep(1);
    EXPECT_EQ(1, chain[0].notified.load());
    EXPECT_TRUE(chain[0].innerSeen.load()) << "the nowait command issued in the notify did not run";
  }
  {
    std::atomic<bool> gate{false};
    Chained slow, fast;
    slow.gate = &gate;
    GciBlock first = a, second = a;
    ASSERT_GCI(GCI_PENDING, gciSend(&first, nullptr, 0, 1, reinterpret_cast<uintptr_t>(&slow)));
    for (int i = 0; i < 5000 && gciTest(&first) == GCI_PENDING; ++i) plSleep(1);
    ASSERT_GCI(0, gciTest(&first));  // its worker is now in the blocked notify
    ASSERT_GCI(GCI_PENDING, gciSend(&second, nullptr, 0, 1, reinterpret_cast<uintptr_t>(&fast)));
    for (int i = 0; i < 2000 && fast.notified.load() == 0; ++i) plSleep(1);
    EXPECT_EQ(1, fast.notified.load()) << "held up behind another command's notify";
    EXPECT_EQ(0, slow.notified.load());
    gate = true;
    for (int i = 0; i < 5000 && slow.notified.load() == 0; ++i) plSleep(1);
    EXPECT_EQ(1, slow.notified.load());
  }
  for (int i = 0; i < 4; ++i) {
    char in[4];
    uint32_t got = 0;
    EXPECT_GCI(0, gciReceive(&b, in, sizeof in, &got, 0, 0));
  }
}

// A caller woken by the notification that dispatches at once finds the worker that notified it:
// a sequential stream stays on one worker.
TEST_F(SessionTest, SequentialStreamStaysOnOneWorker) {
  GciBlock a, b;
  pair(&a, &b);
  gciSetNotifyFunc(nullptr);
  PlHandle event = plEventCreate();
  ASSERT_NE(0u, event);
  constexpr int kCommands = 50;
  int same = 0;
  uint32_t previous = 0;
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_GCI(GCI_PENDING, gciSend(&a, nullptr, 0, 1, event));
    ASSERT_EQ(PL_WAIT_OBJECT, plEventWait(event, 5000));
    uint32_t worker = wrkLastThreadId();
    if (worker == previous) ++same;
    previous = worker;
  }
  plHandleClose(event);
  EXPECT_GE(same, kCommands - 5) << "the stream moved between workers";
  for (int i = 0; i < kCommands; ++i) {
    char in[4];
    uint32_t got = 0;
    ASSERT_GCI(0, gciReceive(&b, in, sizeof in, &got, 0, 0));
  }
}

#if !defined(_WIN32)
// In the child: a nowait send and a synchronous receive on a session opened before the fork.
int childUsesTheLibrary(GciBlock sender, GciBlock receiver) {
  NotifySeen seen;
  seen.block = &sender;
  char out[1] = {'f'};
  if (gciSend(&sender, out, 1, 1, seen.sem()) != GCI_PENDING) return 2;
  for (int i = 0; i < 5000 && seen.count.load() == 0; ++i) plSleep(1);
  if (seen.count.load() != 1) return 3;
  if (gciTest(&sender) != 0) return 4;
  char in[4];
  uint32_t got = 0;
  if (gciReceive(&receiver, in, sizeof in, &got, 0, 0) != 0 || got != 1) return 5;
  return 0;
}

// The exit status of the child, or -1 when it had not ended within 10 seconds (it is killed).
int waitForChild(pid_t pid) {
  for (int i = 0; i < 10000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    plSleep(1);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}
#endif

// fork(): the child starts with an empty worker pool and free locks, also when the parent has
// idle workers and another of its threads keeps taking the library lock.
TEST_F(SessionTest, ForkedChildUsesTheLibrary) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no fork";
#else
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#endif
  if (testUnderEmulator()) GTEST_SKIP() << "qemu-user aborts a thread started after a multi-threaded fork";
  GciBlock a, b;
  pair(&a, &b);
  ASSERT_GT(wrkLiveCount(), 0);  // the listen's worker, idle now
  std::atomic<bool> stop{false};
  std::atomic<bool> looping{false};
  std::thread locker([&] {
    while (!stop.load()) {  // takes and leaves the library lock, allocating nothing
      gciLock();
      looping = true;
      plYield();
      gciUnlock();
    }
  });
  // The fork comes once the thread has started (its start allocates, which a fork must not cut).
  while (!looping.load()) plYield();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(childUsesTheLibrary(b, a));
    EXPECT_EQ(0, waitForChild(pid));
  }
  stop = true;
  locker.join();
  // The parent's pool is untouched.
  NotifySeen seen;
  ASSERT_GCI(GCI_PENDING, gciSend(&b, nullptr, 0, 1, seen.sem()));
  EXPECT_TRUE(waitNotified(seen, 1));
  char in[4];
  uint32_t got = 0;
  EXPECT_GCI(0, gciReceive(&a, in, sizeof in, &got, 0, 0));
#endif
}

}  // namespace
