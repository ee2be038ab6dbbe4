// The validating allocator: the live list, serials, and the fatal path of every invalid free.
#include "runtime/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <vector>

#include "platform/platform.h"

namespace {

const MemBlockHeader* headerOf(void* p) { return reinterpret_cast<const MemBlockHeader*>(static_cast<char*>(p) - 16); }

TEST(Memory, BlocksCarrySizeAndRisingSerialsAndAreListedNewestFirst) {
  int before = memLiveCount();
  void* a = memAlloc(10);
  void* b = memAlloc(0);
  void* c = memAlloc(100);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a, b) << "a zero-byte block is a distinct block";
  EXPECT_EQ(headerOf(a)->size, 26u);
  EXPECT_EQ(headerOf(b)->size, 16u);
  EXPECT_EQ(headerOf(b)->serial, headerOf(a)->serial + 1);
  EXPECT_EQ(headerOf(c)->serial, headerOf(b)->serial + 1);
  std::vector<const MemBlockHeader*> order;
  memVisitLive([](const MemBlockHeader* h, void* user) {
    static_cast<std::vector<const MemBlockHeader*>*>(user)->push_back(h);
    return static_cast<std::vector<const MemBlockHeader*>*>(user)->size() < 3;
  }, &order);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], headerOf(c)) << "the search meets the newest block first";
  EXPECT_EQ(order[2], headerOf(a));
  EXPECT_EQ(memLiveCount(), before + 3);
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

TEST(Memory, ThreadsAllocatingAtOnceGetDistinctSerialsAndLoseNothing) {
  constexpr int kThreads = 4, kBlocks = 500;
  static std::vector<uint32_t> serials[kThreads];
  int before = memLiveCount();
  std::vector<PlHandle> threads;
  static intptr_t ids[kThreads];
  for (intptr_t t = 0; t < kThreads; ++t) {
    ids[t] = t;
    threads.push_back(plThreadCreate([](void* arg) -> uint32_t {
      auto& mine = serials[*static_cast<intptr_t*>(arg)];
      std::vector<void*> held;
      for (int i = 0; i < kBlocks; ++i) {
        void* p = memAlloc(i % 64);
        if (p == nullptr) return 1;
        mine.push_back(headerOf(p)->serial);
        held.push_back(p);
        if (i % 3 == 0) {  // free some out of order while others allocate
          memFree(held.front());
          held.erase(held.begin());
        }
      }
      for (void* p : held) memFree(p);
      return 0;
    }, &ids[t], 0));
  }
  for (PlHandle t : threads) {
    ASSERT_EQ(plThreadWait(t, 60000), PL_WAIT_OBJECT);
    plHandleClose(t);
  }
  std::set<uint32_t> all;
  for (auto& s : serials) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kBlocks));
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

TEST(MemoryDeathTest, DoubleFreeShowsTheFatalMessageAndExitsMinusTwo) {
  EXPECT_EXIT({
    captureMessageBox();
    void* p = memAlloc(8);
    memFree(p);
    memFree(p);
  }, testing::ExitedWithCode(plExitStatusOf(-2)), kFatalPattern);
}

TEST(MemoryDeathTest, PointerNeverHandedOutIsFatal) {
  EXPECT_EXIT({
    captureMessageBox();
    static char notFromHere[64];
    memFree(notFromHere + 16);
  }, testing::ExitedWithCode(plExitStatusOf(-2)), kFatalPattern);
}

TEST(MemoryDeathTest, AddressOfABlockHeaderIsFatal) {
  EXPECT_EXIT({
    captureMessageBox();
    char* p = static_cast<char*>(memAlloc(8));
    memFree(p - 16);
  }, testing::ExitedWithCode(plExitStatusOf(-2)), kFatalPattern);
}

}  // namespace
