// SPDX-License-Identifier: MIT
// The steady state of a session: once warmed up, streams of synchronous and of nowait sends and
// receives make no heap allocation, and nowait commands issued one after another all run on one
// worker thread.
#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "gci/gci_fixture.h"
#include "gci/loopnet_handle.h"
#include "gci/workers.h"

namespace {

constexpr uint32_t kWaitMs = 5000;

class SteadyTest : public GciTest {
 protected:
  void SetUp() override {
    GciTest::SetUp();
    event = plEventCreate();
    ASSERT_NE(0u, event);
    config({"COMDLL=loopnet"});
    ASSERT_GCI(0, gciSubInit("TEST"));
    GciName name = {5, "PAIR"};
    ASSERT_GCI(GCI_PENDING, gciListen(&listener, "loopnet", 0, &name, 1, event));
    ASSERT_EQ(1, net.waitInside(GCI_ENTRY_LISTEN, 1, kWaitMs));
    ASSERT_GCI(0, gciCall(&caller, "loopnet", 0, &name, 0, 0));
    ASSERT_EQ(PL_WAIT_OBJECT, plEventWait(event, kWaitMs));
    ASSERT_GCI(0, gciTest(&listener));
  }
  void TearDown() override {
    gciDone();
    net.reset();
    if (event != 0) plHandleClose(event);
    GciTest::TearDown();
  }

  // One message each way of running a command, caller to listener: a sync send and receive,
  // then a nowait send and a nowait receive, each waited for before the next starts.
  void exchange(int serial) {
    char out[24], in[24] = {};
    std::snprintf(out, sizeof out, "message %d", serial);
    uint16_t length = static_cast<uint16_t>(std::strlen(out));
    uint32_t received = 0;
    ASSERT_GCI(0, gciSend(&caller, out, length, 0, 0));
    ASSERT_GCI(0, gciReceive(&listener, in, sizeof in, &received, 0, 0));
    ASSERT_EQ(std::string(out), std::string(in, received));

    ASSERT_GCI(GCI_PENDING, gciSend(&caller, out, length, 1, event));
    ASSERT_EQ(PL_WAIT_OBJECT, plEventWait(event, kWaitMs));
    ASSERT_GCI(0, gciTest(&caller));
    std::memset(in, 0, sizeof in);
    ASSERT_GCI(GCI_PENDING, gciReceive(&listener, in, sizeof in, &received, 1, event));
    ASSERT_EQ(PL_WAIT_OBJECT, plEventWait(event, kWaitMs));
    ASSERT_GCI(0, gciTest(&listener));
    ASSERT_EQ(std::string(out), std::string(in, received));
  }

  LoopnetInstance net;
  PlHandle event = 0;
  GciBlock listener = {}, caller = {};
};

TEST_F(SteadyTest, StreamsAllocateNothingAndNowaitCommandsStayOnOneWorker) {
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(exchange(i));
  int workers = wrkCount();
  uint32_t logStart = net.logCount();
  uint64_t before = plHeapAllocCount();
  for (int i = 0; i < 1000; ++i) ASSERT_NO_FATAL_FAILURE(exchange(i));
  EXPECT_EQ(0u, plHeapAllocCount() - before) << "heap allocations in a steady stream";
  EXPECT_EQ(workers, wrkCount()) << "workers created by a sequential stream";
  EXPECT_EQ(1, wrkLiveCount());

  // Every nowait command of the stream (the second send and receive of each exchange, the calls
  // that ran on a thread other than this one) entered loopnet on the same thread.
  std::set<uint32_t> threads;
  LoopnetCall call;
  for (uint32_t i = logStart; net.logRead(i, &call) != 0; ++i)
    if (call.threadId != plThreadId()) threads.insert(call.threadId);
  EXPECT_EQ(1u, threads.size()) << "worker threads that ran the stream";
}

// A worker that finished a command looks for the next one for a moment before it sleeps on its
// event. The next command comes at every point of that: at once, while it looks, as it gives up
// and once it sleeps. Each runs once on the one worker and is notified once, after its status.
TEST_F(SteadyTest, AHandOverReachesTheWorkerAtEveryPointOfItsGoingToSleep) {
  ASSERT_NO_FATAL_FAILURE(exchange(0));
  gciSetNotifyFunc(countNotify);
  NotifySeen seen;
  seen.block = &caller;
  int expected = 0;
  for (int i = 0; i < 300; ++i) {
    // Pauses from 0 to 299 microseconds, spread over the run; a few of a millisecond and more.
    auto pause = std::chrono::microseconds(i % 10 == 9 ? 1000 + 37 * i : (i * 53) % 300);
    auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
    }
    char out[16];
    std::snprintf(out, sizeof out, "hand-over %d", i);
    ASSERT_GCI(GCI_PENDING, gciSend(&caller, out, static_cast<uint16_t>(std::strlen(out)), 1, seen.sem()));
    ++expected;
    for (auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         seen.count.load() < expected && std::chrono::steady_clock::now() < bound;)
      plYield();
    ASSERT_EQ(expected, seen.count.load()) << "notifications after command " << i;
    ASSERT_EQ(0, seen.statusAtNotify.load());
    char in[16] = {};
    uint32_t received = 0;
    ASSERT_GCI(0, gciReceive(&listener, in, sizeof in, &received, 0, 0));
    ASSERT_EQ(std::string(out), std::string(in, received));
  }
  plSleep(20);
  EXPECT_EQ(expected, seen.count.load()) << "a notification came twice";
  EXPECT_EQ(1, wrkLiveCount());
}

}  // namespace
