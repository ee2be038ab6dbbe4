// The validating allocator: every block of the library comes from the process heap through here,
// and every free is checked against the list of live blocks. Freeing anything that is not a live
// block shows the fatal memory message and ends the process with exit code -2.
#pragma once

#include <cstddef>
#include <cstdint>

struct MemBlockHeader {
  MemBlockHeader* link;  // next (older) live block; null at the end of the list
  uint32_t size;         // requested size + 16
  uint32_t serial;       // 1 for the first block of the process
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

void memProcessAttach();
void memProcessDetach();

// For tests and diagnostics: the live-block list, newest first, read under the memory lock.
int memLiveCount();
// Visits the live blocks newest first; stops when visit returns false.
void memVisitLive(bool (*visit)(const MemBlockHeader* header, void* user), void* user);
