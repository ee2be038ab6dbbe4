// SPDX-License-Identifier: MIT
// Session establishment: gciCall, gciListen, gciAddName and gciDelName share the front routine
// sesOpen and the completion routine completeOpen. No export lets a raise or an exception out.
#include <cstring>

#include "gci/library.h"
#include "gci/records.h"
#include "gci/trace.h"
#include "gci/workers.h"

namespace {

const char* shown(const char* text) { return text != nullptr ? text : "(null)"; }
void* shown(uintptr_t value) { return reinterpret_cast<void*>(value); }

uint16_t completeOpen(const GciRequest* request) {
  GciBlock* block = request->block;
  GciCommand* command = request->command;
  GciSession* session = command->session;
  GciTransport* transport = command->transport;
  const auto* label = static_cast<const char*>(request->first);
  bool nameOnly = request->fourth != 0;

  bool cancelledBeforeStart = cmdStart(command, false);
  uint16_t status = GCI_CANCELLED;
  if (!cancelledBeforeStart) {
    blkPrepare(block, &command->block);
    {
      GciTransportGuard guard(transport);
      status = gciOpenEntry(transport->entries, command->kind)(
          &command->block, static_cast<uint16_t>(request->second), static_cast<GciName*>(request->third));
    }
    if (blkDispatchState(block) == GCI_DISPATCH_PREPARING) {
      sesUpdate(session, [](GciSession* s) {
        s->flags &= ~GCI_SESSION_OPENING;
        return 0;
      });
      netRelease(transport);
      return status;
    }
  }
  uint32_t handle = command->block.handle;
  sesUpdate(session, [status, nameOnly, handle](GciSession* s) {
    s->flags &= ~GCI_SESSION_OPENING;
    if ((s->flags & GCI_SESSION_ORPHANED) != 0) {
      // gciDone took the session out of the list meanwhile: no base reference stays.
      s->flags |= GCI_SESSION_CLOSED;
      return 1;
    }
    if (status != 0 || nameOnly) return 1;
    s->handle = handle;
    return 0;
  });
  __atomic_store_n(&block->command, 0u, __ATOMIC_RELEASE);
  cmdRelease(command);
  // The line comes before the status, with no lock of the records held.
  if (trcLevel() != 0) trcLine("%s = %u\n", label, status);
  blkSetStatus(block, status);
  netRelease(transport);
  return status;
}

void traceArguments(const char* label, const GciBlock* gci, const char* protocol, uint16_t stype,
                    const GciName* name, int16_t nwait, uintptr_t sem) {
  // The trace shows at most the 30 bytes a name can hold, never more of the caller's memory.
  int16_t nameLength = name != nullptr ? name->length : 0;
  char text[GCI_NAME_MAX + 1] = {};
  int shownLength = nameLength < 0 ? 0 : nameLength > GCI_NAME_MAX ? GCI_NAME_MAX : nameLength;
  if (name != nullptr) std::memcpy(text, name->text, static_cast<size_t>(shownLength));
  trcLine("%s \"%.*s\" gci=%p stype=%u protocol=%s nwait=%u sem=%p\n", label, shownLength, text,
          static_cast<const void*>(gci), stype, shown(protocol), static_cast<unsigned>(nwait), shown(sem));
}

// The work of sesOpen between its two trace lines: checks, records, dispatch; the status returned.
uint16_t openSession(const char* label, uint32_t kind, bool nameOnly, GciBlock* gci, const char* protocol,
                     uint16_t stype, GciName* name, int16_t nwait, uintptr_t sem, GciFrontProgress& progress) {
  int16_t nameLength = name != nullptr ? name->length : 0;
  uint16_t status = 0;
  bool storeInBlock = gci != nullptr;
  if (gci == nullptr) {
    status = GCI_BAD_ARGUMENT;
  } else {
    std::memset(gci, 0, sizeof *gci);
    blkSetStatus(gci, GCI_PENDING);
    if (!gciInitialised.load()) {
      status = GCI_NOT_INITIALISED;
    } else if (stype > 2 || name == nullptr || nameLength < 1 || nameLength > GCI_NAME_MAX) {
      status = GCI_BAD_ARGUMENT;
    }
  }

  if (status == 0) {
    GciCommand* command;
    GciSession* session = nullptr;
    command = cmdAlloc(nullptr, kind);
    if (command == nullptr) {
      status = GCI_NO_MEMORY;
    } else if ((session = sesNew()) == nullptr) {
      cmdRelease(command);
      status = GCI_NO_MEMORY;
    } else {
      progress.command = command;
      progress.session = session;
      if (kind == GCI_ENTRY_ADD_NAME) command->flags |= GCI_CMD_QUEUED;
      if (kind == GCI_ENTRY_DELETE_NAME) command->flags |= GCI_CMD_NOT_CANCELLABLE;
      // Set before registration: from then on other threads may find the session by its id.
      session->flags |= GCI_SESSION_OPENING;
      // The transport found, held and the session registered in one step, which gciDone's
      // removal of sessions and transports never comes between.
      status = sesRegisterOn(session, protocol);
      sesLookupHook();
      if (status != 0) {
        progress = GciFrontProgress{};
        sesRelease(session);
        cmdRelease(command);
      } else {
        GciTransport* transport = session->transport;
        progress.held = transport;
        command->session = session;
        command->transport = transport;
        gci->sessionId = static_cast<uint16_t>(session->id);
        cmdPublish(gci, command);  // filled: a cancel may find it from here on
      }
    }
    if (status != 0) blkSetStatus(gci, status);
    if (status == 0) {
      blkSetDispatchState(gci, kind == GCI_ENTRY_CALL ? GCI_DISPATCH_PREPARING_CALL : GCI_DISPATCH_PREPARING);
      GciRequest request = {GCI_OP_ESTABLISH, gci, const_cast<char*>(label), stype, name, nameOnly ? 1u : 0u, command};
      progress.dispatched = true;
      status = cmdDispatch(completeOpen, nwait, gciNotifyFunction(), sem, &request);
      if (nwait == 0) return status;
      if (status == 0) return blkStatus(gci);
      GciTransport* held = progress.held;  // no worker: the command never ran
      progress = GciFrontProgress{};
      cmdRelease(command);
      sesRelease(session);
      blkSetStatus(gci, status);
      netRelease(held);
      storeInBlock = false;
    }
  }
  if (storeInBlock) blkSetStatus(gci, status);
  if (sem != 0) gciNotifyFunction()(sem);
  return status;
}

uint16_t sesOpen(const char* label, uint32_t kind, bool nameOnly, GciBlock* gci, const char* protocol,
                 uint16_t stype, GciName* name, int16_t nwait, uintptr_t sem, GciFrontProgress& progress) {
  if (trcLevel() != 0) traceArguments(label, gci, protocol, stype, name, nwait, sem);
  uint16_t status = openSession(label, kind, nameOnly, gci, protocol, stype, name, nwait, sem, progress);
  if (trcLevel() != 0) trcLine("%s = %u\n", label, status);
  return status;
}

uint16_t guarded(const char* label, uint32_t kind, bool nameOnly, GciBlock* gci, const char* protocol,
                 uint16_t stype, GciName* name, int16_t nwait, uintptr_t sem) {
  GciFrontProgress progress;
  try {
    return sesOpen(label, kind, nameOnly, gci, protocol, stype, name, nwait, sem, progress);
  } catch (...) {
  }
  // Nothing is raised across the interface: a failure that escaped the front routine finishes
  // the command as one before dispatch does, unless the completion already owns it.
  return cmdFinishEscaped(gci, progress, sem, gciNotifyFunction());
}

}  // namespace

extern "C" uint16_t GCI_CALL gciCall(GciBlock* gci, const char* protocol, uint16_t stype, GciName* name,
                                     int16_t nwait, uintptr_t sem) {
  return guarded("Call", GCI_ENTRY_CALL, false, gci, protocol, stype, name, nwait, sem);
}

extern "C" uint16_t GCI_CALL gciListen(GciBlock* gci, const char* protocol, uint16_t stype, GciName* name,
                                       int16_t nwait, uintptr_t sem) {
  return guarded("Listen", GCI_ENTRY_LISTEN, false, gci, protocol, stype, name, nwait, sem);
}

extern "C" uint16_t GCI_CALL gciAddName(GciBlock* gci, const char* protocol, uint16_t stype, GciName* name,
                                        int16_t nwait, uintptr_t sem) {
  return guarded("Add Name", GCI_ENTRY_ADD_NAME, true, gci, protocol, stype, name, nwait, sem);
}

extern "C" uint16_t GCI_CALL gciDelName(GciBlock* gci, const char* protocol, uint16_t stype, GciName* name,
                                        int16_t nwait, uintptr_t sem) {
  return guarded("Delete Name", GCI_ENTRY_DELETE_NAME, true, gci, protocol, stype, name, nwait, sem);
}
