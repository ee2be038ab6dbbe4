// SPDX-License-Identifier: MIT
// Running commands: cmdDispatch runs a command's completion routine in the calling thread, or
// hands it to a worker thread of the library's pool, and signals the completion through the
// notify function with the caller's sem value.
//
// The pool grows on demand, one thread per command running at the same time; idle workers are
// reused most recently used first, and a worker idle for 20 seconds ends by itself (the next
// dispatch cleans it up). The pool lock guards the worker list and the workers' busy and exited
// flags; it is never held together with the library lock, and no completion runs under it.
#pragma once

#include <cstdint>

#include "gci.h"

struct GciCommand;
struct GciSession;
struct GciTransport;

// What a request is, for identification: the completion routine decides what runs.
enum GciOperation : uint32_t {
  GCI_OP_HANGUP = 1,
  GCI_OP_SEND = 3,
  GCI_OP_RECEIVE = 4,
  GCI_OP_ESTABLISH = 5,  // call, listen, add name, delete name
};

// One command, built by the front routine and copied whole into the worker.
struct GciRequest {
  uint32_t operation;  // a GciOperation
  GciBlock* block;
  void* first;         // send, receive: the buffer; establishment: the label text
  uint32_t second;     // send: the length; receive: buflen; establishment: stype
  void* third;         // receive: the received-length pointer; establishment: the GciName
  uint32_t fourth;     // establishment: the name-only flag
  GciCommand* command; // the command the front routine created for the block
};

using GciCompletion = uint16_t (*)(const GciRequest* request);

// What a front routine has made so far, so that a failure that escapes it can still finish the
// command (cmdFinishEscaped).
struct GciFrontProgress {
  GciCommand* command = nullptr;
  GciSession* session = nullptr;  // the reference the command took
  GciTransport* held = nullptr;   // the transport the command holds
  bool dispatched = false;        // the completion owns the records and notifies
};
// Finishes a command whose front routine failed by an exception: unless it was dispatched, its
// records are released, GCI_NO_MEMORY goes to the block and sem is notified once. The status
// for the caller; raises nothing.
uint16_t cmdFinishEscaped(GciBlock* block, const GciFrontProgress& progress, uintptr_t sem, GciNotifyFunction notify);

// Sets the block's dispatch state to GCI_DISPATCH_DISPATCHED, then: nowait 0 runs the completion here and notifies sem
// (when nonzero) before returning its status; nowait nonzero hands it to a worker: 0, or
// GCI_NO_WORKER when none could be had (nothing ran, nothing notified).
uint16_t cmdDispatch(GciCompletion completion, int16_t nowait, GciNotifyFunction notify, uintptr_t sem,
                     const GciRequest* request);
uint16_t wrkSubmit(GciCompletion completion, GciNotifyFunction notify, uintptr_t sem, const GciRequest* request);
// Creates the pool lock and the empty list the first time; 0.
uint16_t wrkPoolInit();

// Around fork(): prepare enters the pool lock, parent leaves it; child starts the child's pool
// empty (the workers are threads of the parent) with a free lock.
void wrkForkPrepare();
void wrkForkParent();
void wrkForkChild();

// For tests: the idle limit in milliseconds (20000 unless set; 0 restores it), the number of
// worker records (live or exited but not yet cleaned up), of live threads, and the thread id of
// the most recently used worker.
void wrkSetIdleLimitForTest(uint32_t ms);
int wrkCount();
int wrkLiveCount();
uint32_t wrkLastThreadId();
