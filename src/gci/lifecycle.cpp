// SPDX-License-Identifier: MIT
// Initialisation and shutdown, and the status queries: gciSubInit, gciDone, gciGetVersion,
// gciGetNumInst, gciGetNodeId, gciSetNotifyFunc. No export lets a raise or an exception out.
#include <cstdlib>
#include <cstring>

#include "config/catalog.h"
#include "gci/library.h"
#include "gci/records.h"
#include "gci/trace.h"
#include "gci/workers.h"
#include "platform/platform.h"

std::atomic<bool> gciInitialised{false};
std::atomic<bool> gciShuttingDown{false};

namespace {

std::atomic<GciNotifyFunction> notifyFunction{&gciNotifyDefault};
std::atomic<const void*> entryAddress{nullptr};
uint8_t nodeId[6];  // written by gciSubInit, read by gciGetNodeId
bool doneRegistered = false;
// How long gciDone waits, after the done entries, for commands still inside a transport.
constexpr int kDoneWaitMs = 2000;

// gciSubInit and gciDone run one at a time, whole: the first initialisation happens once however
// many threads ask for it, and no initialisation meets a shutdown half done. The lock lives as
// long as the process.
PlCriticalSection& lifecycleLock() {
  static PlCriticalSection* lock = [] {
    static PlCriticalSection storage;
    plLockInit(&storage);
    return &storage;
  }();
  return *lock;
}
struct LifecycleGuard {
  LifecycleGuard() { plLockEnter(&lifecycleLock()); }
  ~LifecycleGuard() { plLockLeave(&lifecycleLock()); }
  LifecycleGuard(const LifecycleGuard&) = delete;
  LifecycleGuard& operator=(const LifecycleGuard&) = delete;
};

void storeLittleEndian(uint8_t* destination, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) destination[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Bytes 0 to 3: the date, the process id and the time of day, in wrapping 32-bit arithmetic.
void buildNodeNumber() {
  PlLocalTime first;
  plGetLocalTime(&first);
  uint32_t v = (static_cast<uint32_t>(first.year % 100) * 12 + first.month) * 31 + first.day;
  v += plProcessId();
  PlLocalTime second;
  plGetLocalTime(&second);
  v = (((v * 24 + second.hour) * 60 + second.minute) * 60 + second.second) * 100 +
      second.milliseconds / 100u;
  storeLittleEndian(nodeId, v, 4);
}

void runDoneAtExit() { gciDoneAtExit(); }

// fork(): the locks are held across it (in the order lifecycle, library, pool, trace, which no
// thread takes the other way round), so the child finds every record consistent; the child
// starts with free locks and an empty worker pool.
void forkPrepare() {
  plLockEnter(&lifecycleLock());
  gciRecordsForkPrepare();
  wrkForkPrepare();
  trcForkPrepare();
}
void forkParent() {
  trcForkParent();
  wrkForkParent();
  gciRecordsForkParent();
  plLockLeave(&lifecycleLock());
}
void forkChild() {
  trcForkChild();
  wrkForkChild();
  gciRecordsForkChild();
  plLockReinitInChild(&lifecycleLock());
}

// After the done entries (which may wake the commands they have pending) commands still inside
// a transport get a bounded time to finish. Then the sessions and the transports leave their
// lists in one step, sessions first: a front routine looking up either meanwhile has taken its
// hold on the transport, or finds nothing. A transport or session that a command still holds
// after that is left to the command's release, so nothing is freed under a command.
void shutDown() {
  uint16_t index = 0;
  for (GciTransport* t = netFirst(); t != nullptr; t = netNext(t)) netCallDone(t, index++);
  for (int waited = 0; netCommandsInFlight() > 0 && waited < kDoneWaitMs; ++waited) plSleep(1);
  GciTransport* transport = gciRecordsClose();
  while (transport != nullptr) {
    GciTransport* next = transport->next;  // before the hold goes: a command may free it then
    transport->next = nullptr;
    if (netOrphan(transport)) netFree(transport);
    transport = next;
  }
}

uint16_t subInit(const char* programName) {
  if (gciShuttingDown.load()) return GCI_SHUTTING_DOWN;
  if (gciInitialised.load()) return 0;
  // A name that leaves no room for "<name>.DLL" in the section buffer, or none at all, is
  // refused rather than cut to another program's section.
  if (programName == nullptr || std::strlen(programName) > static_cast<size_t>(GCI_PROGRAM_NAME_MAX))
    return GCI_BAD_ARGUMENT;
  gciLock();  // the library lock exists for the life of the process; this only ensures it
  gciUnlock();
  notifyFunction.store(&gciNotifyDefault);
  gciRecordsReset();
  buildNodeNumber();
  cfgSetLibraryName("VADEVEV");
  uint16_t status = netConfigure(programName);
  if (status != 0) {
    // Transports loaded before the failure are unloaded again, so a retry starts clean.
    netUnloadAll();
    return status;
  }
  storeLittleEndian(nodeId + 4, plTickCount() / 50, 2);
  wrkPoolInit();
  gciInitialised.store(true);
  if (!doneRegistered) {
    doneRegistered = true;
    std::atexit(runDoneAtExit);
    plAtFork(forkPrepare, forkParent, forkChild);
  }
  return 0;
}

}  // namespace

void gciDoneAtExit() {
  // Commands still outstanding: the free records in the pool and every thread's cache fall short.
  if (cmdRecordCount() - cmdPoolCount() > 0) {
    if (trcLevel() != 0) trcLine("Done\n");
    return;
  }
  gciDone();
}

GciNotifyFunction gciNotifyFunction() { return notifyFunction.load(); }

void GCI_CALL gciNotifyDefault(uintptr_t sem) { plEventSet(static_cast<PlHandle>(sem)); }

void gciSetEntryAddress(const void* address) { entryAddress.store(address); }
const void* gciEntryAddress() {
  const void* address = entryAddress.load();
  return address != nullptr ? address : reinterpret_cast<const void*>(&gciSubInit);
}

extern "C" uint16_t GCI_CALL gciSubInit(const char* programName) {
  // A call that arrives while gciDone runs is told so at once rather than waiting for it.
  if (gciShuttingDown.load()) return GCI_SHUTTING_DOWN;
  LifecycleGuard guard;
  try {
    return subInit(programName);
  } catch (...) {
  }
  // What was loaded before the failure is unloaded again, as for a failing status.
  try {
    if (!gciInitialised.load()) netUnloadAll();
  } catch (...) {
  }
  return GCI_NO_MEMORY;
}

extern "C" void GCI_CALL gciDone(void) {
  try {
    if (trcLevel() != 0) trcLine("Done\n");
    if (!gciInitialised.load() || gciShuttingDown.load()) return;
    LifecycleGuard guard;
    if (!gciInitialised.load()) return;  // another thread's gciDone came first
    gciShuttingDown.store(true);
    // Sessions still registered belong to transports that are gone: they are let go, not hung up.
    shutDown();
    gciInitialised.store(false);
    gciShuttingDown.store(false);
  } catch (...) {
    gciInitialised.store(false);
    gciShuttingDown.store(false);
  }
}

extern "C" uint16_t GCI_CALL gciGetVersion(uint16_t* version) {
  if (version == nullptr) return GCI_BAD_ARGUMENT;
  *version = GCI_VERSION;
  return 0;
}

extern "C" uint16_t GCI_CALL gciGetNumInst(uint16_t* count) {
  try {
    if (trcLevel() != 0) trcLine("Get # Of Networks\n");
    if (count == nullptr) return GCI_BAD_ARGUMENT;
    *count = 0;
    if (!gciInitialised.load()) return GCI_NOT_INITIALISED;
    *count = netCount();
    if (trcLevel() != 0) trcLine("%u Networks\n", *count);
    return 0;
  } catch (...) {
    return GCI_NO_MEMORY;
  }
}

extern "C" uint16_t GCI_CALL gciGetNodeId(uint8_t* destination) {
  try {
    if (trcLevel() != 0) trcLine("Get Node Number\n");
    if (!gciInitialised.load()) return GCI_NOT_INITIALISED;
    if (destination == nullptr) return GCI_BAD_ARGUMENT;
    std::memcpy(destination, nodeId, sizeof nodeId);
    return 0;
  } catch (...) {
    return GCI_NO_MEMORY;
  }
}

extern "C" void GCI_CALL gciSetNotifyFunc(GciNotifyFunction notify) {
  notifyFunction.store(notify != nullptr ? notify : &gciNotifyDefault);
}
