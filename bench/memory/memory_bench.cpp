// SPDX-License-Identifier: MIT
// The validating allocator measured against the heap beneath it, in the same run.
//
//   1. Scale: memAlloc+memFree while 1 or 30,000 blocks are live. Each step frees the oldest live
//      block (the one behind all the others) and allocates its replacement; other patterns free
//      the newest at once, or one at random. Ratio 30,000 : 1 (target at most 1.2), with the same
//      ratio for malloc+free beside it: what the cache costs any heap at that size.
//   2. Threads: 64-byte memAlloc+memFree on 1 and 8 threads beside malloc+free, each thread either
//      freeing at once or keeping 16 blocks live. Ratio memAlloc : malloc per configuration.
//      plHeapAlloc+plHeapFree (the heap seam the allocator calls) is shown as well.
//
// Each figure is the best of a few timed rounds; every round runs for a fixed time and counts steps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "runtime/memory.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRound = std::chrono::milliseconds(250);
constexpr int kRounds = 5;

// A heap to measure: the allocator, the seam under it, or the C library's.
struct Heap {
  const char* name;
  void* (*alloc)(size_t size);
  void (*release)(void* block);
};
const Heap kMem{"memAlloc+memFree", [](size_t size) { return memAlloc(static_cast<int32_t>(size)); },
                [](void* block) { memFree(block); }};
const Heap kSeam{"plHeapAlloc+plHeapFree", plHeapAlloc, plHeapFree};
const Heap kMalloc{"malloc+free", std::malloc, std::free};

// Keeps the compiler from folding an allocation and its free away.
void touch(void* block) {
  if (block == nullptr) {
    std::fprintf(stderr, "allocation failed\n");
    std::exit(1);
  }
  *static_cast<volatile char*>(block) = 1;
}

// One thread's work until stop is set: each step frees the oldest of `live` blocks and
// allocates its replacement (live 0: allocate and free at once). Returns the steps made.
uint64_t churn(const Heap& heap, size_t live, size_t size, const std::atomic<bool>& stop) {
  std::vector<void*> ring(live);
  for (void*& block : ring) touch(block = heap.alloc(size));
  uint64_t steps = 0;
  size_t next = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 64; ++i) {
      if (live == 0) {
        void* block = heap.alloc(size);
        touch(block);
        heap.release(block);
      } else {
        heap.release(ring[next]);
        touch(ring[next] = heap.alloc(size));
        if (++next == live) next = 0;
      }
    }
    steps += 64;
  }
  for (void* block : ring) heap.release(block);
  return steps;
}

// Nanoseconds per step as each of `threads` threads sees it: the best of kRounds rounds.
double perStep(const Heap& heap, int threads, size_t live, size_t size) {
  double best = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<uint64_t> steps(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        steps[static_cast<size_t>(t)] = churn(heap, live, size, stop);
      });
    while (ready.load() < threads) std::this_thread::yield();
    Clock::time_point start = Clock::now();
    go.store(true);
    std::this_thread::sleep_for(kRound);
    stop.store(true);
    for (std::thread& thread : pool) thread.join();
    double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    uint64_t total = 0;
    for (uint64_t s : steps) total += s;
    best = std::min(best, elapsed * threads / static_cast<double>(total));
  }
  return best;
}

// Which live block a scale step frees before allocating its replacement.
enum class Pattern { oldest, newest, random };

// The scale case in the calling thread: `live` blocks stay live and each step frees one of them
// and allocates its replacement (newest: one more block is allocated and freed at once).
double scaleStep(const Heap& heap, size_t live, Pattern pattern) {
  double best = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<void*> ring(live);
    for (void*& block : ring) touch(block = heap.alloc(64));
    uint64_t steps = 0;
    size_t next = 0;
    uint32_t random = 2463534242u;
    Clock::time_point start = Clock::now(), end;
    do {
      for (int i = 0; i < 64; ++i) {
        if (pattern == Pattern::newest) {
          void* block = heap.alloc(64);
          touch(block);
          heap.release(block);
          continue;
        }
        if (pattern == Pattern::random) {
          random ^= random << 13;
          random ^= random >> 17;
          random ^= random << 5;
          next = random % live;
        }
        heap.release(ring[next]);
        touch(ring[next] = heap.alloc(64));
        if (pattern == Pattern::oldest && ++next == live) next = 0;
      }
      steps += 64;
      end = Clock::now();
    } while (end - start < kRound);
    for (void* block : ring) heap.release(block);
    best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(steps));
  }
  return best;
}

}  // namespace

int main() {
  std::printf("memory_bench: ns per step, best of %d rounds of %lld ms\n\n", kRounds,
              static_cast<long long>(kRound.count()));

  std::printf("1. 64-byte blocks behind 1 and 30,000 live blocks, one thread\n");
  // The target is for the free behind all the others, which a list search would reach last.
  struct {
    const char* name;
    Pattern pattern;
    const char* target;
  } const patterns[] = {{"free the oldest, allocate anew", Pattern::oldest, " (target <= 1.2)"},
                        {"allocate one more, free it", Pattern::newest, ""},
                        {"free one at random, allocate anew", Pattern::random, ""}};
  for (const auto& p : patterns) {
    double one = scaleStep(kMem, 1, p.pattern), many = scaleStep(kMem, 30000, p.pattern);
    double baseOne = scaleStep(kMalloc, 1, p.pattern), baseMany = scaleStep(kMalloc, 30000, p.pattern);
    std::printf("   %-34s memAlloc+memFree %6.1f / %6.1f ns   ratio %.2f%-16s  malloc+free %6.1f / %6.1f ns   ratio %.2f\n",
                p.name, one, many, many / one, p.target, baseOne, baseMany, baseMany / baseOne);
  }

  std::printf("\n2. 64-byte blocks on 1 and 8 threads, beside malloc+free\n");
  for (size_t live : {size_t{0}, size_t{16}}) {
    for (int threads : {1, 8}) {
      double base = perStep(kMalloc, threads, live, 64);
      double seam = perStep(kSeam, threads, live, 64);
      double mem = perStep(kMem, threads, live, 64);
      std::printf("   %d thread%s, %2zu live each: malloc+free %7.1f ns, plHeapAlloc+plHeapFree %7.1f ns (%.2fx),"
                  " memAlloc+memFree %9.1f ns   ratio %.2f\n",
                  threads, threads == 1 ? " " : "s", live, base, seam, seam / base, mem, mem / base);
    }
  }
  std::printf("\n   target for 8 threads keeping 16 blocks each: ratio <= 4\n");
  return memLiveCount() == 0 ? 0 : 1;
}
