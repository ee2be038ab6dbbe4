// SPDX-License-Identifier: MIT
// The validating allocator: headers and serials, the live table at scale and under threads, and
// the fatal path of every invalid free.
#include "runtime/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/platform.h"

namespace {

const MemBlockHeader* headerOf(void* p) { return reinterpret_cast<const MemBlockHeader*>(static_cast<char*>(p) - 16); }

// Runs body(index) on each of n threads at once and waits for all of them.
template <class Body>
void onThreads(int n, Body body) {
  struct Start {
    Body* body;
    int index;
  };
  std::vector<Start> starts(static_cast<size_t>(n));
  std::vector<PlHandle> threads;
  for (int t = 0; t < n; ++t) {
    starts[static_cast<size_t>(t)] = {&body, t};
    threads.push_back(plThreadCreate([](void* arg) -> uint32_t {
      auto* start = static_cast<Start*>(arg);
      (*start->body)(start->index);
      return 0;
    }, &starts[static_cast<size_t>(t)], 0));
  }
  for (PlHandle t : threads) {
    ASSERT_EQ(plThreadWait(t, 60000), PL_WAIT_OBJECT);
    plHandleClose(t);
  }
}

TEST(Memory, BlocksCarrySizeAndIncreasingSerialsAndAreEachVisitedOnce) {
  int before = memLiveCount();
  void* a = memAlloc(10);
  void* b = memAlloc(0);
  void* c = memAlloc(100);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a, b) << "a zero-byte block is a distinct block";
  EXPECT_EQ(headerOf(a)->size, 26u);
  EXPECT_EQ(headerOf(b)->size, 16u);
  EXPECT_GT(headerOf(b)->serial, headerOf(a)->serial);
  EXPECT_GT(headerOf(c)->serial, headerOf(b)->serial);

  struct Seen {
    std::multiset<const MemBlockHeader*> headers;
    size_t stopAfter;
  } all{{}, 0}, first{{}, 1};
  auto collect = [](const MemBlockHeader* h, void* user) {
    auto* seen = static_cast<Seen*>(user);
    seen->headers.insert(h);
    return seen->stopAfter == 0 || seen->headers.size() < seen->stopAfter;
  };
  memVisitLive(collect, &all);
  EXPECT_EQ(all.headers.size(), static_cast<size_t>(before + 3));
  for (void* p : {a, b, c}) EXPECT_EQ(all.headers.count(headerOf(p)), 1u);
  memVisitLive(collect, &first);
  EXPECT_EQ(first.headers.size(), 1u) << "the visit stops when asked";

  EXPECT_EQ(memFree(b), 0);
  EXPECT_EQ(memFree(a), 0);
  EXPECT_EQ(memFree(c), 0);
  EXPECT_EQ(memLiveCount(), before);
}

TEST(Memory, FreeOfNullDoesNothingAndAFailedHeapGivesNull) {
  int before = memLiveCount();
  EXPECT_EQ(memFree(nullptr), 0);
  plHeapFailAt(1, false);
  EXPECT_EQ(memAlloc(32), nullptr);
  EXPECT_EQ(memAlloc(-1), nullptr) << "a negative size is refused";
  EXPECT_EQ(memLiveCount(), before);
  void* p = memAlloc(32);
  EXPECT_NE(p, nullptr);
  memFree(p);
}

// Callers read the last error of a failed call after allocating (for a trace line, say), so the
// allocator must not change it; a new thread's first allocation included.
TEST(Memory, AllocatingAndFreeingLeaveTheLastErrorAsItWas) {
  std::atomic<int> changed{0};
  auto check = [&](int) {
    plSetLastError(PL_ERROR_SHARING_VIOLATION);
    void* p = memAlloc(24);
    if (plLastError() != PL_ERROR_SHARING_VIOLATION) changed.fetch_add(1);
    memFree(p);
    if (plLastError() != PL_ERROR_SHARING_VIOLATION) changed.fetch_add(1);
  };
  check(0);
  onThreads(2, check);
  EXPECT_EQ(changed.load(), 0);
}

// Many blocks share buckets: each order of freeing unlinks from the head, the middle and the end
// of the chains.
TEST(Memory, ThirtyThousandLiveBlocksFreedOldestFirstNewestFirstAndScattered) {
  constexpr int kBlocks = 30000;
  int before = memLiveCount();
  std::vector<void*> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(memAlloc(i % 7 * 24));
    ASSERT_NE(blocks.back(), nullptr);
  }
  EXPECT_EQ(memLiveCount(), before + kBlocks);
  for (int i = 0; i < kBlocks; i += 3) EXPECT_EQ(memFree(blocks[static_cast<size_t>(i)]), 0);
  for (int i = kBlocks - 2; i >= 0; i -= 3) EXPECT_EQ(memFree(blocks[static_cast<size_t>(i)]), 0);
  for (int i = 2; i < kBlocks; i += 3 * 7) EXPECT_EQ(memFree(blocks[static_cast<size_t>(i)]), 0);
  int remaining = 0;
  for (int i = 2; i < kBlocks; i += 3)
    if ((i - 2) % 21 != 0) ++remaining;
  EXPECT_EQ(memLiveCount(), before + remaining);
  for (int i = kBlocks - 1; i >= 2; --i) {
    if (i % 3 == 2 && (i - 2) % 21 != 0) {
      EXPECT_EQ(memFree(blocks[static_cast<size_t>(i)]), 0);
    }
  }
  EXPECT_EQ(memLiveCount(), before);
}

// Threads free each other's blocks and their own while another thread counts the live blocks;
// every serial is distinct, each thread's serials increase, and nothing is lost.
TEST(Memory, ThreadsAllocatingAndFreeingEachOthersBlocksGetDistinctSerialsAndLoseNothing) {
  constexpr int kThreads = 8, kBlocks = 600;
  int before = memLiveCount();
  std::vector<void*> shared;
  std::vector<uint32_t> sharedSerials;
  for (int i = 0; i < kThreads * kBlocks; ++i) {
    shared.push_back(memAlloc(i % 64));
    ASSERT_NE(shared.back(), nullptr);
    sharedSerials.push_back(headerOf(shared.back())->serial);
  }
  static std::vector<uint32_t> serials[kThreads];
  std::atomic<int> running{kThreads};
  std::atomic<int> failures{0};
  struct Counting {
    std::atomic<int>* running;
    std::vector<int> counts;
  } counting{&running, {}};
  PlHandle counter = plThreadCreate([](void* arg) -> uint32_t {
    auto* c = static_cast<Counting*>(arg);
    while (c->running->load() > 0) c->counts.push_back(memLiveCount());
    return 0;
  }, &counting, 0);
  onThreads(kThreads, [&](int t) {
    auto& mine = serials[t];
    mine.clear();
    std::vector<void*> held;
    for (int i = 0; i < kBlocks; ++i) {
      // Neighbouring shared blocks, which often share a bucket, go to different threads.
      memFree(shared[static_cast<size_t>(i * kThreads + t)]);
      void* p = memAlloc(i % 64);
      if (p == nullptr) {
        failures.fetch_add(1);
        break;
      }
      mine.push_back(headerOf(p)->serial);
      held.push_back(p);
      if (i % 3 == 0) {  // free some out of order while others allocate
        memFree(held.front());
        held.erase(held.begin());
      }
    }
    for (void* p : held) memFree(p);
    running.fetch_sub(1);
  });
  ASSERT_EQ(plThreadWait(counter, 60000), PL_WAIT_OBJECT);
  plHandleClose(counter);
  EXPECT_EQ(failures.load(), 0);
  std::set<uint32_t> all(sharedSerials.begin(), sharedSerials.end());
  for (auto& s : serials) {
    all.insert(s.begin(), s.end());
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end())) << "a thread's serials increase";
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(2 * kThreads * kBlocks));
  for (int count : counting.counts) {  // a count taken meanwhile sees no more than ever existed
    EXPECT_GE(count, before);
    EXPECT_LE(count, before + 2 * kThreads * kBlocks);
  }
  EXPECT_EQ(memLiveCount(), before);
}

// Process detach used to delete the memory lock while other threads still allocated, and the
// first allocation after it re-created the lock without a guard.
TEST(Memory, DetachAndAttachWhileThreadsAllocateLeaveTheLocksWorking) {
  int before = memLiveCount();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  PlHandle cycler = plThreadCreate([](void* arg) -> uint32_t {
    auto* stop = static_cast<std::atomic<bool>*>(arg);
    while (!stop->load()) {
      memProcessDetach();
      memProcessAttach();
    }
    return 0;
  }, &stop, 0);
  onThreads(4, [&](int) {
    for (int i = 0; i < 20000; ++i) {
      void* p = memAlloc(32);
      if (p == nullptr || memFree(p) != 0) failures.fetch_add(1);
    }
  });
  stop = true;
  ASSERT_EQ(plThreadWait(cycler, 60000), PL_WAIT_OBJECT);
  plHandleClose(cycler);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(memLiveCount(), before);
}

// The death tests show the message box on standard error, where the test can see it.
void captureMessageBox() {
  plSetMessageBoxHook([](uintptr_t, const char* text, const char* caption, uint32_t style) {
    std::fprintf(stderr, "style 0x%x [%s] %s\n", style, caption, text);
    std::fflush(stderr);
    return 1;
  });
}

const char* const kFatalPattern =
    "style 0x11030 \\[.*\\] A fatal memory management error has occurred\\. The ERROR\\.DVR error code is "
    "1902 \\(SYS SNA\\)\\. The process will exit now\\.";

// Each invalid free, with one block live and with 30,000 live around it: the pointer given is
// never read through (an unmapped address reports, it does not crash).
struct InvalidFree {
  const char* name;
  void* (*pointer)();  // the pointer to free, after any set-up
};
const InvalidFree kInvalidFrees[] = {
    {"DoubleFree", [] {
       void* p = memAlloc(8);
       memFree(p);
       return p;
     }},
    {"NeverHandedOut", [] {
       static char notFromHere[64];
       return static_cast<void*>(notFromHere + 16);
     }},
    {"HeaderAddress", [] { return static_cast<void*>(static_cast<char*>(memAlloc(8)) - 16); }},
    {"InsideABlock", [] { return static_cast<void*>(static_cast<char*>(memAlloc(64)) + 8); }},
    {"UnmappedAddress", [] { return reinterpret_cast<void*>(uintptr_t{16}); }},
};

void PrintTo(const InvalidFree& invalid, std::ostream* out) { *out << invalid.name; }

class MemoryDeathTest : public testing::TestWithParam<std::tuple<InvalidFree, int>> {};

TEST_P(MemoryDeathTest, ShowsTheFatalMessageAndExitsMinusTwo) {
  const auto& [invalid, live] = GetParam();
  EXPECT_EXIT({
    captureMessageBox();
    for (int i = 0; i < live; ++i) memAlloc(i % 5 * 16);
    memFree(invalid.pointer());
  }, testing::ExitedWithCode(plExitStatusOf(-2)), kFatalPattern);
}

INSTANTIATE_TEST_SUITE_P(Memory, MemoryDeathTest, testing::Combine(testing::ValuesIn(kInvalidFrees), testing::Values(1, 30000)),
                         [](const testing::TestParamInfo<std::tuple<InvalidFree, int>>& info) {
                           return std::string(std::get<0>(info.param).name) + "With" +
                                  std::to_string(std::get<1>(info.param)) + "Live";
                         });

}  // namespace
