// Test seams shared by both backends: replaceable message box and clock, heap failure injection.
#include "platform/seams_internal.h"

namespace pl_internal {

std::atomic<PlMessageBoxHook> messageBoxHook{nullptr};
std::atomic<PlTickCountHook> tickCountHook{nullptr};
std::atomic<PlLocalTimeHook> localTimeHook{nullptr};

namespace {
std::atomic<uint64_t> allocCount{0};
std::atomic<uint64_t> failAt{0};  // allocation number that fails; 0 = none
std::atomic<bool> failPersistent{false};
}  // namespace

bool heapAllocShouldFail() {
  uint64_t number = allocCount.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t target = failAt.load(std::memory_order_relaxed);
  if (target == 0) return false;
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
  failPersistent.store(persistent);
  failAt.store(n == 0 ? 0 : allocCount.load() + n);
}

uint64_t plHeapAllocCount() { return allocCount.load(); }
