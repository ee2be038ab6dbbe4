// The file handle table.
#include "files/handles.h"

#include "platform/platform.h"

namespace {
PlCriticalSection tableLock;  // guards the table pointer, the capacity and the free-entry search
bool tableLockReady = false;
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
