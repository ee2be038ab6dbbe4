// SPDX-License-Identifier: MIT
// Test seams shared by both backends: replaceable message box and clock, heap and file failure
// injection.
#include "platform/seams_internal.h"

namespace pl_internal {

std::atomic<PlMessageBoxHook> messageBoxHook{nullptr};
std::atomic<PlTickCountHook> tickCountHook{nullptr};
std::atomic<PlLocalTimeHook> localTimeHook{nullptr};

namespace {
// Allocations are counted in slots, each on its own cache line, chosen by the caller's stack, so
// that threads allocating at once seldom share a counter; plHeapAllocCount sums the slots. (Not a
// thread_local: with mingw its every access goes through TlsGetValue, which clears the thread's
// last error, and a heap call must not change what a failed call before it left there.)
constexpr int kCountSlotBits = 8;
constexpr uint32_t kCountSlots = 1u << kCountSlotBits;
struct alignas(64) CountSlot {
  std::atomic<uint64_t> count{0};
};
CountSlot allocCounts[kCountSlots];

std::atomic<uint64_t>& countSlot() {
  char here;
  // Threads' stacks lie at least 64 KiB apart; the hash spreads their 4 KiB pages over the slots.
  auto page = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&here) >> 12);
  return allocCounts[(page * 0x9E3779B1u) >> (32 - kCountSlotBits)].count;
}

// Only an armed injection counts on one shared counter, so that "the n-th from now" is exact.
std::atomic<bool> armed{false};
std::atomic<uint64_t> sinceArmed{0};  // allocations since plHeapFailAt armed it
std::atomic<uint64_t> failAt{0};      // allocation number (since armed) that fails
std::atomic<bool> failPersistent{false};
struct FileOpSeam {
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> armed{false};
  std::atomic<uint64_t> sinceArmed{0};
  std::atomic<uint64_t> failAt{0};
  std::atomic<bool> persistent{false};
};
FileOpSeam fileOps[PL_FILE_OPS];
}  // namespace

uint32_t fileOpFailure(PlFileOp op) {
  static constexpr uint32_t kErrors[PL_FILE_OPS] = {5, 30, 112, 131, 112, 112, 6};
  FileOpSeam& seam = fileOps[op];
  seam.calls.fetch_add(1, std::memory_order_relaxed);
  if (!seam.armed.load(std::memory_order_acquire)) return 0;
  uint64_t number = seam.sinceArmed.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t target = seam.failAt.load(std::memory_order_relaxed);
  bool fails = seam.persistent.load(std::memory_order_relaxed) ? number >= target : number == target;
  return fails ? kErrors[op] : 0;
}

bool heapAllocShouldFail() {
  countSlot().fetch_add(1, std::memory_order_relaxed);
  if (!armed.load(std::memory_order_acquire)) return false;
  uint64_t number = sinceArmed.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t target = failAt.load(std::memory_order_relaxed);
  if (failPersistent.load(std::memory_order_relaxed)) return number >= target;
  return number == target;
}

}  // namespace pl_internal

using namespace pl_internal;

void plSetMessageBoxHook(PlMessageBoxHook hook) { messageBoxHook.store(hook); }

void plSetClockHooks(PlTickCountHook tickCount, PlLocalTimeHook localTime) {
  tickCountHook.store(tickCount);
  localTimeHook.store(localTime);
}

void plHeapFailAt(uint32_t n, bool persistent) {
  armed.store(false);
  failPersistent.store(persistent);
  failAt.store(n);
  sinceArmed.store(0);
  armed.store(n != 0, std::memory_order_release);
}

uint64_t plHeapAllocCount() {
  uint64_t total = 0;
  for (const CountSlot& slot : allocCounts) total += slot.count.load();
  return total;
}

void plFileFailAt(PlFileOp op, uint32_t n, bool persistent) {
  if (op >= PL_FILE_OPS) return;
  FileOpSeam& seam = fileOps[op];
  seam.armed.store(false);
  seam.persistent.store(persistent);
  seam.failAt.store(n);
  seam.sinceArmed.store(0);
  seam.armed.store(n != 0, std::memory_order_release);
}

uint64_t plFileOpCount(PlFileOp op) { return op < PL_FILE_OPS ? fileOps[op].calls.load() : 0; }
