// SPDX-License-Identifier: MIT
// Message transfer and session control: gciSend, gciReceive and gciHangup share one front
// routine and have a completion routine each; gciTest and gciCancel work on the block's last
// command. No export lets a raise or an exception out.
#include "gci/library.h"
#include "gci/records.h"
#include "gci/trace.h"
#include "gci/workers.h"

namespace {

void* shown(uintptr_t value) { return reinterpret_cast<void*>(value); }

// A handle of 0 left in the transport block clears the session's handle. Under the library lock.
void takeHandle(const GciCommand* command, GciSession* session) {
  if (command->block.handle == 0) session->handle = 0;
}

// The transport's entry for the command's kind, with the transport's mutex when it needs one.
uint16_t callTransport(const GciRequest* request, GciCommand* command, GciSession* session) {
  GciTransport* transport = session->transport;
  blkPrepare(request->block, &command->block);
  uint16_t status;
  {
    GciTransportGuard guard(transport);
    switch (command->kind) {
      case GCI_ENTRY_SEND:
        status = transport->entries.send(&command->block, request->first, static_cast<uint16_t>(request->second));
        break;
      case GCI_ENTRY_RECEIVE:
        status = transport->entries.receive(&command->block, request->first, static_cast<uint16_t>(request->second),
                                            static_cast<uint32_t*>(request->third));
        break;
      default:
        status = transport->entries.hangup(&command->block);
        break;
    }
  }
  return status;
}

// GCI_DISPATCH_PREPARING after the transport call: the status goes to the block at once and the
// command and the session are left as they are.
bool stoppedAfterCall(const GciRequest* request, const GciCommand* command, GciSession* session, uint16_t status) {
  if (blkDispatchState(request->block) != GCI_DISPATCH_PREPARING) return false;
  GciTransport* transport = session->transport;
  {
    GciLockGuard lock;
    takeHandle(command, session);
    blkSetStatus(request->block, status);
  }
  netRelease(transport);
  return true;
}

// The completions store the final status in the caller's block last of all: once a caller sees
// it, the block, the buffers and the received-length variable are the caller's again and may be
// reused or freed, so nothing reads them afterwards.
uint16_t completeTransfer(const GciRequest* request) {
  GciBlock* block = request->block;
  GciCommand* command = request->command;
  GciSession* session = command->session;
  GciTransport* transport = session->transport;
  bool cancelledBeforeStart;
  {
    GciLockGuard lock;
    command->flags = (command->flags & ~GCI_CMD_QUEUED) | GCI_CMD_STARTED;
    cancelledBeforeStart = (command->flags & GCI_CMD_CANCELLED_BEFORE_START) != 0;
  }
  uint16_t status = GCI_CANCELLED;
  if (!cancelledBeforeStart) {
    status = callTransport(request, command, session);
    if (stoppedAfterCall(request, command, session, status)) return status;
  }
  gciLock();
  if (!cancelledBeforeStart) takeHandle(command, session);
  GciSession* still = sesRelease(session);
  cmdRelease(command);
  if (request->operation == GCI_OP_SEND) {
    if (trcLevel() != 0) trcLine("Send Message = %u\n", status);
  } else {
    if (trcLevel() != 0) trcLine("Receive Message Status: %u\n", status);
    if (trcLevel() > 1 && status == 0) {
      uint32_t received = *static_cast<uint32_t*>(request->third);
      uint32_t shownLength = received <= request->second ? received : request->second;
      trcLine("Received Message Length: %u\n", received);
      trcDump("Receive Message", request->first, shownLength);
    }
  }
  if (still != nullptr) sesCheckLost(status, still);
  blkSetStatus(block, status);
  gciUnlock();
  netRelease(transport);
  return status;
}

uint16_t completeHangup(const GciRequest* request) {
  GciBlock* block = request->block;
  GciCommand* command = request->command;
  GciSession* session = command->session;
  GciTransport* transport = session->transport;
  uint16_t status = callTransport(request, command, session);
  if (stoppedAfterCall(request, command, session, status)) return status;
  {
    GciLockGuard lock;
    takeHandle(command, session);
    // The session closes whatever the transport said: the command's reference, then the base
    // reference (once, however many hangups ran), so it goes as soon as no command holds it.
    GciSession* still = sesRelease(session);
    if (still != nullptr && (still->flags & GCI_SESSION_CLOSED) == 0) {
      still->flags |= GCI_SESSION_CLOSED;
      sesRelease(still);
    }
    cmdRelease(command);
  }
  netRelease(transport);
  if (trcLevel() != 0) trcLine("Hangup = %u\n", status);
  blkSetStatus(block, status);
  return status;
}

// The front routine of send, receive and hangup.
uint16_t transfer(uint32_t operation, GciBlock* gci, void* buffer, uint16_t length, uint32_t* received,
                  int16_t nowait, uintptr_t sem, GciFrontProgress& progress) {
  uint32_t kind = operation == GCI_OP_SEND      ? GCI_ENTRY_SEND
                  : operation == GCI_OP_RECEIVE ? GCI_ENTRY_RECEIVE
                                                : GCI_ENTRY_HANGUP;
  if (trcLevel() != 0) {
    if (operation == GCI_OP_SEND) {
      trcLine("Send Message gci=%p buffer=%p len=%u nowait=%u sem=%p\n", static_cast<void*>(gci), buffer, length,
              static_cast<unsigned>(nowait), shown(sem));
      if (trcLevel() > 1) trcDump("Send Message", buffer, length);
    } else if (operation == GCI_OP_RECEIVE) {
      trcLine("Receive Message gci=%p buffer=%p buflen=%u nowait=%u sem=%p\n", static_cast<void*>(gci), buffer,
              length, static_cast<unsigned>(nowait), shown(sem));
    } else {
      trcLine("Hangup Session gci=%p nowait=%u sem=%p\n", static_cast<void*>(gci), static_cast<unsigned>(nowait),
              shown(sem));
    }
  }
  if (gci == nullptr) {
    if (sem != 0) gciNotifyFunction()(sem);
    return GCI_BAD_ARGUMENT;
  }
  blkSetStatus(gci, GCI_PENDING);
  __atomic_store_n(&gci->command, 0u, __ATOMIC_RELEASE);

  uint16_t status = 0;
  if (!gciInitialised.load()) {
    status = GCI_NOT_INITIALISED;
  } else if (operation != GCI_OP_HANGUP &&
             ((buffer == nullptr && length != 0) || (operation == GCI_OP_RECEIVE && received == nullptr))) {
    // A transport would write through these: refused before any record is made.
    status = GCI_BAD_ARGUMENT;
  } else {
    GciCommand* command = nullptr;
    GciSession* session;
    {
      GciLockGuard lock;
      session = sesFind(gci->sessionId);
      progress.session = session;
      if (session == nullptr) {
        status = GCI_NO_SESSION;
      } else if (operation == GCI_OP_HANGUP && (session->flags & GCI_SESSION_OPENING) != 0) {
        // The call or listen that opens the session is still outstanding and holds the session
        // itself: there is nothing open to hang up yet (gciCancel stops the open).
        progress.session = nullptr;
        sesRelease(session);
        status = GCI_NO_SESSION;
      } else if ((command = cmdAlloc(gci, kind)) == nullptr) {
        progress.session = nullptr;
        sesRelease(session);
        status = GCI_NO_MEMORY;
      } else {
        progress.command = command;
        netHold(session->transport);
        progress.held = session->transport;
        command->session = session;
        command->flags |= operation == GCI_OP_HANGUP ? GCI_CMD_NOT_CANCELLABLE : GCI_CMD_QUEUED;
        command->block.handle = session->handle;
      }
    }
    if (status == 0) {
      blkSetDispatchState(gci, GCI_DISPATCH_PREPARING);
      GciRequest request = {operation, gci, buffer, length, received, 0, command};
      progress.dispatched = true;
      status = cmdDispatch(operation == GCI_OP_HANGUP ? completeHangup : completeTransfer, nowait, gciNotifyFunction(),
                           sem, &request);
      if (nowait == 0) return status;
      if (status == 0) return GCI_PENDING;
      GciTransport* held = progress.held;
      {
        GciLockGuard lock;  // no worker: the command never ran
        progress = GciFrontProgress{};
        cmdRelease(command);
        sesRelease(session);
      }
      netRelease(held);
    }
  }
  blkSetStatus(gci, status);
  if (sem != 0) gciNotifyFunction()(sem);
  return status;
}

uint16_t guarded(uint32_t operation, GciBlock* gci, void* buffer, uint16_t length, uint32_t* received,
                 int16_t nowait, uintptr_t sem) {
  GciFrontProgress progress;
  try {
    return transfer(operation, gci, buffer, length, received, nowait, sem, progress);
  } catch (...) {
  }
  return cmdFinishEscaped(gci, progress, sem, gciNotifyFunction());
}

uint16_t cancel(GciBlock* gci) {
  if (!gciInitialised.load()) return GCI_NOT_INITIALISED;
  if (gci == nullptr) return GCI_BAD_ARGUMENT;
  GciCommand* command;
  uint32_t token;
  {
    GciLockGuard lock;
    token = __atomic_load_n(&gci->command, __ATOMIC_ACQUIRE);
    command = blkStatus(gci) == GCI_PENDING ? cmdFromToken(token) : nullptr;
    if (command == nullptr || command->references <= 0) return GCI_NOTHING_PENDING;
    if ((command->flags & (GCI_CMD_NOT_CANCELLABLE | GCI_CMD_CANCEL_REQUESTED)) != 0) return GCI_NOT_CANCELLABLE;
    command->flags |= GCI_CMD_CANCEL_REQUESTED;
    ++command->references;
  }
  uint16_t result = GCI_NOTHING_PENDING;
  for (int pauses = 0;;) {
    GciTransport* transport = nullptr;
    bool notYetWorking = false;
    bool pause = false;
    {
      GciLockGuard lock;
      if (blkStatus(gci) != GCI_PENDING || __atomic_load_n(&gci->command, __ATOMIC_ACQUIRE) != token) {
        result = GCI_NOTHING_PENDING;
        break;
      }
      if ((command->flags & GCI_CMD_QUEUED) != 0) {
        command->flags |= GCI_CMD_CANCELLED_BEFORE_START;
        result = 0;
        break;
      }
      notYetWorking = __atomic_load_n(&command->block.progress, __ATOMIC_ACQUIRE) == 0;
      // A started command gets six short pauses to finish by itself before the cancel entry.
      pause = !notYetWorking && (command->flags & GCI_CMD_STARTED) != 0 && pauses < 6;
      if (!notYetWorking && !pause) {
        // The session stays while the command is pending; the transport is held for the call.
        transport = command->session->transport;
        netHold(transport);
      }
    }
    if (notYetWorking) {
      plSleep(50);
      continue;
    }
    if (pause) {
      ++pauses;
      plSleep(10);
      continue;
    }
    {
      GciTransportGuard guard(transport);
      result = transport->entries.cancel(&command->block);
    }
    netRelease(transport);
    break;
  }
  cmdRelease(command);
  if (trcLevel() != 0) trcLine("Net Cancel Command = %u\n", result);
  return result;
}

}  // namespace

extern "C" uint16_t GCI_CALL gciSend(GciBlock* gci, void* buffer, uint16_t len, int16_t nowait, uintptr_t sem) {
  return guarded(GCI_OP_SEND, gci, buffer, len, nullptr, nowait, sem);
}

extern "C" uint16_t GCI_CALL gciReceive(GciBlock* gci, void* buffer, uint16_t buflen, uint32_t* received,
                                        int16_t nowait, uintptr_t sem) {
  return guarded(GCI_OP_RECEIVE, gci, buffer, buflen, received, nowait, sem);
}

extern "C" uint16_t GCI_CALL gciHangup(GciBlock* gci, int16_t nowait, uintptr_t sem) {
  return guarded(GCI_OP_HANGUP, gci, nullptr, 0, nullptr, nowait, sem);
}

extern "C" uint16_t GCI_CALL gciTest(GciBlock* gci) {
  if (gci == nullptr) {
    if (trcLevel() != 0) trcLine("Test Command gci=%p status=%u\n", static_cast<void*>(gci), 0u);
    return GCI_BAD_ARGUMENT;
  }
  uint16_t status = blkStatus(gci);
  if (trcLevel() != 0) trcLine("Test Command gci=%p status=%u\n", static_cast<void*>(gci), status);
  return status;
}

extern "C" uint16_t GCI_CALL gciCancel(GciBlock* gci) {
  try {
    return cancel(gci);
  } catch (...) {
    return GCI_NOTHING_PENDING;
  }
}
