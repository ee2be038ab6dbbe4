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

// A handle of 0 left in the transport block clears the session's handle. Under the session's stripe.
void takeHandle(const GciCommand* command, GciSession* session) {
  if (command->block.handle == 0) session->handle = 0;
}

// The transport's entry for the command's kind, with the transport's mutex when it needs one.
uint16_t callTransport(const GciRequest* request, GciCommand* command) {
  GciTransport* transport = command->transport;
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
  GciTransport* transport = command->transport;
  sesUpdate(session, [command](GciSession* s) {
    takeHandle(command, s);
    return 0;
  });
  blkSetStatus(request->block, status);
  netRelease(transport);
  return true;
}

// The completions store the final status in the caller's block last of all: once a caller sees
// it, the block, the buffers and the received-length variable are the caller's again and may be
// reused or freed, so nothing reads them afterwards. The completion's trace line (and dump) comes
// just before that store, with no lock of the records held.
uint16_t completeTransfer(const GciRequest* request) {
  GciBlock* block = request->block;
  GciCommand* command = request->command;
  GciSession* session = command->session;
  GciTransport* transport = command->transport;
  bool cancelledBeforeStart = cmdStart(command, true);
  uint16_t status = GCI_CANCELLED;
  if (!cancelledBeforeStart) {
    status = callTransport(request, command);
    if (stoppedAfterCall(request, command, session, status)) return status;
    if (command->block.handle == 0)
      sesUpdate(session, [command](GciSession* s) {
        takeHandle(command, s);
        return 0;
      });
  }
  cmdRelease(command);
  sesReleaseAfter(status, session);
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
  blkSetStatus(block, status);
  netRelease(transport);  // after the status: a cancel that saw it pending holds the transport
  return status;
}

uint16_t completeHangup(const GciRequest* request) {
  GciBlock* block = request->block;
  GciCommand* command = request->command;
  GciSession* session = command->session;
  GciTransport* transport = command->transport;
  uint16_t status = callTransport(request, command);
  if (stoppedAfterCall(request, command, session, status)) return status;
  // The session closes whatever the transport said: the command's reference, then the base
  // reference (once, however many hangups ran), so it goes as soon as no command holds it.
  sesUpdate(session, [command](GciSession* s) {
    takeHandle(command, s);
    if ((s->flags & GCI_SESSION_CLOSED) != 0) return 1;
    s->flags |= GCI_SESSION_CLOSED;
    return 2;
  });
  cmdRelease(command);
  if (trcLevel() != 0) trcLine("Hangup = %u\n", status);
  blkSetStatus(block, status);
  netRelease(transport);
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
    GciSessionView view = {};
    // The session with its transport held: gciDone frees neither under this command.
    GciSession* session = sesFindHeld(gci->sessionId, &view);
    sesLookupHook();
    progress.session = session;
    progress.held = session != nullptr ? session->transport : nullptr;
    // What the front took, let go again when the command never runs.
    auto letGo = [&progress, session] {
      GciTransport* held = progress.held;  // read first: the session may go with its release
      GciCommand* made = progress.command;
      progress = GciFrontProgress{};
      cmdRelease(made);
      sesRelease(session);
      netRelease(held);
    };
    if (session == nullptr) {
      status = GCI_NO_SESSION;
    } else if (operation == GCI_OP_HANGUP && (view.flags & GCI_SESSION_OPENING) != 0) {
      // The call or listen that opens the session is still outstanding and holds the session
      // itself: there is nothing open to hang up yet (gciCancel stops the open).
      letGo();
      status = GCI_NO_SESSION;
    } else if ((command = cmdAlloc(nullptr, kind)) == nullptr) {
      letGo();
      status = GCI_NO_MEMORY;
    } else {
      progress.command = command;
      command->session = session;
      command->transport = session->transport;
      command->flags = operation == GCI_OP_HANGUP ? GCI_CMD_NOT_CANCELLABLE : GCI_CMD_QUEUED;
      command->block.handle = view.handle;
      cmdPublish(gci, command);  // filled: a cancel may find it from here on
    }
    if (status == 0) {
      blkSetDispatchState(gci, GCI_DISPATCH_PREPARING);
      GciRequest request = {operation, gci, buffer, length, received, 0, command};
      progress.dispatched = true;
      status = cmdDispatch(operation == GCI_OP_HANGUP ? completeHangup : completeTransfer, nowait, gciNotifyFunction(),
                           sem, &request);
      if (nowait == 0) return status;
      if (status == 0) return GCI_PENDING;
      letGo();  // no worker: the command never ran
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
  uint32_t token = __atomic_load_n(&gci->command, __ATOMIC_ACQUIRE);
  GciCommand* command = blkStatus(gci) == GCI_PENDING ? cmdFromToken(token) : nullptr;
  // A reference only while the record has one; then it must still be the block's pending command
  // (the record may have been freed and taken again meanwhile).
  if (command == nullptr || !cmdTryHold(command)) return GCI_NOTHING_PENDING;
  auto still = [&] { return blkStatus(gci) == GCI_PENDING && __atomic_load_n(&gci->command, __ATOMIC_ACQUIRE) == token; };
  if (!still()) {
    cmdRelease(command);
    return GCI_NOTHING_PENDING;
  }
  if (!cmdRequestCancel(command)) {
    cmdRelease(command);
    return GCI_NOT_CANCELLABLE;
  }
  uint16_t result = GCI_NOTHING_PENDING;
  for (int pauses = 0;;) {
    if (!still()) {
      result = GCI_NOTHING_PENDING;
      break;
    }
    if (cmdCancelIfQueued(command)) {
      result = 0;
      break;
    }
    bool notYetWorking = __atomic_load_n(&command->block.progress, __ATOMIC_ACQUIRE) == 0;
    if (notYetWorking) {
      plSleep(50);
      continue;
    }
    // A started command gets six short pauses to finish by itself before the cancel entry.
    if ((cmdFlags(command) & GCI_CMD_STARTED) != 0 && pauses < 6) {
      ++pauses;
      plSleep(10);
      continue;
    }
    // The transport is the command's own copy, held for the call: the session is never touched.
    // The command holds it until its status is stored: once held here, pending means it still does.
    GciTransport* transport = command->transport;
    netHold(transport);
    if (!still()) {
      netRelease(transport);
      result = GCI_NOTHING_PENDING;
      break;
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
