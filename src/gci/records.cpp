// SPDX-License-Identifier: MIT
// The records of the interface and the library lock.
//
// Map: 1. the lock  2. transports  3. sessions (list, id index, stripes, ids)
//      4. commands (caches, pool, tokens)  5. transport blocks
//
// Sessions stand in a list (newest first, for gciDone) and in an index by id beside it, so a
// lookup or the free-id test costs the same with thirty thousand sessions as with one. A lookup
// takes only the stripe lock of the id, each stripe on a cache line of its own, so threads
// driving different sessions write no line in common; the library lock is taken to register a
// session and for its final unlink. A command comes from and goes back to a cache of free
// records chosen by the thread's stack, each on a line of its own, over the shared pool.
#include "gci/records.h"

#include <atomic>
#include <cstring>
#include <new>

#include "gci/list.h"
#include "runtime/memory.h"
#include "text/chars.h"

namespace {

// ---- 1. The lock -----------------------------------------------------------------------------
struct alignas(64) HotRecords {
  GciCommand* poolHead;  // the shared pool of free records, under the lock
  int poolCount;
  PlNestedLock lock;
};
HotRecords hot = {};

// A small spin lock on a cache line of its own: holders keep it for a few stores, so a waiter
// spins a little and then yields in case the holder was preempted.
void spinEnter(std::atomic<uint32_t>& word) {
  for (int spins = 0;; ++spins) {
    uint32_t free = 0;
    if (word.load(std::memory_order_relaxed) == 0 &&
        word.compare_exchange_weak(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    if (spins < 64)
      plPause();
    else
      plYield();
  }
}
void spinLeave(std::atomic<uint32_t>& word) { word.store(0, std::memory_order_release); }

// A caller's slot among a table of 2^bits, chosen by its stack. (Not a thread_local: with mingw
// its every access goes through TlsGetValue, which clears the thread's last error, and a gci call
// must not change what a failed call before it left there.) Threads' stacks lie at least 64 KiB
// apart; the hash spreads their 4 KiB pages over the slots.
template <int bits>
uint32_t slotOfStack() {
  char here;
  auto page = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&here) >> 12);
  return (page * 0x9E3779B1u) >> (32 - bits);
}

PlNestedLock& libraryLock() {
  // Initialised by the first use in the process, under the language's guarded initialisation,
  // and never deleted.
  static PlNestedLock* lock = [] {
    plNestedLockInit(&hot.lock);
    return &hot.lock;
  }();
  return *lock;
}

// ---- 2. Transports -------------------------------------------------------------------------
GciTransport transportHead = {&transportHead, &transportHead, {}, 0, nullptr, {}, {}, 0, 0, 0};
uint16_t transportCount = 0;

// ---- 3. Sessions ---------------------------------------------------------------------------
GciSession sessionHead = {&sessionHead, &sessionHead, nullptr, 0, 0, 0, 0};
GciSession* sessionById[GCI_SESSION_ID_MAX + 1];  // registered sessions by id, under their stripes
int sessionCount = 0;       // under the library lock
uint16_t lastSessionId = 0; // under the library lock

constexpr int kStripeBits = 6;
struct alignas(64) Stripe {
  std::atomic<uint32_t> word{0};
};
Stripe stripes[1u << kStripeBits];
std::atomic<uint32_t>& stripeOf(uint32_t id) { return stripes[id & ((1u << kStripeBits) - 1)].word; }

void linkAtHead(GciSession* session) { listLinkAfter(&sessionHead, session); }

// ---- 4. Commands ---------------------------------------------------------------------------
GciCommand*& poolHead = hot.poolHead;
int& poolCount = hot.poolCount;

// Caches of free records, one per stack slot. A cache past kCacheHigh gives kCacheBatch records
// to the shared pool; an empty one takes up to kCacheBatch from it (or from another cache), so
// a thread's commands touch the library lock once in many.
constexpr int kCacheBits = 6;
constexpr int kCacheHigh = 32;
constexpr int kCacheBatch = 16;
struct alignas(64) CommandCache {
  std::atomic<uint32_t> word{0};
  GciCommand* head = nullptr;
  std::atomic<int> count{0};  // written under word, read by the counts
};
CommandCache caches[1u << kCacheBits];
std::atomic<void (*)()> startHook{nullptr};
std::atomic<void (*)()> lookupHook{nullptr};

// Every command record ever allocated, by token - 1. Records are never freed, so a token stays
// valid for the life of the process. On 32-bit targets the token is the record's address, as
// callers of the original layout expect; the table then only serves the validity test.
GciCommand** commandTable = nullptr;
uint32_t commandCount = 0;
uint32_t commandCapacity = 0;
// 32-bit targets: open-addressed set of record addresses (0 = empty), for cmdFromToken.
uint32_t* addressSet = nullptr;
uint32_t addressSetSize = 0;  // a power of two, at least twice commandCount

uint32_t hashAddress(uint32_t address, uint32_t size) {
  return (address * 2654435761u >> 7) & (size - 1);
}

void addressSetInsert(uint32_t* set, uint32_t size, uint32_t address) {
  uint32_t slot = hashAddress(address, size);
  while (set[slot] != 0) slot = (slot + 1) & (size - 1);
  set[slot] = address;
}

// Makes room for one more record in the table (and the address set); false without memory.
bool reserveCommandSlot() {
  if (commandCount == commandCapacity) {
    uint32_t capacity = commandCapacity == 0 ? 64 : commandCapacity * 2;
    auto* table = static_cast<GciCommand**>(memAlloc(static_cast<int32_t>(capacity * sizeof(GciCommand*))));
    if (table == nullptr) return false;
    if (commandCount != 0) std::memcpy(table, commandTable, commandCount * sizeof(GciCommand*));
    memFree(commandTable);
    commandTable = table;
    commandCapacity = capacity;
  }
  if constexpr (sizeof(void*) == 4) {
    if ((commandCount + 1) * 2 > addressSetSize) {
      uint32_t size = addressSetSize == 0 ? 128 : addressSetSize * 2;
      auto* set = static_cast<uint32_t*>(memAlloc(static_cast<int32_t>(size * sizeof(uint32_t))));
      if (set == nullptr) return false;
      std::memset(set, 0, size * sizeof(uint32_t));
      for (uint32_t i = 0; i < commandCount; ++i)
        addressSetInsert(set, size, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(commandTable[i])));
      memFree(addressSet);
      addressSet = set;
      addressSetSize = size;
    }
  }
  return true;
}

uint32_t tokenOf(GciCommand* command, uint32_t index) {
  if constexpr (sizeof(void*) == 4) return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(command));
  return index + 1;
}

}  // namespace

// Every record operation takes the lock itself, so a gci call enters it several times over: only
// a thread's outermost enter and leave touch the lock.
void gciLock() { plNestedLockEnter(&libraryLock()); }
void gciUnlock() { plNestedLockLeave(&libraryLock()); }

// ---- Transports ----------------------------------------------------------------------------

GciTransportGuard::GciTransportGuard(const GciTransport* transport)
    : mutex(transport->threadSafe == 0 ? transport->mutex : 0) {
  if (mutex != 0) plMutexWait(mutex, PL_INFINITE);
}
GciTransportGuard::~GciTransportGuard() {
  if (mutex != 0) plMutexRelease(mutex);
}

GciTransport* netFirst() {
  GciLockGuard lock;
  return transportHead.next == &transportHead ? nullptr : transportHead.next;
}

GciTransport* netNext(GciTransport* transport) {
  GciLockGuard lock;
  return transport->next == &transportHead ? nullptr : transport->next;
}

uint16_t netCount() {
  GciLockGuard lock;
  return transportCount;
}

void netAppend(GciTransport* transport) {
  GciLockGuard lock;
  listLinkBefore(&transportHead, transport);
  ++transportCount;
  __atomic_store_n(&transport->holds, 1, __ATOMIC_RELEASE);  // the list's
}

void netUnlink(GciTransport* transport) {
  GciLockGuard lock;
  if (transport->next == nullptr) return;
  listUnlink(transport);
  --transportCount;
}

// The holds are counted atomically, without the library lock; the count never reaches 0 while
// the transport is listed, so the last hold that goes is the only one to answer for the record.
void netHold(GciTransport* transport) { __atomic_add_fetch(&transport->holds, 1, __ATOMIC_ACQ_REL); }

GciTransport* netLetGo(GciTransport* transport) {
  return __atomic_sub_fetch(&transport->holds, 1, __ATOMIC_ACQ_REL) <= 0 ? transport : nullptr;
}

bool netOrphan(GciTransport* transport) { return netLetGo(transport) != nullptr; }

void netRelease(GciTransport* transport) {
  if (transport == nullptr) return;
  if (GciTransport* last = netLetGo(transport)) netFree(last);
}

int netCommandsInFlight() {
  GciLockGuard lock;
  int count = 0;
  for (GciTransport* t = transportHead.next; t != &transportHead; t = t->next)
    count += __atomic_load_n(&t->holds, __ATOMIC_ACQUIRE) - 1;
  return count;
}

GciTransport* netFind(const char* protocol) {
  if (protocol == nullptr) return nullptr;
  char key[GCI_TRANSPORT_NAME] = {};
  for (int i = 0; protocol[i] != '\0'; ++i) {
    if (i == GCI_TRANSPORT_NAME - 1) return nullptr;  // more than 8 characters: no match
    key[i] = chrToUpper(protocol[i]);
  }
  GciLockGuard lock;
  for (GciTransport* t = transportHead.next; t != &transportHead; t = t->next)
    if (std::strcmp(t->name, key) == 0) return t;
  return nullptr;
}

// ---- Sessions ------------------------------------------------------------------------------

GciSession* sesNew() {
  auto* session = static_cast<GciSession*>(memAlloc(sizeof(GciSession)));
  if (session == nullptr) return nullptr;
  std::memset(session, 0, sizeof *session);
  session->references = 1;
  return session;
}

void sesStripeEnter(uint32_t id) { spinEnter(stripeOf(id)); }
void sesStripeLeave(uint32_t id) { spinLeave(stripeOf(id)); }

bool sesDropLocked(GciSession* session, int32_t count) {
  session->references -= count;
  if (session->references > 0) return false;
  // Out of the index first: from here no lookup finds the session, whatever happens next.
  uint32_t id = session->id;
  if (id != 0 && id <= GCI_SESSION_ID_MAX && sessionById[id] == session) sessionById[id] = nullptr;
  return true;
}

void sesFinish(GciSession* session) {
  {
    GciLockGuard lock;
    if (session->next != nullptr) {
      listUnlink(session);
      --sessionCount;
    }
  }
  memFree(session);
}

uint16_t sesRegister(GciSession* session) {
  GciLockGuard lock;
  for (int attempt = 0; attempt < 30000; ++attempt) {
    uint16_t id = static_cast<uint16_t>(lastSessionId + 1);
    if (id == 0 || id > GCI_SESSION_ID_MAX) id = 1;
    lastSessionId = id;
    sesStripeEnter(id);
    bool free = sessionById[id] == nullptr;
    if (free) {
      session->id = id;
      sessionById[id] = session;
    }
    sesStripeLeave(id);
    if (!free) continue;
    linkAtHead(session);
    ++sessionCount;
    return 0;
  }
  return GCI_NO_SESSION_ID;
}

uint16_t sesRegisterOn(GciSession* session, const char* protocol) {
  GciLockGuard lock;
  GciTransport* transport = netFind(protocol);
  if (transport == nullptr) return GCI_UNKNOWN_PROTOCOL;
  session->transport = transport;  // before registration: other threads may find it from then on
  uint16_t status = sesRegister(session);
  if (status == 0) netHold(transport);  // listed, so never its last hold: freed by no one meanwhile
  return status;
}

namespace {
GciSession* find(uint32_t id, GciSessionView* view, bool holdTransport) {
  if (id == 0 || id > GCI_SESSION_ID_MAX) return nullptr;
  sesStripeEnter(id);
  GciSession* session = sessionById[id];
  if (session != nullptr) {
    ++session->references;
    if (holdTransport && session->transport != nullptr) netHold(session->transport);
    if (view != nullptr) *view = GciSessionView{session->flags, session->handle};
  }
  sesStripeLeave(id);
  return session;
}
}  // namespace

GciSession* sesFind(uint32_t id, GciSessionView* view) { return find(id, view, false); }
GciSession* sesFindHeld(uint32_t id, GciSessionView* view) { return find(id, view, true); }

GciSession* sesRelease(GciSession* session) {
  if (session == nullptr) return nullptr;
  return sesUpdate(session, [](GciSession*) { return 1; }) ? nullptr : session;
}

namespace {
// Under the stripe: a session-gone status marks the session lost; a lost session that only its
// base reference holds (not closed, not still opening) is to lose that reference too.
int32_t lostDrop(uint16_t status, GciSession* session, int32_t own) {
  if (status == GCI_SESSION_GONE_A || status == GCI_SESSION_GONE_B || status == GCI_SESSION_GONE_C)
    session->flags |= GCI_SESSION_LOST;
  bool lost = (session->flags & (GCI_SESSION_LOST | GCI_SESSION_CLOSED | GCI_SESSION_OPENING)) == GCI_SESSION_LOST;
  if (lost && session->references - own <= 1) {
    session->flags |= GCI_SESSION_CLOSED;
    return session->references;
  }
  return own;
}
}  // namespace

void sesReleaseAfter(uint16_t status, GciSession* session) {
  if (session == nullptr) return;
  sesUpdate(session, [status](GciSession* s) { return lostDrop(status, s, 1); });
}

void sesCheckLost(uint16_t status, GciSession* session) {
  if (session == nullptr) return;
  sesUpdate(session, [status](GciSession* s) { return lostDrop(status, s, 0); });
}

bool sesIsRegistered(const GciSession* session) {
  uint32_t id = session->id;
  if (id == 0 || id > GCI_SESSION_ID_MAX) return false;
  sesStripeEnter(id);
  bool registered = sessionById[id] == session;
  sesStripeLeave(id);
  return registered;
}

void sesDestroy(GciSession* session) {
  sesUpdate(session, [](GciSession* s) { return s->references > 0 ? s->references : 1; });
}

void sesDestroyAll() {
  GciLockGuard lock;
  while (sessionHead.next != &sessionHead) sesDestroy(sessionHead.next);
}

void sesOrphanAll() {
  GciLockGuard lock;
  for (GciSession* session = sessionHead.next; session != &sessionHead;) {
    GciSession* next = session->next;
    uint32_t id = session->id;
    sesStripeEnter(id);
    // A session whose last reference went meanwhile is left to the thread that finishes it.
    bool dying = session->references <= 0;
    bool last = false;
    if (!dying) {
      if (sessionById[id] == session) sessionById[id] = nullptr;
      session->flags |= GCI_SESSION_ORPHANED;
      // An opening command holds the base reference itself and releases it when it completes.
      if ((session->flags & (GCI_SESSION_OPENING | GCI_SESSION_CLOSED)) == 0) {
        session->flags |= GCI_SESSION_CLOSED;
        last = --session->references <= 0;
      }
    }
    sesStripeLeave(id);
    if (!dying) {
      listUnlink(session);
      --sessionCount;
      if (last) memFree(session);
    }
    session = next;
  }
}

int sesCount() {
  GciLockGuard lock;
  return sessionCount;
}

GciSession* sesAt(int position) {
  GciLockGuard lock;
  GciSession* walk = sessionHead.next;
  for (int i = 0; i < position && walk != &sessionHead; ++i) walk = walk->next;
  return walk == &sessionHead ? nullptr : walk;
}

void sesSetLastIdForTest(uint16_t id) {
  GciLockGuard lock;
  lastSessionId = id;
}

void sesSetLookupHookForTest(void (*hook)()) { lookupHook.store(hook, std::memory_order_release); }
void sesLookupHook() {
  if (void (*hook)() = lookupHook.load(std::memory_order_acquire)) hook();
}

// ---- Commands ------------------------------------------------------------------------------

namespace {

// Under the library lock: a new record, entered in the token table; null without memory.
GciCommand* newRecord() {
  if (!reserveCommandSlot()) return nullptr;
  auto* command = static_cast<GciCommand*>(memAlloc(sizeof(GciCommand)));
  if (command == nullptr) return nullptr;
  std::memset(command, 0, sizeof *command);
  uint32_t index = commandCount++;
  commandTable[index] = command;
  command->token = tokenOf(command, index);
  if constexpr (sizeof(void*) == 4) addressSetInsert(addressSet, addressSetSize, command->token);
  return command;
}

bool spinTryEnter(std::atomic<uint32_t>& word) {
  uint32_t free = 0;
  return word.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

// For an empty cache, taken without its lock (the library lock comes first in the lock order):
// up to a batch of records from the shared pool, else from the first other cache that has any
// and is not busy (a free record is seldom left unused while a new one is made), else a new one.
// The records in a list through poolNext, and their number; null without memory.
GciCommand* takeBatch(const CommandCache& own, int* taken) {
  GciLockGuard lock;
  GciCommand* list = nullptr;
  *taken = 0;
  while (poolHead != nullptr && *taken < kCacheBatch) {
    GciCommand* command = poolHead;
    poolHead = command->poolNext;
    --poolCount;
    command->poolNext = list;
    list = command;
    ++*taken;
  }
  for (CommandCache& other : caches) {
    if (*taken != 0) break;
    if (&other == &own || other.count.load(std::memory_order_relaxed) == 0 || !spinTryEnter(other.word)) continue;
    while (other.head != nullptr && *taken < kCacheBatch) {
      GciCommand* command = other.head;
      other.head = command->poolNext;
      command->poolNext = list;
      list = command;
      ++*taken;
    }
    other.count.fetch_sub(*taken, std::memory_order_relaxed);
    spinLeave(other.word);
  }
  if (*taken == 0 && (list = newRecord()) != nullptr) *taken = 1;
  return list;
}

}  // namespace

GciCommand* cmdAlloc(GciBlock* block, uint32_t kind) {
  uint32_t slot = slotOfStack<kCacheBits>();
  CommandCache& cache = caches[slot];
  spinEnter(cache.word);
  GciCommand* command = cache.head;
  if (command != nullptr) {
    cache.head = command->poolNext;
    cache.count.fetch_sub(1, std::memory_order_relaxed);
  }
  spinLeave(cache.word);
  if (command == nullptr) {
    int taken;
    command = takeBatch(cache, &taken);
    if (command == nullptr) return nullptr;
    if (taken > 1) {  // the rest goes to the cache
      GciCommand* rest = command->poolNext;
      GciCommand* last = rest;
      while (last->poolNext != nullptr) last = last->poolNext;
      spinEnter(cache.word);
      last->poolNext = cache.head;
      cache.head = rest;
      cache.count.fetch_add(taken - 1, std::memory_order_relaxed);
      spinLeave(cache.word);
    }
  }
  // A cancel may still look at a free record's references and flags (and finds it free): those
  // two are written atomically, the rest plainly.
  command->poolNext = nullptr;
  command->session = nullptr;
  command->transport = nullptr;
  std::memset(&command->block, 0, sizeof command->block);
  command->kind = kind;
  command->contextWord = 0;
  command->cache = slot;
  __atomic_store_n(&command->flags, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&command->references, 1, __ATOMIC_RELEASE);
  if (block != nullptr) cmdPublish(block, command);
  return command;
}

void cmdRelease(GciCommand* command) {
  if (command == nullptr) return;
  if (__atomic_sub_fetch(&command->references, 1, __ATOMIC_ACQ_REL) > 0) return;
  __atomic_store_n(&command->references, 0, __ATOMIC_RELAXED);
  CommandCache& cache = caches[command->cache];
  GciCommand* spilled = nullptr;
  spinEnter(cache.word);
  command->poolNext = cache.head;
  cache.head = command;
  if (cache.count.fetch_add(1, std::memory_order_relaxed) + 1 > kCacheHigh) {
    // A batch goes to the shared pool, after the cache's lock is left.
    spilled = cache.head;
    GciCommand* last = spilled;
    for (int i = 1; i < kCacheBatch; ++i) last = last->poolNext;
    cache.head = last->poolNext;
    last->poolNext = nullptr;
    cache.count.fetch_sub(kCacheBatch, std::memory_order_relaxed);
  }
  spinLeave(cache.word);
  if (spilled == nullptr) return;
  GciLockGuard lock;
  while (spilled != nullptr) {
    GciCommand* next = spilled->poolNext;
    spilled->poolNext = poolHead;
    poolHead = spilled;
    ++poolCount;
    spilled = next;
  }
}

bool cmdTryHold(GciCommand* command) {
  int32_t seen = __atomic_load_n(&command->references, __ATOMIC_ACQUIRE);
  while (seen > 0)
    if (__atomic_compare_exchange_n(&command->references, &seen, seen + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return true;
  return false;
}

bool cmdStart(GciCommand* command, bool alwaysStarted) {
  if (void (*hook)() = startHook.load(std::memory_order_acquire)) hook();
  uint32_t seen = cmdFlags(command);
  for (;;) {
    uint32_t next = seen;
    if ((seen & GCI_CMD_QUEUED) != 0)
      next = (seen & ~GCI_CMD_QUEUED) | GCI_CMD_STARTED;
    else if (alwaysStarted)
      next = seen | GCI_CMD_STARTED;
    if (next == seen ||
        __atomic_compare_exchange_n(&command->flags, &seen, next, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return (seen & GCI_CMD_CANCELLED_BEFORE_START) != 0;
  }
}

bool cmdRequestCancel(GciCommand* command) {
  uint32_t seen = cmdFlags(command);
  for (;;) {
    if ((seen & (GCI_CMD_NOT_CANCELLABLE | GCI_CMD_CANCEL_REQUESTED)) != 0) return false;
    if (__atomic_compare_exchange_n(&command->flags, &seen, seen | GCI_CMD_CANCEL_REQUESTED, true, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return true;
  }
}

bool cmdCancelIfQueued(GciCommand* command) {
  uint32_t seen = cmdFlags(command);
  for (;;) {
    if ((seen & GCI_CMD_QUEUED) == 0) return false;
    if (__atomic_compare_exchange_n(&command->flags, &seen, seen | GCI_CMD_CANCELLED_BEFORE_START, true,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return true;
  }
}

void cmdSetStartHookForTest(void (*hook)()) { startHook.store(hook, std::memory_order_release); }

GciCommand* cmdFromToken(uint32_t token) {
  if (token == 0) return nullptr;
  GciLockGuard lock;
  if constexpr (sizeof(void*) == 4) {
    if (addressSetSize == 0) return nullptr;
    for (uint32_t slot = hashAddress(token, addressSetSize); addressSet[slot] != 0;
         slot = (slot + 1) & (addressSetSize - 1))
      if (addressSet[slot] == token) return reinterpret_cast<GciCommand*>(static_cast<uintptr_t>(token));
    return nullptr;
  } else {
    return token <= commandCount ? commandTable[token - 1] : nullptr;
  }
}

int cmdPoolCount() {
  GciLockGuard lock;
  int count = poolCount;
  for (CommandCache& cache : caches) count += cache.count.load(std::memory_order_relaxed);
  return count;
}

int cmdPersistentBlocks() {
  GciLockGuard lock;
  return static_cast<int>(commandCount) + (commandTable != nullptr ? 1 : 0) + (addressSet != nullptr ? 1 : 0);
}

int cmdRecordCount() {
  GciLockGuard lock;
  return static_cast<int>(commandCount);
}

// ---- Transport blocks ----------------------------------------------------------------------

void blkPrepare(const GciBlock* block, TransportBlock* transportBlock) {
  uint16_t state = blkDispatchState(block);
  transportBlock->dispatchState = state;
  if (state == GCI_DISPATCH_UNTOUCHED) return;
  transportBlock->zero = 0;
  if (state == GCI_DISPATCH_DISPATCHED) {
    transportBlock->context = nullptr;
  } else {
    auto* command = reinterpret_cast<GciCommand*>(reinterpret_cast<char*>(transportBlock) -
                                                  offsetof(GciCommand, block));
    command->contextWord = 0;
    transportBlock->context = &command->contextWord;
  }
}

void gciRecordsReset() {
  GciLockGuard lock;
  transportHead.next = transportHead.previous = &transportHead;
  transportCount = 0;
  sessionHead.next = sessionHead.previous = &sessionHead;
  for (uint32_t id = 0; id <= GCI_SESSION_ID_MAX; ++id) {
    sesStripeEnter(id);
    sessionById[id] = nullptr;
    sesStripeLeave(id);
  }
  sessionCount = 0;
}

GciTransport* gciRecordsClose() {
  GciLockGuard lock;
  sesOrphanAll();
  GciTransport* chain = nullptr;
  GciTransport** tail = &chain;
  while (transportHead.next != &transportHead) {
    GciTransport* transport = transportHead.next;
    listUnlink(transport);
    --transportCount;
    *tail = transport;
    tail = &transport->next;
  }
  return chain;
}

// The forking thread holds the library lock, then every stripe and cache lock; the child finds
// them all free.
void gciRecordsForkPrepare() {
  gciLock();
  for (Stripe& stripe : stripes) spinEnter(stripe.word);
  for (CommandCache& cache : caches) spinEnter(cache.word);
}
void gciRecordsForkParent() {
  for (CommandCache& cache : caches) spinLeave(cache.word);
  for (Stripe& stripe : stripes) spinLeave(stripe.word);
  gciUnlock();
}
void gciRecordsForkChild() {
  for (CommandCache& cache : caches) cache.word.store(0, std::memory_order_relaxed);
  for (Stripe& stripe : stripes) stripe.word.store(0, std::memory_order_relaxed);
  plNestedLockReinitInChild(&libraryLock());
}
