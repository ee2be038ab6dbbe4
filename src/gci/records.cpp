// SPDX-License-Identifier: MIT
// The records of the interface and the library lock.
//
// Map: 1. the lock  2. transports  3. sessions (list, id index, ids)  4. commands (pool, tokens)
//      5. transport blocks
//
// Sessions stand in a self-organising list (a session found at position 5 or later moves to the
// head) and in an index by id beside it, so a lookup or the free-id test costs the same with
// thirty thousand sessions as with one.
#include "gci/records.h"

#include <cstring>
#include <new>

#include "gci/list.h"
#include "runtime/memory.h"
#include "text/chars.h"

namespace {

// ---- 1. The lock -----------------------------------------------------------------------------
// Every send and receive writes the lock and the command pool's head: they share a cache line, so
// a call that follows another thread's meets one line moved, not two.
struct alignas(64) HotRecords {
  GciCommand* poolHead;
  int poolCount;
  PlNestedLock lock;  // what the system's lock uses of it stays on the first line
};
HotRecords hot = {};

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
GciTransport transportHead = {&transportHead, &transportHead, {}, 0, nullptr, {}, {}, 0, 0, 0, false};
uint16_t transportCount = 0;

// ---- 3. Sessions ---------------------------------------------------------------------------
GciSession sessionHead = {&sessionHead, &sessionHead, nullptr, 0, 0, 0, 0};
GciSession* sessionById[GCI_SESSION_ID_MAX + 1];  // registered sessions by id
int sessionCount = 0;
uint16_t lastSessionId = 0;

void linkAtHead(GciSession* session) { listLinkAfter(&sessionHead, session); }

// ---- 4. Commands ---------------------------------------------------------------------------
GciCommand*& poolHead = hot.poolHead;
int& poolCount = hot.poolCount;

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
// The forking thread entered the lock in prepare; in the child the lock starts again free.
void gciLockForkPrepare() { gciLock(); }
void gciLockForkParent() { gciUnlock(); }
void gciLockForkChild() { plNestedLockReinitInChild(&libraryLock()); }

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
}

void netUnlink(GciTransport* transport) {
  GciLockGuard lock;
  if (transport->next == nullptr) return;
  listUnlink(transport);
  --transportCount;
}

void netHold(GciTransport* transport) {
  GciLockGuard lock;
  ++transport->commands;
}

GciTransport* netLetGo(GciTransport* transport) {
  GciLockGuard lock;
  return --transport->commands <= 0 && transport->orphaned ? transport : nullptr;
}

void netRelease(GciTransport* transport) {
  if (transport == nullptr) return;
  if (GciTransport* last = netLetGo(transport)) netFree(last);
}

int netCommandsInFlight() {
  GciLockGuard lock;
  int count = 0;
  for (GciTransport* t = transportHead.next; t != &transportHead; t = t->next) count += t->commands;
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

uint16_t sesRegister(GciSession* session) {
  GciLockGuard lock;
  for (int attempt = 0; attempt < 30000; ++attempt) {
    uint16_t id = static_cast<uint16_t>(lastSessionId + 1);
    if (id == 0 || id > GCI_SESSION_ID_MAX) id = 1;
    lastSessionId = id;
    if (sessionById[id] != nullptr) continue;
    session->id = id;
    sessionById[id] = session;
    linkAtHead(session);
    ++sessionCount;
    return 0;
  }
  return GCI_NO_SESSION_ID;
}

GciSession* sesFind(uint32_t id) {
  GciLockGuard lock;
  if (id == 0 || id > GCI_SESSION_ID_MAX) return nullptr;
  GciSession* session = sessionById[id];
  if (session == nullptr) return nullptr;
  // The first five positions are looked at as the list walk would; a session further down is
  // found through the index and moves to the head.
  bool nearHead = false;
  GciSession* walk = sessionHead.next;
  for (int position = 0; position < 5 && walk != &sessionHead; ++position, walk = walk->next) {
    if (walk == session) {
      nearHead = true;
      break;
    }
  }
  if (!nearHead) {
    listUnlink(session);
    linkAtHead(session);
  }
  ++session->references;
  return session;
}

GciSession* sesRelease(GciSession* session) {
  if (session == nullptr) return nullptr;
  GciLockGuard lock;
  if (--session->references <= 0) {
    sesDestroy(session);
    return nullptr;
  }
  return session;
}

bool sesIsRegistered(const GciSession* session) {
  GciLockGuard lock;
  return session->id != 0 && session->id <= GCI_SESSION_ID_MAX && sessionById[session->id] == session;
}

void sesDestroy(GciSession* session) {
  {
    GciLockGuard lock;
    if (sesIsRegistered(session)) {
      sessionById[session->id] = nullptr;
      listUnlink(session);
      --sessionCount;
    }
  }
  memFree(session);
}

void sesCheckLost(uint16_t status, GciSession* session) {
  if (session == nullptr) return;
  GciLockGuard lock;
  if (status == GCI_SESSION_GONE_A || status == GCI_SESSION_GONE_B || status == GCI_SESSION_GONE_C)
    session->flags |= GCI_SESSION_LOST;
  if ((session->flags & (GCI_SESSION_LOST | GCI_SESSION_CLOSED)) == GCI_SESSION_LOST && session->references <= 1)
    sesDestroy(session);
}

void sesDestroyAll() {
  GciLockGuard lock;
  while (sessionHead.next != &sessionHead) sesDestroy(sessionHead.next);
}

void sesOrphanAll() {
  GciLockGuard lock;
  while (sessionHead.next != &sessionHead) {
    GciSession* session = sessionHead.next;
    sessionById[session->id] = nullptr;
    listUnlink(session);
    --sessionCount;
    session->flags |= GCI_SESSION_ORPHANED;
    // An opening command holds the base reference itself and releases it when it completes.
    if ((session->flags & (GCI_SESSION_OPENING | GCI_SESSION_CLOSED)) != 0) continue;
    session->flags |= GCI_SESSION_CLOSED;
    if (--session->references <= 0) memFree(session);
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

// ---- Commands ------------------------------------------------------------------------------

GciCommand* cmdAlloc(GciBlock* block, uint32_t kind) {
  GciLockGuard lock;
  GciCommand* command = poolHead;
  uint32_t token;
  if (command != nullptr) {
    poolHead = command->poolNext;
    --poolCount;
    token = command->token;
  } else {
    if (!reserveCommandSlot()) return nullptr;
    command = static_cast<GciCommand*>(memAlloc(sizeof(GciCommand)));
    if (command == nullptr) return nullptr;
    uint32_t index = commandCount++;
    commandTable[index] = command;
    token = tokenOf(command, index);
    if constexpr (sizeof(void*) == 4) addressSetInsert(addressSet, addressSetSize, token);
  }
  std::memset(command, 0, sizeof *command);
  command->kind = kind;
  command->references = 1;
  command->token = token;
  if (block != nullptr) __atomic_store_n(&block->command, token, __ATOMIC_RELEASE);
  return command;
}

void cmdRelease(GciCommand* command) {
  if (command == nullptr) return;
  GciLockGuard lock;
  if (--command->references <= 0) {
    command->references = 0;
    command->poolNext = poolHead;
    poolHead = command;
    ++poolCount;
  }
}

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
  return poolCount;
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
  std::memset(sessionById, 0, sizeof sessionById);
  sessionCount = 0;
}
