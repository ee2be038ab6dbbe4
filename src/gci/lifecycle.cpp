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
  }
  return 0;
}

}  // namespace

void gciDoneAtExit() {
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
  try {
    return subInit(programName);
  } catch (...) {
    return GCI_NO_MEMORY;
  }
}

extern "C" void GCI_CALL gciDone(void) {
  try {
    if (trcLevel() != 0) trcLine("Done\n");
    if (!gciInitialised.load() || gciShuttingDown.load()) return;
    gciShuttingDown.store(true);
    netUnloadAll();
    // Sessions still registered belong to transports that are gone: they are freed, not hung up.
    sesDestroyAll();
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
