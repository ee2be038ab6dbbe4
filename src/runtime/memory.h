// SPDX-License-Identifier: MIT
// The validating allocator: every block of the library comes from the process heap through here,
// and every free is checked against the table of live blocks. Freeing anything that is not a live
// block shows the fatal memory message and ends the process with exit code -2. Any thread may
// allocate and free; a free costs the same however many blocks are live.
#pragma once

#include <cstddef>
#include <cstdint>

struct MemBlockHeader {
  MemBlockHeader* link;  // next (older) live block of the same bucket; null at the end of its chain
  uint32_t size;         // requested size + 16
  uint32_t serial;       // unique per block (see memory.cpp): 1 for the process's first block
#if UINTPTR_MAX == 0xFFFFFFFFu
  uint32_t reserved;
#endif
};
static_assert(sizeof(MemBlockHeader) == 16, "the block header is 16 bytes on every target");
static_assert(offsetof(MemBlockHeader, size) == sizeof(void*));
static_assert(offsetof(MemBlockHeader, serial) == sizeof(void*) + 4);

// The caller's bytes, not zero-filled, or null when the heap has no room (or size < 0).
void* memAlloc(int32_t size);
// Always 0; null does nothing; anything but a live block is fatal.
int memFree(void* block);

// Nothing to set up or tear down (the locks are constant-initialised and never deleted); kept as
// the run-time's steps of the process attach and detach sequence.
void memProcessAttach();
void memProcessDetach();

// For tests and diagnostics: the number of live blocks. Exact while no other thread allocates or
// frees; while others do, blocks that come and go during the count may or may not be counted.
int memLiveCount();
// Visits every live block, bucket by bucket and newest first within a bucket, each bucket under
// its own lock (with the same caveat as memLiveCount); stops when visit returns false. visit must
// not call memAlloc or memFree.
void memVisitLive(bool (*visit)(const MemBlockHeader* header, void* user), void* user);
