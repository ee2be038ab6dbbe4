// SPDX-License-Identifier: MIT
// The records every gci call works on: loaded transports, registered sessions, outstanding
// commands, and the one library lock that guards them.
//
// Lists are circular and doubly linked, with a head that holds no record. The library lock guards
// the lists, the registration of sessions and the command records' token table; a command's own
// path takes it only when its thread's cache of free records runs dry or overflows. A session's
// slot in the id index, references, flags and handle are guarded by a stripe lock chosen by its
// id. No transport entry is ever called with a lock of the records held.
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
  // Holds (atomic): one for the list from netAppend to gciDone's netOrphan, and one for each
  // command (or cancel) that may still enter the transport. Whoever lets go of the last frees it.
  int32_t holds;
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
// gciDone's unlink lets go of the list's hold: true when no command holds the transport any more,
// so the caller frees it (exactly one of this and the last netLetGo answers for the record).
bool netOrphan(GciTransport* transport);
int netCommandsInFlight();  // commands' holds on the transports of the list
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

// references, flags and handle are guarded by the session's stripe lock (sesUpdate).
struct GciSession {
  GciSession* next;
  GciSession* previous;
  GciTransport* transport;
  uint32_t handle;      // the transport's handle of the session; 0 until opened
  uint32_t id;          // 1..32767 once registered; fixed from then on
  int32_t references;   // 1 at creation (the base reference)
  uint32_t flags;
};

// What sesFind read of a session under its stripe lock.
struct GciSessionView {
  uint32_t flags;
  uint32_t handle;
};

GciSession* sesNew();  // zero-filled, one reference, not registered; null without memory
// Gives the session a free id and puts it at the head of the list: 0 or GCI_NO_SESSION_ID.
uint16_t sesRegister(GciSession* session);
// An open's registration: in one step under the library lock, the transport that netFind names
// for the protocol becomes the session's, is held for the open's command, and the session is
// registered. 0, GCI_UNKNOWN_PROTOCOL (none listed: also once gciDone has taken them out) or
// GCI_NO_SESSION_ID (nothing held then).
uint16_t sesRegisterOn(GciSession* session, const char* protocol);
// The registered session with that id, with one more reference; null when none. The list is
// left as it is (it serves gciDone and the search for a free id, not lookups). view, when given,
// receives the flags and handle as they were when the reference was taken.
GciSession* sesFind(uint32_t id, GciSessionView* view = nullptr);
// A command's lookup: as sesFind, and the session's transport held (netHold) in the same step
// under the stripe lock. gciDone takes every session out of the index before it lets go of the
// transports, so a lookup either holds a transport that gciDone then leaves to the command, or
// finds no session.
GciSession* sesFindHeld(uint32_t id, GciSessionView* view);
// Under the session's stripe lock: change(session) may read and write the session's flags and
// handle and returns how many references to drop (0 or more); it calls nothing of the records.
// When that drops the last reference the session leaves the id index at once, before the stripe
// lock is left, so no lookup finds it again; then it is unlinked and freed. True when it was.
void sesStripeEnter(uint32_t id);
void sesStripeLeave(uint32_t id);
bool sesDropLocked(GciSession* session, int32_t count);  // under the stripe: true at 0 references
void sesFinish(GciSession* session);                     // unlinks (if linked) and frees
template <class Change>
bool sesUpdate(GciSession* session, Change change) {
  uint32_t id = session->id;
  sesStripeEnter(id);
  int32_t drop = change(session);
  bool last = drop > 0 && sesDropLocked(session, drop);
  sesStripeLeave(id);
  if (last) sesFinish(session);
  return last;
}
// One reference less; at 0 or below the session is destroyed and null returned (another thread
// may release it afterwards: a non-null result only says it was not the last). Null: null.
GciSession* sesRelease(GciSession* session);
// The command's reference let go after a send or receive with that final status: a session-gone
// status marks the session lost, and a lost session held by no command (and not still opening)
// loses its base reference too.
void sesReleaseAfter(uint16_t status, GciSession* session);
void sesDestroy(GciSession* session);  // leaves the index, unlinks (if linked) and frees
// The same check without a reference of the caller's to let go (for tests).
void sesCheckLost(uint16_t status, GciSession* session);
bool sesIsRegistered(const GciSession* session);
// Takes every registered session out of the list (gciDone): their transports are going. A
// session no command holds is freed; one a command holds is left to that command's release.
void sesOrphanAll();
void sesDestroyAll();  // for tests: frees every registered session, held or not
int sesCount();  // registered sessions
// For tests: the session at a position of the list (0 is the head, the newest), or null.
GciSession* sesAt(int position);
// For tests: sets the last session id, as if that many registrations had happened.
void sesSetLastIdForTest(uint16_t id);
// For tests: a function each front routine calls once it has looked up its session (send,
// receive, hangup) or its transport (the opens); null for none. sesLookupHook calls it.
void sesSetLookupHookForTest(void (*hook)());
void sesLookupHook();

// ---- Commands ------------------------------------------------------------------------------
enum : uint32_t {
  GCI_CMD_NOT_CANCELLABLE = 0x01,
  GCI_CMD_STARTED = 0x02,
  GCI_CMD_CANCEL_REQUESTED = 0x04,
  GCI_CMD_QUEUED = 0x08,
  GCI_CMD_CANCELLED_BEFORE_START = 0x10,
};

// flags and references are atomic: a cancel reads and changes them beside the command's thread.
struct GciCommand {
  GciCommand* poolNext;  // next free record while in a cache or the pool
  GciSession* session;
  GciTransport* transport;  // the session's, held by the command (cancel never goes through session)
  TransportBlock block;
  uint32_t kind;        // the transport entry that performs it: 4, 5, 6, 7, 9, 10 or 11
  uint32_t flags;
  int32_t references;   // 1 at allocation
  uint32_t token;       // what the caller's block holds in its command field
  uint32_t contextWord; // the library-owned word the transport block points at outside dispatch
  uint32_t cache;       // the cache it came from and goes back to
};

// A command of that kind from the calling thread's cache of free records (refilled from the
// shared pool, or another cache, or the heap), zero-filled, one reference; null without memory.
// A block, when given, names it at once; the fronts pass null and cmdPublish once it is filled.
GciCommand* cmdAlloc(GciBlock* block, uint32_t kind);
// The block's command field names the command (a cancel may read it from now on).
inline void cmdPublish(GciBlock* block, const GciCommand* command) {
  __atomic_store_n(&block->command, command->token, __ATOMIC_RELEASE);
}
// One reference less; at 0 or below the record goes back to the head of the cache it came from
// (a thread's stack depth differs between a front and a completion, so the cache is not chosen
// again), which for a command completed by a worker is its caller's.
void cmdRelease(GciCommand* command);
// One reference more, unless it has none left (it is free): false then.
bool cmdTryHold(GciCommand* command);
inline uint32_t cmdFlags(const GciCommand* command) { return __atomic_load_n(&command->flags, __ATOMIC_ACQUIRE); }
// The command starts: "queued" gives way to "started" in one step that a cancel's "cancelled
// before start" cannot cross. alwaysStarted: a command that was not queued is marked started too.
// True when a cancel came first (the command must not reach the transport).
bool cmdStart(GciCommand* command, bool alwaysStarted);
// Cancel's side, each one compare-and-swap on the flags word. cmdRequestCancel marks the cancel
// requested: false when the command is not cancellable or a cancel came first. cmdCancelIfQueued:
// true when the command was still queued and now never starts.
bool cmdRequestCancel(GciCommand* command);
bool cmdCancelIfQueued(GciCommand* command);
// For tests: a function each command calls just before it starts (cmdStart); null for none.
void cmdSetStartHookForTest(void (*hook)());
// The command a block's command field names, or null when it names none of the library's
// records. The record may be in the pool: trust it only while the block's status is pending.
GciCommand* cmdFromToken(uint32_t token);
int cmdPoolCount();     // free records, in the shared pool and every cache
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
// gciDone's one step under the library lock: every session out (sesOrphanAll), then every
// transport out of the list, so no lookup of a front finds either from here on. The transports
// are returned chained by next, for the caller to let go of (netOrphan) outside the lock.
GciTransport* gciRecordsClose();
// Empties the transport and session lists without touching the records (gciSubInit's start).
void gciRecordsReset();
// Around fork(): prepare enters the library lock and every stripe and cache lock, parent leaves
// them, child starts them again free.
void gciRecordsForkPrepare();
void gciRecordsForkParent();
void gciRecordsForkChild();
