// SPDX-License-Identifier: MIT
// The validating allocator.
//
// The live blocks are kept in a fixed table of buckets chosen by a hash of the header's address.
// Each bucket is one word: the head of its chain (the header's link field chains the bucket's
// blocks, newest first) with the bucket's lock in the low bit, which is free because heap blocks
// are at least 8-byte aligned. A free hashes the address it was given, locks that one bucket and
// compares addresses along its chain, so a pointer that was never handed out is never read
// through, and the check costs the same whether one block is live or thousands.
//
// Every lock is a bit of constant-initialised storage: there is nothing to create at process
// attach, nothing to delete at detach, and nothing a racing thread could create twice.
#include "runtime/memory.h"

#include <atomic>
#include <cstring>

#include "platform/platform.h"
#include "runtime/fatal.h"

namespace {

constexpr uint32_t kHeaderSize = sizeof(MemBlockHeader);
constexpr int kBucketBits = 16;
constexpr size_t kBuckets = size_t{1} << kBucketBits;  // load 0.46 at 30,000 live blocks
constexpr uintptr_t kLocked = 1;

// Chain head | kLocked. The chain and the link fields of its headers are guarded by the bit.
constinit std::atomic<uintptr_t> buckets[kBuckets] = {};
constinit std::atomic<uint32_t> serialCounter{0};  // serials handed to the slots so far

// Serials are handed out in batches to slots, each on its own cache line and chosen by the
// caller's stack, so allocating threads seldom write the same line: every block's serial is
// unique, and the serials a slot gives out increase. The first block of the process gets 1.
// (Not a thread_local: with mingw its every access goes through TlsGetValue, which clears the
// thread's last error, and an allocation must not change what a failed call before it left there.)
constexpr uint32_t kSerialBatch = 256;
constexpr int kSerialSlotBits = 7;
struct alignas(64) SerialSlot {
  std::atomic<uint64_t> batch{0};  // next serial in the low half, the batch's end in the high half
};
SerialSlot serialSlots[size_t{1} << kSerialSlotBits];

uint32_t nextSerial() {
  char here;
  // Threads' stacks lie at least 64 KiB apart; the hash spreads their 4 KiB pages over the slots.
  auto page = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&here) >> 12);
  std::atomic<uint64_t>& slot = serialSlots[(page * 0x9E3779B1u) >> (32 - kSerialSlotBits)].batch;
  uint64_t batch = slot.load(std::memory_order_relaxed);
  for (;;) {
    auto next = static_cast<uint32_t>(batch);
    auto end = static_cast<uint32_t>(batch >> 32);
    uint64_t taken;
    if (next != end) {
      taken = batch + 1;
    } else {  // batch used up (or none yet): take the next one from the process-wide counter
      next = serialCounter.fetch_add(kSerialBatch, std::memory_order_relaxed) + 1;
      taken = (uint64_t{next + kSerialBatch - 1} << 32) | (next + 1);
    }
    if (slot.compare_exchange_weak(batch, taken, std::memory_order_relaxed)) return next;
  }
}

// A block's bucket: its address in 16-byte steps within its 1 MiB region, turned by a hash of the
// region. Blocks near each other land in neighbouring buckets (so a run of frees walks the table
// the way it walks the heap, and the cache follows), no two 16-byte steps of one region share a
// bucket, and regions are scattered over the table by the hash.
size_t bucketOf(uintptr_t header) {
  uint64_t region = uint64_t{header} >> (kBucketBits + 4);
  uint64_t turn = (region * 0x9E3779B97F4A7C15ull) >> (64 - kBucketBits);
  return static_cast<size_t>(((header >> 4) + turn) & (kBuckets - 1));
}

// Spins for the bucket's lock and returns its chain. A holder keeps it for a few pointer moves,
// so waiting is short; past a few spins the thread yields in case the holder was preempted.
MemBlockHeader* lockBucket(std::atomic<uintptr_t>& bucket) {
  for (int spins = 0;; ++spins) {
    uintptr_t word = bucket.load(std::memory_order_relaxed);
    if ((word & kLocked) == 0 &&
        bucket.compare_exchange_weak(word, word | kLocked, std::memory_order_acquire, std::memory_order_relaxed))
      return reinterpret_cast<MemBlockHeader*>(word);
    if (spins < 64)
      plPause();
    else
      plYield();
  }
}

// Stores the chain's new head and leaves the lock in one release.
void unlockBucket(std::atomic<uintptr_t>& bucket, MemBlockHeader* head) {
  bucket.store(reinterpret_cast<uintptr_t>(head), std::memory_order_release);
}

constexpr const char* kInvalidFree =
    "A fatal memory management error has occurred. The ERROR.DVR error code is 1902 (SYS SNA). "
    "The process will exit now.";
// Any fixed caption will do: nothing in the library supplies one.
constexpr const char* kInvalidFreeCaption = "Dovrane Memory Manager";

[[noreturn]] void invalidFree() {
  char text[RT_REPORT_TEXT_MAX + 1];
  std::strncpy(text, kInvalidFree, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  for (char* c = text; *c != '\0'; ++c)
    if (*c == '\t') *c = ' ';
  ReportMessage(1, 0, 1, 0, RT_STYLE_FATAL, text, kInvalidFreeCaption);
  rtExit(-2);
}

}  // namespace

// The locks are constant-initialised and the heap is asked for on every call: nothing to do.
void memProcessAttach() {}
// The locks outlive every thread that may still allocate; live blocks are left to the heap.
void memProcessDetach() {}

void* memAlloc(int32_t size) {
  if (size < 0 || static_cast<uint32_t>(size) > 0xFFFFFFFFu - kHeaderSize) return nullptr;
  auto* header = static_cast<MemBlockHeader*>(plHeapAlloc(static_cast<size_t>(size) + kHeaderSize));
  if (header == nullptr) return nullptr;
  header->size = static_cast<uint32_t>(size) + kHeaderSize;
  header->serial = nextSerial();
  std::atomic<uintptr_t>& bucket = buckets[bucketOf(reinterpret_cast<uintptr_t>(header))];
  MemBlockHeader* head = lockBucket(bucket);
  header->link = head;
  unlockBucket(bucket, header);
  return reinterpret_cast<char*>(header) + kHeaderSize;
}

int memFree(void* block) {
  if (block == nullptr) return 0;
  // The header's address is computed as an integer: the pointer is not trusted until found.
  uintptr_t target = reinterpret_cast<uintptr_t>(block) - kHeaderSize;
  std::atomic<uintptr_t>& bucket = buckets[bucketOf(target)];
  MemBlockHeader* head = lockBucket(bucket);
  for (MemBlockHeader** link = &head; *link != nullptr; link = &(*link)->link) {
    if (reinterpret_cast<uintptr_t>(*link) == target) {
      MemBlockHeader* header = *link;
      *link = header->link;
      unlockBucket(bucket, head);
      plHeapFree(header);
      return 0;
    }
  }
  unlockBucket(bucket, head);
  invalidFree();
}

int memLiveCount() {
  int count = 0;
  memVisitLive([](const MemBlockHeader*, void* user) {
    ++*static_cast<int*>(user);
    return true;
  }, &count);
  return count;
}

void memVisitLive(bool (*visit)(const MemBlockHeader* header, void* user), void* user) {
  // One bucket at a time under its own lock; an empty bucket is passed over without taking it,
  // so a sweep of the whole table costs little while few blocks are live.
  for (std::atomic<uintptr_t>& bucket : buckets) {
    if (bucket.load(std::memory_order_relaxed) == 0) continue;
    MemBlockHeader* head = lockBucket(bucket);
    bool going = true;
    for (const MemBlockHeader* h = head; going && h != nullptr; h = h->link) going = visit(h, user);
    unlockBucket(bucket, head);
    if (!going) return;
  }
}
