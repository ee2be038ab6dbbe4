// SPDX-License-Identifier: MIT
// The file handle table: small positive file handles naming entries that remember the file driver
// and the OS handle of each open file. Handles are positions counted from 1; 0 means no file.
#pragma once

#include <cstddef>
#include <cstdint>

struct GfsEntry {
  int32_t driver;        // driver index the file was opened through
  int32_t osHandle;      // what the driver's open returned
  uint32_t recordUnit;
  uint8_t flags;         // GFS_IN_USE, GFS_BORROWED
  void* buffer;
  void* attachment1;
  void* attachment2;
};

enum : uint8_t { GFS_IN_USE = 1, GFS_BORROWED = 16 };

// The layout on 32-bit and on 64-bit targets.
static_assert(offsetof(GfsEntry, flags) == 12);
static_assert(offsetof(GfsEntry, buffer) == 16);
static_assert(sizeof(GfsEntry) == (sizeof(void*) == 4 ? 28 : 40));

// Thread-safe: the table is shared and guarded by its re-entrant lock; each open handle is used
// by the caller that opened it. Driver failures are raised to the caller's error frame (1901,
// 2101, 2104, 2112, 8001, 11202), as is 11203 when the table cannot grow; the lock is never
// held when a raise leaves. A handle without an entry, or whose entry is free, is refused: read
// gives -1, seek and size 0, write raises 2104, close only sets the variable to 0.
int32_t gfsOpen(int32_t driver, const char* path, int32_t mode);   // 0 when the driver failed
int32_t gfsCreate(int32_t driver, const char* path, int32_t mode); // 0 when the creation failed
void gfsClose(int32_t* handle);  // 0 afterwards; unchanged when the driver's close raised
int32_t gfsRead(int32_t handle, void* buffer, int32_t count);      // bytes, 0 at the end, -1
void gfsWrite(int32_t handle, const void* buffer, int32_t count);  // raises on failure
int32_t gfsSeek(int32_t handle, int32_t position, int32_t origin); // -1 when the driver fails
int32_t gfsSize(int32_t handle);
GfsEntry* gfsEntry(int32_t handle);   // the entry at a position, in use or not; null outside
int32_t gfsNewEntry(int32_t driver);  // the lowest free position, claimed (used by gfsOpen)

// The table lock's life, run from the process hooks.
void gfsProcessAttach();
void gfsProcessDetach();
