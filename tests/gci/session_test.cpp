// Sessions over loopnet: establishment, transfer, hangup, test and cancel, synchronously and on
// the library's workers; notifications exactly once and after the final status; lost sessions;
// the worker pool; serialisation of transports that are not thread-safe.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gci/gci_fixture.h"
#include "gci/loopnet_handle.h"
#include "gci/workers.h"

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
  // The second send's worker is held before it starts: its completion waits on the library lock.
  gciLock();
  EXPECT_GCI(GCI_PENDING, gciSend(&queued, nullptr, 0, 1, reinterpret_cast<uintptr_t>(&queuedSeen)));
  EXPECT_GCI(0, gciCancel(&queued));
  gciUnlock();
  ASSERT_TRUE(waitNotified(queuedSeen, 1));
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

}  // namespace
