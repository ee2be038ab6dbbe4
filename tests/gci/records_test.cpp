// SPDX-License-Identifier: MIT
// Sessions, commands and transport lookup: ids, the list and the id index, reference counts,
// the command pool and tokens, and the transport key.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "gci/gci_fixture.h"

namespace {

class RecordsTest : public GciTest {
 protected:
  void SetUp() override {
    // Command records are never given back: make the pool hold a few before counting blocks.
    GciBlock block = {};
    GciCommand* warm[4];
    for (GciCommand*& c : warm) c = cmdAlloc(&block, 5);
    for (GciCommand* c : warm) cmdRelease(c);
    GciTest::SetUp();
    gciRecordsReset();
    sesSetLastIdForTest(0);
  }
  void TearDown() override {
    sesDestroyAll();
    for (GciTransport* t : added_) {
      netUnlink(t);
      memFree(t);
    }
    GciTest::TearDown();
  }
  static GciSession* registered() {
    GciSession* s = sesNew();
    EXPECT_NE(s, nullptr);
    EXPECT_GCI(0, sesRegister(s));
    return s;
  }
  GciTransport* transport(const char* name) {
    auto* t = static_cast<GciTransport*>(memAlloc(sizeof(GciTransport)));
    std::memset(t, 0, sizeof *t);
    std::memcpy(t->name, name, std::min(std::strlen(name), size_t{GCI_TRANSPORT_NAME - 1}));  // zero-filled above
    netAppend(t);
    added_.push_back(t);
    return t;
  }
  std::vector<GciTransport*> added_;
};

// The lock is entered again by its owner, and held until the owner's outermost leave: another
// thread waits through the inner leave.
TEST_F(RecordsTest, TheLockIsHeldUntilItsOwnersOutermostLeave) {
  std::atomic<bool> entered{false};
  gciLock();
  gciLock();
  EXPECT_EQ(0, sesCount()) << "a record operation inside the held lock";
  gciUnlock();
  std::thread other([&] {
    GciLockGuard lock;
    entered = true;
  });
  plSleep(100);
  EXPECT_FALSE(entered.load()) << "another thread entered while the owner still held the lock once";
  gciUnlock();
  other.join();
  EXPECT_TRUE(entered.load());
}

TEST_F(RecordsTest, IdsWrapFrom32767ToOneAndSkipLiveIds) {
  GciSession* one = registered();
  EXPECT_EQ(1u, one->id);
  sesSetLastIdForTest(32766);
  GciSession* last = registered();
  EXPECT_EQ(32767u, last->id);
  GciSession* wrapped = registered();  // 1 is still open
  EXPECT_EQ(2u, wrapped->id);
  sesRelease(one);
  sesSetLastIdForTest(32767);
  EXPECT_EQ(1u, registered()->id);
}

TEST_F(RecordsTest, NoFreeIdAfter30000Collisions) {
  std::vector<GciSession*> sessions;
  for (int i = 0; i < 30000; ++i) sessions.push_back(registered());
  sesSetLastIdForTest(0);
  GciSession* extra = sesNew();
  EXPECT_GCI(GCI_NO_SESSION_ID, sesRegister(extra));
  sesDestroy(extra);
  sesSetLastIdForTest(29999);  // 30000 is free: found on the first try
  GciSession* found = sesNew();
  EXPECT_GCI(0, sesRegister(found));
  EXPECT_EQ(30001u, found->id);
}

TEST_F(RecordsTest, ThirtyThousandSessionsFoundAndReleasedLeaveNothing) {
  int live = memLiveCount();
  std::vector<GciSession*> sessions;
  for (int i = 0; i < 30000; ++i) sessions.push_back(registered());
  EXPECT_EQ(30000, sesCount());
  for (GciSession* s : sessions) {
    GciSession* found = sesFind(s->id);
    ASSERT_EQ(s, found);
    EXPECT_EQ(2, found->references);
    sesRelease(found);
  }
  for (GciSession* s : sessions) EXPECT_EQ(nullptr, sesRelease(s));
  EXPECT_EQ(0, sesCount());
  EXPECT_EQ(live, memLiveCount());
}

// A lookup leaves the list as it is: newest first, whichever sessions are found.
TEST_F(RecordsTest, LookupsLeaveTheListInRegistrationOrder) {
  std::vector<GciSession*> s;
  for (int i = 0; i < 7; ++i) s.push_back(registered());  // list: 7 6 5 4 3 2 1
  for (GciSession* found : s) sesRelease(sesFind(found->id));
  sesRelease(sesFind(s[0]->id));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s[static_cast<size_t>(6 - i)], sesAt(i)) << "position " << i;
  EXPECT_EQ(nullptr, sesFind(0));
  EXPECT_EQ(nullptr, sesFind(40000));
  EXPECT_EQ(nullptr, sesFind(99));
}

// While other threads look the id up and let go again, the id stops resolving for good once the
// last reference goes: a lookup gets the session with a reference that keeps it alive, or nothing,
// and after its first nothing only nothing (the sanitizers catch a session found on its way out).
TEST_F(RecordsTest, IdStopsResolvingOnceTheLastReferenceGoesWhileOthersLookItUp) {
  for (int round = 0; round < 100; ++round) {
    GciSession* s = registered();
    uint32_t id = s->id;
    std::atomic<int> resolvedAgain{0};
    std::atomic<int> started{0};
    std::vector<std::thread> finders;
    for (int t = 0; t < 4; ++t)
      finders.emplace_back([&] {
        started.fetch_add(1);
        bool missed = false;
        for (int i = 0; i < 2000; ++i) {
          GciSession* found = sesFind(id);
          if (found == nullptr) {
            missed = true;
            continue;
          }
          if (missed) resolvedAgain.fetch_add(1);
          sesRelease(found);
        }
      });
    while (started.load() < 4) plYield();
    sesRelease(s);  // the base reference: a finder's reference may be the last one
    for (std::thread& t : finders) t.join();
    EXPECT_EQ(0, resolvedAgain.load()) << "round " << round;
    EXPECT_EQ(nullptr, sesFind(id));
    EXPECT_EQ(0, sesCount());
  }
}

TEST_F(RecordsTest, LostSessionIsFreedByTheLastCommand) {
  GciSession* s = registered();
  uint32_t id = s->id;
  sesFind(id);  // a send and a receive outstanding
  sesFind(id);
  sesRelease(s);  // the send completes with a session-gone status
  sesCheckLost(GCI_SESSION_GONE_B, s);
  ASSERT_NE(nullptr, sesFind(id)) << "a receive still holds it";
  sesRelease(s);
  sesRelease(s);  // the receive completes with 0: lost from before, only the base left
  sesCheckLost(0, s);
  EXPECT_EQ(nullptr, sesFind(id));
  sesCheckLost(GCI_SESSION_GONE_A, nullptr);
}

// A thread's freed records come back to it last freed first, from its own cache.
TEST_F(RecordsTest, CommandsComeBackFromTheCacheLastFreedFirst) {
  GciBlock block = {};
  GciCommand* a = cmdAlloc(&block, 5);
  GciCommand* b = cmdAlloc(&block, 6);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(b, cmdFromToken(block.command));
  EXPECT_EQ(a, cmdFromToken(a->token));
  EXPECT_EQ(1, b->references);
  EXPECT_EQ(6u, b->kind);
  int pool = cmdPoolCount();
  cmdRelease(a);
  cmdRelease(b);
  EXPECT_EQ(pool + 2, cmdPoolCount());
  uint64_t heap = plHeapAllocCount();
  EXPECT_EQ(b, cmdAlloc(&block, 7));
  EXPECT_EQ(a, cmdAlloc(&block, 4));
  EXPECT_EQ(heap, plHeapAllocCount()) << "a pooled record needs no allocation";
  EXPECT_EQ(0u, a->flags);
  cmdRelease(a);
  cmdRelease(b);
}

// Records freed by one thread are counted as free wherever they wait (what gciDoneAtExit reads),
// and serve another thread before any new record is made.
TEST_F(RecordsTest, FreeRecordsOfEveryThreadAreCountedAndServeAnyThread) {
  GciBlock block = {};
  std::thread other([&] {
    std::vector<GciCommand*> taken;
    for (int i = 0; i < 40; ++i) taken.push_back(cmdAlloc(&block, 5));
    for (GciCommand* c : taken) cmdRelease(c);
  });
  other.join();
  int records = cmdRecordCount();
  int free = cmdPoolCount();
  EXPECT_EQ(records, free) << "nothing outstanding";
  ASSERT_GE(free, 40);
  std::vector<GciCommand*> taken;
  for (int i = 0; i < free; ++i) taken.push_back(cmdAlloc(&block, 5));
  EXPECT_EQ(records, cmdRecordCount()) << "a free record was left unused while a new one was made";
  EXPECT_EQ(0, cmdPoolCount());
  GciCommand* extra = cmdAlloc(&block, 5);
  EXPECT_EQ(records + 1, cmdRecordCount());
  EXPECT_EQ(records + 1 - cmdPoolCount(), static_cast<int>(taken.size()) + 1) << "outstanding commands";
  std::thread releaser([&] {
    for (GciCommand* c : taken) cmdRelease(c);
  });
  releaser.join();
  cmdRelease(extra);
  EXPECT_EQ(cmdRecordCount(), cmdPoolCount());
}

TEST_F(RecordsTest, TokensThatNameNoCommandAreRefused) {
  GciBlock block = {};
  GciCommand* c = cmdAlloc(&block, 5);
  EXPECT_EQ(nullptr, cmdFromToken(0));
  EXPECT_EQ(nullptr, cmdFromToken(0xFFFFFFF0u));
  EXPECT_EQ(nullptr, cmdFromToken(c->token + 4));
  cmdRelease(c);
}

TEST_F(RecordsTest, CommandWithoutMemoryIsNull) {
  // The pool may hold records; empty it first so the next one must come from the heap.
  std::vector<GciCommand*> taken;
  GciBlock block = {};
  while (cmdPoolCount() > 0) taken.push_back(cmdAlloc(&block, 5));
  plHeapFailAt(1, true);
  GciCommand* none = cmdAlloc(&block, 5);
  plHeapFailAt(0, false);
  EXPECT_EQ(nullptr, none);
  for (GciCommand* c : taken) cmdRelease(c);
}

TEST_F(RecordsTest, TransportKeyIsTheFirstEightCharactersIgnoringCase) {
  GciTransport* loop = transport("LOOPNETX");
  GciTransport* tcp = transport("TCP");
  GciTransport* tcp2 = transport("TCP");
  struct Case {
    const char* protocol;
    GciTransport* expected;
  } cases[] = {{"loopnetx", loop}, {"LoOpNeTx", loop}, {"loopnet", nullptr}, {"loopnetxy", nullptr},
               {"tcp", tcp},        {"TCP", tcp},       {"tc", nullptr},      {"", nullptr},
               {nullptr, nullptr}};
  for (const Case& c : cases) EXPECT_EQ(c.expected, netFind(c.protocol)) << (c.protocol ? c.protocol : "null");
  (void)tcp2;
  EXPECT_EQ(3, netCount());
}

TEST_F(RecordsTest, PrepareFillsTheLibraryFields) {
  GciBlock block = {};
  GciCommand* c = cmdAlloc(&block, 5);
  c->block.zero = 7;
  block.dispatchState = 4;
  blkPrepare(&block, &c->block);
  EXPECT_EQ(4, c->block.dispatchState);
  EXPECT_EQ(0, c->block.zero);
  EXPECT_EQ(nullptr, c->block.context);
  block.dispatchState = 1;
  c->contextWord = 9;
  blkPrepare(&block, &c->block);
  ASSERT_NE(nullptr, c->block.context);
  EXPECT_EQ(0u, *c->block.context);
  c->block.zero = 5;
  block.dispatchState = 2;
  blkPrepare(&block, &c->block);
  EXPECT_EQ(2, c->block.dispatchState);
  EXPECT_EQ(5, c->block.zero) << "state 2 writes nothing else";
  cmdRelease(c);
}

}  // namespace
