// SPDX-License-Identifier: MIT
// The records every gci call works on: loaded transports, registered sessions, outstanding
// commands, and the one library lock that guards them.
//
// Lists are circular and doubly linked, with a head that holds no record. Every operation here
// takes the library lock itself (re-entrantly, so callers may already hold it). No transport
// entry is ever called with the library lock held.
#pragma once

#include <atomic>
#include <cstdint>

#include "gci/entries.h"
#include "gcitransport.h"
#include "platform/platform.h"

// ---- The library lock ----------------------------------------------------------------------
// Re-entrant (on POSIX a thread counts its own depth, so only its outermost enter and leave
// touch the lock). It lives as long as the process: gciDone never deletes it, so a late trace
// line or a worker finishing after gciDone never meets a deleted lock.
void gciLock();
void gciUnlock();
// Around fork(): prepare enters the lock, parent leaves it, child starts it again free.
void gciLockForkPrepare();
void gciLockForkParent();
void gciLockForkChild();
struct GciLockGuard {
  GciLockGuard() { gciLock(); }
  ~GciLockGuard() { gciUnlock(); }
  GciLockGuard(const GciLockGuard&) = delete;
  GciLockGuard& operator=(const GciLockGuard&) = delete;
};

// ---- Transports ----------------------------------------------------------------------------
constexpr int GCI_TRANSPORT_NAME = 9;    // the first 8 characters of COMDLL, upper case, ended

struct GciTransport {
  GciTransport* next;
  GciTransport* previous;
  GciEntries entries;
  PlLibrary library;
  TransportInfo* info;  // owned; its first field is the owned copy of the COMDLL value
  char name[GCI_TRANSPORT_NAME];
  uint8_t capabilities[GCI_CAPABILITY_SIZE];
  uint16_t threadSafe;
  PlHandle mutex;  // only when threadSafe is 0
  int32_t commands;  // commands (and cancels) that may still enter the transport
  bool orphaned;     // unlinked by gciDone while commands held it: the last one frees it
};

// Brackets a call into a transport that is not thread-safe with its mutex.
struct GciTransportGuard {
  explicit GciTransportGuard(const GciTransport* transport);
  ~GciTransportGuard();
  GciTransportGuard(const GciTransportGuard&) = delete;
  GciTransportGuard& operator=(const GciTransportGuard&) = delete;
  PlHandle mutex;
};

// The transport list in load order, and its count.
GciTransport* netFirst();  // null when empty
GciTransport* netNext(GciTransport* transport);  // null after the last
uint16_t netCount();
void netAppend(GciTransport* transport);
void netUnlink(GciTransport* transport);
// A command (or a cancel) holds its transport from its creation to its release, so that gciDone
// never unloads a transport that a command may still enter. netLetGo returns the transport when
// it was the last hold on a transport that gciDone has already unlinked: the caller frees it
// (netFree) outside the library lock.
void netHold(GciTransport* transport);
GciTransport* netLetGo(GciTransport* transport);
int netCommandsInFlight();  // holds on the transports of the list
// netLetGo, then netFree when that was the last hold; not with the library lock held.
void netRelease(GciTransport* transport);
// Unloads the transport's library, closes its mutex and frees the record (loader).
void netFree(GciTransport* transport);

// The first transport whose name equals the protocol's first characters in upper case; a
// protocol of more than 8 characters, or null, matches none.
GciTransport* netFind(const char* protocol);

// ---- Sessions ------------------------------------------------------------------------------
constexpr uint32_t GCI_SESSION_LOST = 0x1;
// A hangup has released the base reference: every reference left belongs to a command, so a
// second hangup or a lost-session check never releases it again.
constexpr uint32_t GCI_SESSION_CLOSED = 0x2;
// The call or listen that opened the session has not completed: its command holds the base
// reference, so a hangup is refused.
constexpr uint32_t GCI_SESSION_OPENING = 0x4;
// Taken out of the list by gciDone while a command still held it: the command's release frees it.
constexpr uint32_t GCI_SESSION_ORPHANED = 0x8;
constexpr uint32_t GCI_SESSION_ID_MAX = 32767;

struct GciSession {
  GciSession* next;
  GciSession* previous;
  GciTransport* transport;
  uint32_t handle;      // the transport's handle of the session; 0 until opened
  uint32_t id;          // 1..32767 once registered
  int32_t references;   // 1 at creation (the base reference)
  uint32_t flags;
};

GciSession* sesNew();  // zero-filled, one reference, not registered; null without memory
// Gives the session a free id and puts it at the head of the list: 0 or GCI_NO_SESSION_ID.
uint16_t sesRegister(GciSession* session);
// The registered session with that id, with one more reference; null when none. A session found
// at position 5 or later of the list moves to its head.
GciSession* sesFind(uint32_t id);
// One reference less; at 0 or below the session is destroyed and null returned. Null: null.
GciSession* sesRelease(GciSession* session);
void sesDestroy(GciSession* session);  // unlinks (if registered) and frees
// After a send or receive with that final status: a session-gone status marks the session lost;
// a lost session held by no command is destroyed.
void sesCheckLost(uint16_t status, GciSession* session);
bool sesIsRegistered(const GciSession* session);
// Takes every registered session out of the list (gciDone): their transports are gone. A session
// no command holds is freed; one a command holds is left to that command's release.
void sesOrphanAll();
void sesDestroyAll();  // for tests: frees every registered session, held or not
int sesCount();  // registered sessions
// For tests: the session at a position of the list (0 is the head), or null.
GciSession* sesAt(int position);
// For tests: sets the last session id, as if that many registrations had happened.
void sesSetLastIdForTest(uint16_t id);

// ---- Commands ------------------------------------------------------------------------------
enum : uint32_t {
  GCI_CMD_NOT_CANCELLABLE = 0x01,
  GCI_CMD_STARTED = 0x02,
  GCI_CMD_CANCEL_REQUESTED = 0x04,
  GCI_CMD_QUEUED = 0x08,
  GCI_CMD_CANCELLED_BEFORE_START = 0x10,
};

struct GciCommand {
  GciCommand* poolNext;  // next free record while in the pool
  GciSession* session;
  TransportBlock block;
  uint32_t kind;        // the transport entry that performs it: 4, 5, 6, 7, 9, 10 or 11
  uint32_t flags;
  int32_t references;   // 1 at allocation
  uint32_t token;       // what the caller's block holds in its command field
  uint32_t contextWord; // the library-owned word the transport block points at outside dispatch
};

// A command of that kind from the pool (or the heap), zero-filled, one reference, named by the
// block's command field; null without memory.
GciCommand* cmdAlloc(GciBlock* block, uint32_t kind);
// One reference less; at 0 or below the record returns to the head of the pool.
void cmdRelease(GciCommand* command);
// The command a block's command field names, or null when it names none of the library's
// records. The record may be in the pool: trust it only while the block's status is pending.
GciCommand* cmdFromToken(uint32_t token);
int cmdPoolCount();     // free records, for tests
int cmdRecordCount();   // records ever allocated, for tests
// Heap blocks the pool keeps for good (the records and their tables), for tests.
int cmdPersistentBlocks();

// Fills the library-owned fields of a command's transport block just before a transport call.
void blkPrepare(const GciBlock* block, TransportBlock* transportBlock);

// A block's dispatch state, which blkPrepare copies into the transport block at each call.
enum GciDispatchState : uint16_t {
  GCI_DISPATCH_PREPARING = 1,       // a command other than a call being prepared
  GCI_DISPATCH_UNTOUCHED = 2,       // never set by the library: blkPrepare then fills nothing else
  GCI_DISPATCH_PREPARING_CALL = 3,  // a gciCall being prepared
  GCI_DISPATCH_DISPATCHED = 4,      // handed to cmdDispatch: normal operation
};
// A completion that finds GCI_DISPATCH_PREPARING after the transport call leaves the command, the
// session and (for establishment) the block alone.

// Reads and writes of a block's status and dispatch state, which another thread may read
// meanwhile (gciTest).
inline uint16_t blkStatus(const GciBlock* block) {
  return __atomic_load_n(&block->status, __ATOMIC_ACQUIRE);
}
inline void blkSetStatus(GciBlock* block, uint16_t status) {
  __atomic_store_n(&block->status, status, __ATOMIC_RELEASE);
}
inline uint16_t blkDispatchState(const GciBlock* block) {
  return __atomic_load_n(&block->dispatchState, __ATOMIC_ACQUIRE);
}
inline void blkSetDispatchState(GciBlock* block, GciDispatchState state) {
  __atomic_store_n(&block->dispatchState, static_cast<uint16_t>(state), __ATOMIC_RELEASE);
}

// ---- Teardown ------------------------------------------------------------------------------
// Empties the transport and session lists without touching the records (gciSubInit's start).
void gciRecordsReset();
