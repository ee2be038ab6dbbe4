// SPDX-License-Identifier: MIT
// The file handle table.
//
// The table is an array of entry pointers that grows by 50 and never shrinks; entries are
// allocated when it grows and never move or go away, so an entry found under the lock stays valid
// after the lock is left. An operation on a handle without an entry, or whose entry is free, is
// refused without touching any file: read answers -1, seek and size 0, write raises 2104, close
// only clears the caller's variable.
#include "files/handles.h"

#include <atomic>
#include <cstring>

#include "files/drivers.h"
#include "platform/platform.h"
#include "runtime/codes.h"
#include "runtime/context.h"
#include "runtime/memory.h"

namespace {

constexpr int32_t kGrowth = 50;
constexpr uint8_t kClosedBits = GFS_IN_USE | 4;  // close clears bits 0 and 2

PlCriticalSection tableLock;  // guards table, capacity and the free-entry search
bool tableLockReady = false;
GfsEntry** table = nullptr;   // capacity entry pointers, all non-null once installed
int32_t capacity = 0;

// The in-use bit is cleared by gfsClose without the lock while gfsNewEntry, under it, looks for a
// free entry: the flags are read with acquire and the closing store is a release, so a claimed
// entry's earlier life is complete before it is reused.
uint8_t flagsOf(GfsEntry* entry) { return std::atomic_ref<uint8_t>(entry->flags).load(std::memory_order_acquire); }
void setFlags(GfsEntry* entry, uint8_t flags) {
  std::atomic_ref<uint8_t>(entry->flags).store(flags, std::memory_order_release);
}

// A handle's entry when it is in use, else null.
GfsEntry* liveEntry(int32_t handle) {
  GfsEntry* entry = gfsEntry(handle);
  return entry != nullptr && (flagsOf(entry) & GFS_IN_USE) != 0 ? entry : nullptr;
}

// Grows the table by 50 entries; raises 11203, keeping the old table, when memory runs out.
void growTable() {
  int32_t grown = capacity + kGrowth;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): a table of pointers to entries
  auto** array = static_cast<GfsEntry**>(memAlloc(grown * static_cast<int32_t>(sizeof(GfsEntry*))));
  if (array == nullptr) errRaise(FIL_NO_MEMORY);
  for (int32_t i = 0; i < grown; ++i) array[i] = i < capacity ? table[i] : nullptr;
  for (int32_t i = capacity; i < grown; ++i) {
    auto* entry = static_cast<GfsEntry*>(memAlloc(sizeof(GfsEntry)));
    if (entry == nullptr) {
      // Nothing of the failed growth stays allocated.
      for (int32_t j = capacity; j < i; ++j) memFree(array[j]);
      memFree(array);
      errRaise(FIL_NO_MEMORY);
    }
    std::memset(entry, 0, sizeof *entry);
    array[i] = entry;
  }
  GfsEntry** old = table;
  table = array;
  capacity = grown;
  if (old != nullptr) memFree(old);
}

}  // namespace

void gfsProcessAttach() {
  if (!tableLockReady) {
    plLockInit(&tableLock);
    tableLockReady = true;
  }
}

void gfsProcessDetach() {
  if (tableLockReady) {
    plLockDelete(&tableLock);
    tableLockReady = false;
  }
}

GfsEntry* gfsEntry(int32_t handle) {
  plLockEnter(&tableLock);
  GfsEntry* entry = table != nullptr && handle >= 1 && handle <= capacity ? table[handle - 1] : nullptr;
  plLockLeave(&tableLock);
  return entry;
}

int32_t gfsNewEntry(int32_t driver) {
  plLockEnter(&tableLock);
  return errCatch(
      [&] {
        int32_t position = 0;
        for (int32_t i = 1; i <= capacity; ++i) {
          GfsEntry* entry = gfsEntry(i);
          if (entry == nullptr) errRaise(FIL_NO_MEMORY);
          if ((flagsOf(entry) & GFS_IN_USE) == 0) {
            position = i;
            break;
          }
        }
        if (position == 0) {
          position = capacity + 1;
          growTable();
        }
        GfsEntry* taken = gfsEntry(position);
        std::memset(taken, 0, sizeof *taken);
        taken->driver = driver;
        setFlags(taken, GFS_IN_USE);
        plLockLeave(&tableLock);
        return position;
      },
      [](int code) -> int32_t {
        plLockLeave(&tableLock);
        errRaise(code);
      });
}

int32_t gfsOpen(int32_t driver, const char* path, int32_t mode) {
  const FilDriver* operations = filDriver(driver);
  int32_t osHandle = FIL_NO_HANDLE;
  uint32_t openError = 0;
  int32_t handle = errCatch(
      [&] {
        osHandle = operations->open(path, mode);
        if (osHandle == FIL_NO_HANDLE) {
          openError = plLastError();
          return 0;
        }
        int32_t entryHandle = gfsNewEntry(driver);
        GfsEntry* entry = gfsEntry(entryHandle);
        entry->osHandle = osHandle;
        setFlags(entry, static_cast<uint8_t>(flagsOf(entry) & ~GFS_BORROWED));
        return entryHandle;
      },
      [&](int code) -> int32_t {
        // The file was opened but got no handle: close it so that the OS handle does not leak.
        if (osHandle != FIL_NO_HANDLE) {
          errCatch([&] { operations->close(osHandle); }, [](int) {});
        }
        errRaise(code);
      });
  // A file that cannot be opened leaves the system's reason as the last error (the frame's own
  // work after the open may have cleared it).
  if (handle == 0) plSetLastError(openError);
  return handle;
}

int32_t gfsCreate(int32_t driver, const char* path, int32_t mode) {
  const FilDriver* operations = filDriver(driver);
  int32_t osHandle = operations->create(path, mode);
  if (osHandle == FIL_NO_HANDLE) return 0;
  operations->close(osHandle);
  return gfsOpen(driver, path, 1);
}

void gfsClose(int32_t* handle) {
  if (*handle == 0) return;
  GfsEntry* entry = liveEntry(*handle);
  if (entry != nullptr) {
    if ((entry->flags & GFS_BORROWED) == 0) filDriver(entry->driver)->close(entry->osHandle);
    entry->recordUnit = 0;
    entry->buffer = nullptr;
    entry->attachment1 = nullptr;
    entry->attachment2 = nullptr;
    // Clearing the in-use bit is the last change: from here another thread may claim the entry.
    setFlags(entry, static_cast<uint8_t>(flagsOf(entry) & ~kClosedBits));
  }
  *handle = 0;
}

int32_t gfsRead(int32_t handle, void* buffer, int32_t count) {
  GfsEntry* entry = liveEntry(handle);
  if (entry == nullptr) return -1;
  return filDriver(entry->driver)->read(entry->osHandle, buffer, count);
}

void gfsWrite(int32_t handle, const void* buffer, int32_t count) {
  GfsEntry* entry = liveEntry(handle);
  if (entry == nullptr) errRaise(FIL_WRITE_FAILED);
  const FilDriver* operations = filDriver(entry->driver);
  operations->write(entry->osHandle, buffer, count);
  if (entry->driver == 2) operations->flush(entry->osHandle);
}

int32_t gfsSeek(int32_t handle, int32_t position, int32_t origin) {
  GfsEntry* entry = liveEntry(handle);
  if (entry == nullptr) return 0;
  return filDriver(entry->driver)->seek(entry->osHandle, position, origin);
}

int32_t gfsSize(int32_t handle) {
  GfsEntry* entry = liveEntry(handle);
  if (entry == nullptr) return 0;
  return filDriver(entry->driver)->size(entry->osHandle);
}
