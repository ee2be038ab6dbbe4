// SPDX-License-Identifier: MIT
// loopnet: the in-process network and its scripting (see loopnet.h for the behaviour).
//
// Map:
//   1. state        one lock and one condition variable guard everything
//   2. visits       what every entry does around its work: log, count, progress, gate, delay
//   3. the network  sessions, listens, names
//   4. entries      ordinals 1..13 and funcIsThreadSafe
//   5. control      the scripting and observing interface
#include "loopnet.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

#ifndef LOOPNET_DEFAULT_VERSION
#define LOOPNET_DEFAULT_VERSION GCI_TRANSPORT_VERSION
#endif

namespace {

// ---- 1. State ----------------------------------------------------------------------------------

uint32_t currentThreadId() {
#if defined(_WIN32)
  return GetCurrentThreadId();
#else
  return static_cast<uint32_t>(gettid());
#endif
}

constexpr uint8_t kDefaultCapabilities[GCI_CAPABILITY_SIZE] = {'L', 'O', 'O', 'P', 'N', 'E', 'T', 0, 0, 0};

struct Script {
  int32_t result[LOOPNET_ENTRIES + 1];
  uint32_t progress[LOOPNET_ENTRIES + 1];
  bool gateClosed[LOOPNET_ENTRIES + 1];
  uint32_t delayMs[LOOPNET_ENTRIES + 1];
  uint16_t version = LOOPNET_DEFAULT_VERSION;
  uint16_t threadSafe = 1;
  uint8_t capabilities[GCI_CAPABILITY_SIZE];
  bool logging = true;

  Script() {
    std::fill(std::begin(result), std::end(result), LOOPNET_NORMAL);
    std::fill(std::begin(progress), std::end(progress), uint32_t{LOOPNET_PROGRESS_AT_ENTRY});
    std::fill(std::begin(gateClosed), std::end(gateClosed), false);
    std::fill(std::begin(delayMs), std::end(delayMs), 0u);
    std::memcpy(capabilities, kDefaultCapabilities, sizeof capabilities);
  }
};

// A command inside an entry. Linked into State::running while it is inside, so that the cancel
// entry can find it by its block.
struct Command {
  uint32_t entry = 0;
  TransportBlock* block = nullptr;
  bool cancelled = false;  // the cancel entry woke it
  bool settled = false;    // a partner completed it (a listen paired by a call): too late to cancel
  Command* next = nullptr;
  Command* previous = nullptr;
};

// One side of a session.
struct Endpoint {
  uint32_t handle = 0;
  uint32_t peer = 0;
  bool peerGone = false;  // the other side hung up
  bool closed = false;    // this side hung up (or done ended the session)
  std::deque<std::vector<uint8_t>> inbox;
};

struct Listen {
  std::string name;
  Command* command = nullptr;
  uint32_t handle = 0;  // set by the call that pairs with it
};

struct State {
  std::mutex lock;  // guards every field below
  std::condition_variable changed;  // any change a waiter may be waiting for

  Script script;

  uint32_t calls[LOOPNET_ENTRIES + 1] = {};
  uint32_t inside[LOOPNET_ENTRIES + 1] = {};  // [0]: inside any entry
  uint32_t insideMax = 0;
  Command running;  // head of the circular list of commands inside an entry

  std::vector<LoopnetCall> log;
  uint32_t logGeneration = 0;  // changes with every reset, so a call that outlives one logs nothing

  std::map<uint32_t, std::shared_ptr<Endpoint>> endpoints;
  uint32_t lastHandle = 0;
  std::vector<Listen*> listens;  // waiting listens, oldest first
  std::set<std::string> names;

  State() { running.next = running.previous = &running; }
};

// In the module's own storage and never destroyed: a thread may still be inside an entry when
// the module's statics would go. The storage goes with the module when it is unloaded.
State& state() {
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* instance = new (storage) State;
  return *instance;
}

bool validEntry(uint32_t entry) { return entry >= 1 && entry <= LOOPNET_ENTRIES; }

bool perCommand(uint32_t entry) {
  return (entry >= GCI_ENTRY_CALL && entry <= GCI_ENTRY_HANGUP) ||
         (entry >= GCI_ENTRY_LISTEN && entry <= GCI_ENTRY_DELETE_NAME);
}

// Bounded copy of a terminated text into a fixed field, always terminated.
template <size_t N>
void copyText(char (&field)[N], const char* text) {
  size_t length = 0;
  if (text != nullptr)
    while (length < N - 1 && text[length] != '\0') ++length;
  if (length > 0) std::memcpy(field, text, length);
  field[length] = '\0';
}

// ---- 2. Visits ---------------------------------------------------------------------------------

// Everything an entry does around its work, under the lock: counts and logs the call on entry,
// sets the progress word as scripted, holds the command at a closed gate and for a delay, and on
// leaving records the status and uncounts. The lock is only released inside condition waits, so
// a cancel can only meet a command while it waits.
class Visit {
 public:
  Visit(State& s, std::unique_lock<std::mutex>& held, const LoopnetCall& arguments, TransportBlock* block)
      : s_(s), held_(held) {
    command_.entry = arguments.entry;
    command_.block = block;
    command_.previous = s_.running.previous;
    command_.next = &s_.running;
    s_.running.previous->next = &command_;
    s_.running.previous = &command_;
    ++s_.calls[arguments.entry];
    ++s_.inside[arguments.entry];
    s_.insideMax = std::max(s_.insideMax, ++s_.inside[0]);
    if (s_.script.logging && s_.log.size() < LOOPNET_LOG_CAPACITY) {
      try {
        s_.log.push_back(arguments);
        LoopnetCall& call = s_.log.back();
        call.threadId = currentThreadId();
        call.status = LOOPNET_RUNNING;
        if (const TransportBlock* logged = reinterpret_cast<const TransportBlock*>(arguments.block)) {
          call.handle = logged->handle;
          call.progress = __atomic_load_n(&logged->progress, __ATOMIC_SEQ_CST);
          call.context = reinterpret_cast<uintptr_t>(logged->context);
          call.dispatchState = logged->dispatchState;
          call.zero = logged->zero;
        }
        logIndex_ = s_.log.size() - 1;
        logGeneration_ = s_.logGeneration;
      } catch (...) {
        // No room for the record: the call is only counted.
      }
    }
    if (s_.script.progress[command_.entry] == LOOPNET_PROGRESS_AT_ENTRY) setProgress();
    s_.changed.notify_all();
  }

  ~Visit() {
    command_.previous->next = command_.next;
    command_.next->previous = command_.previous;
    --s_.inside[command_.entry];
    --s_.inside[0];
    s_.changed.notify_all();
  }

  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;

  Command& command() { return command_; }

  // The gate, the progress after it and the delay; LOOPNET_CANCELLED when a cancel ended them.
  uint16_t hold() {
    s_.changed.wait(held_, [&] { return !s_.script.gateClosed[command_.entry] || command_.cancelled; });
    if (command_.cancelled) return LOOPNET_CANCELLED;
    if (s_.script.progress[command_.entry] == LOOPNET_PROGRESS_AFTER_GATE) setProgress();
    if (uint32_t delay = s_.script.delayMs[command_.entry]; delay > 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
      s_.changed.wait_until(held_, until, [&] { return command_.cancelled; });
      if (command_.cancelled) return LOOPNET_CANCELLED;
    }
    return 0;
  }

  uint16_t finish(uint16_t status) {
    if (logIndex_ != SIZE_MAX && logGeneration_ == s_.logGeneration && logIndex_ < s_.log.size())
      s_.log[logIndex_].status = status;
    return status;
  }

 private:
  void setProgress() {
    // The interface library reads the word from another thread while this one works.
    if (command_.block != nullptr && perCommand(command_.entry))
      __atomic_store_n(&command_.block->progress, 1u, __ATOMIC_SEQ_CST);
  }

  State& s_;
  std::unique_lock<std::mutex>& held_;
  Command command_;
  size_t logIndex_ = SIZE_MAX;
  uint32_t logGeneration_ = 0;
};

// Runs one entry call: the visit around it, then the scripted result or the work. The work runs
// under the lock and may wait on the condition variable; it must return LOOPNET_CANCELLED when
// its command is cancelled while it waits. Nothing escapes: a failed allocation is a status.
template <typename Work>
uint16_t runEntry(const LoopnetCall& arguments, TransportBlock* block, Work work) {
  State& s = state();
  try {
    std::unique_lock held(s.lock);
    Visit visit(s, held, arguments, block);
    uint16_t status = visit.hold();
    if (status == 0) {
      int32_t scripted = s.script.result[arguments.entry];
      if (scripted != LOOPNET_NORMAL) {
        status = static_cast<uint16_t>(scripted);
      } else {
        try {
          status = work(s, held, visit.command());
        } catch (...) {
          status = LOOPNET_NO_MEMORY;
        }
      }
    }
    return visit.finish(status);
  } catch (...) {
    return LOOPNET_NO_MEMORY;
  }
}

bool validName(const GciName* name) {
  return name != nullptr && name->length >= 1 && name->length <= GCI_NAME_MAX;
}

// The block's fields are read on entry, under the lock (Visit): the block of a cancel belongs to
// a command that may be working on it at the same time.
LoopnetCall blockArguments(uint32_t entry, const TransportBlock* block) {
  LoopnetCall call{};
  call.entry = entry;
  call.block = reinterpret_cast<uintptr_t>(block);
  return call;
}

LoopnetCall openArguments(uint32_t entry, const TransportBlock* block, uint16_t stype, const GciName* name) {
  LoopnetCall call = blockArguments(entry, block);
  call.stype = stype;
  call.argument = reinterpret_cast<uintptr_t>(name);
  if (name != nullptr) {
    call.nameLength = name->length;
    // A name with a length outside 1..30 may be shorter than 30 bytes: none of it is read.
    if (validName(name)) std::memcpy(call.name, name->text, static_cast<size_t>(name->length));
  }
  return call;
}

// ---- 3. The network ----------------------------------------------------------------------------

std::string nameText(const GciName* name) { return std::string(name->text, static_cast<size_t>(name->length)); }

uint32_t newHandle(State& s) {
  do {
    if (++s.lastHandle == 0) s.lastHandle = 1;
  } while (s.endpoints.count(s.lastHandle) != 0);
  return s.lastHandle;
}

std::shared_ptr<Endpoint> findEndpoint(State& s, uint32_t handle) {
  auto found = s.endpoints.find(handle);
  return found != s.endpoints.end() ? found->second : nullptr;
}

// Ends every session and waiting listen (the done entry, a reset).
void closeNetwork(State& s) {
  for (auto& [handle, endpoint] : s.endpoints) {
    endpoint->closed = true;
    endpoint->inbox.clear();
  }
  s.endpoints.clear();
  std::vector<Listen*>().swap(s.listens);  // a waiting listen sees that it is no longer queued
  s.names.clear();
  s.changed.notify_all();
}

uint16_t doCall(State& s, TransportBlock* block, const GciName* name) {
  if (block == nullptr || !validName(name)) return LOOPNET_BAD_ARGUMENT;
  std::string wanted = nameText(name);
  // A cancelled listen is on its way out: it no longer pairs.
  auto partner = std::find_if(s.listens.begin(), s.listens.end(),
                              [&](const Listen* l) { return l->name == wanted && !l->command->cancelled; });
  if (partner == s.listens.end()) return LOOPNET_NO_LISTENER;
  auto listener = std::make_shared<Endpoint>();
  auto caller = std::make_shared<Endpoint>();
  listener->handle = newHandle(s);
  s.endpoints.emplace(listener->handle, listener);
  try {
    caller->handle = newHandle(s);
    s.endpoints.emplace(caller->handle, caller);
  } catch (...) {
    s.endpoints.erase(listener->handle);
    throw;
  }
  listener->peer = caller->handle;
  caller->peer = listener->handle;
  (*partner)->handle = listener->handle;
  (*partner)->command->settled = true;
  s.listens.erase(partner);
  block->handle = caller->handle;
  s.changed.notify_all();
  return 0;
}

uint16_t doListen(State& s, std::unique_lock<std::mutex>& held, Command& command, const GciName* name) {
  if (command.block == nullptr || !validName(name)) return LOOPNET_BAD_ARGUMENT;
  Listen listen;
  listen.name = nameText(name);
  listen.command = &command;
  s.listens.push_back(&listen);
  auto queued = [&] { return std::find(s.listens.begin(), s.listens.end(), &listen) != s.listens.end(); };
  s.changed.wait(held, [&] { return listen.handle != 0 || command.cancelled || !queued(); });
  if (listen.handle != 0) {  // paired: the session exists, a cancel came too late
    command.block->handle = listen.handle;
    return 0;
  }
  if (queued()) s.listens.erase(std::find(s.listens.begin(), s.listens.end(), &listen));
  return command.cancelled ? LOOPNET_CANCELLED : LOOPNET_SHUT_DOWN;
}

uint16_t doSend(State& s, const TransportBlock* block, const void* buffer, uint16_t length) {
  if (block == nullptr || (buffer == nullptr && length > 0)) return LOOPNET_BAD_ARGUMENT;
  std::shared_ptr<Endpoint> self = findEndpoint(s, block->handle);
  if (self == nullptr) return LOOPNET_NO_SESSION;
  if (self->peerGone) return LOOPNET_SESSION_GONE;
  std::shared_ptr<Endpoint> peer = findEndpoint(s, self->peer);
  if (peer == nullptr) return LOOPNET_SESSION_GONE;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  peer->inbox.emplace_back(bytes, bytes + length);
  s.changed.notify_all();
  return 0;
}

uint16_t doReceive(State& s, std::unique_lock<std::mutex>& held, Command& command, void* buffer, uint16_t buflen,
                   uint32_t* received) {
  if (command.block == nullptr || (buffer == nullptr && buflen > 0)) return LOOPNET_BAD_ARGUMENT;
  std::shared_ptr<Endpoint> self = findEndpoint(s, command.block->handle);
  if (self == nullptr) return LOOPNET_NO_SESSION;
  s.changed.wait(held, [&] { return command.cancelled || !self->inbox.empty() || self->peerGone || self->closed; });
  if (command.cancelled) return LOOPNET_CANCELLED;
  if (self->inbox.empty()) return LOOPNET_SESSION_GONE;
  const std::vector<uint8_t>& message = self->inbox.front();
  if (received != nullptr) *received = static_cast<uint32_t>(message.size());
  if (message.size() > buflen) return LOOPNET_TOO_LONG;
  if (!message.empty()) std::memcpy(buffer, message.data(), message.size());
  self->inbox.pop_front();
  return 0;
}

uint16_t doHangup(State& s, TransportBlock* block) {
  if (block == nullptr) return LOOPNET_BAD_ARGUMENT;
  std::shared_ptr<Endpoint> self = findEndpoint(s, block->handle);
  if (self == nullptr) return LOOPNET_NO_SESSION;
  self->closed = true;
  self->inbox.clear();
  s.endpoints.erase(self->handle);
  if (std::shared_ptr<Endpoint> peer = findEndpoint(s, self->peer)) peer->peerGone = true;
  block->handle = 0;
  s.changed.notify_all();
  return 0;
}

uint16_t doCancel(State& s, const TransportBlock* target) {
  bool found = false;
  for (Command* c = s.running.next; c != &s.running; c = c->next) {
    if (c->block == target && target != nullptr && perCommand(c->entry) && !c->settled) {
      c->cancelled = true;
      found = true;
    }
  }
  if (!found) return LOOPNET_NOT_WAITING;
  s.changed.notify_all();
  return 0;
}

}  // namespace

// ---- 4. Entries --------------------------------------------------------------------------------

extern "C" {

uint16_t GCI_CALL loopnetEntryVersion(uint16_t* version) {
  LoopnetCall call{};
  call.entry = GCI_ENTRY_VERSION;
  call.argument = reinterpret_cast<uintptr_t>(version);
  return runEntry(call, nullptr, [&](State& s, auto&, Command&) -> uint16_t {
    if (version == nullptr) return LOOPNET_BAD_ARGUMENT;
    *version = s.script.version;
    return 0;
  });
}

uint16_t GCI_CALL loopnetEntryInitialise(uint16_t two, TransportInfo* info) {
  LoopnetCall call{};
  call.entry = GCI_ENTRY_INITIALISE;
  call.stype = two;
  call.argument = reinterpret_cast<uintptr_t>(info);
  if (info != nullptr) {
    copyText(call.libraryName, info->libraryName);
    copyText(call.programName, info->programName);
  }
  return runEntry(call, nullptr, [&](State&, auto&, Command&) -> uint16_t {
    return two == 2 && info != nullptr ? 0 : LOOPNET_BAD_ARGUMENT;
  });
}

uint16_t GCI_CALL loopnetEntryDone(void) {
  LoopnetCall call{};
  call.entry = GCI_ENTRY_DONE;
  return runEntry(call, nullptr, [&](State& s, auto&, Command&) -> uint16_t {
    closeNetwork(s);
    return 0;
  });
}

uint16_t GCI_CALL loopnetEntryCall(TransportBlock* block, uint16_t stype, GciName* name) {
  return runEntry(openArguments(GCI_ENTRY_CALL, block, stype, name), block,
                  [&](State& s, auto&, Command&) { return doCall(s, block, name); });
}

uint16_t GCI_CALL loopnetEntrySend(TransportBlock* block, void* buffer, uint16_t length) {
  LoopnetCall call = blockArguments(GCI_ENTRY_SEND, block);
  call.length = length;
  call.argument = reinterpret_cast<uintptr_t>(buffer);
  return runEntry(call, block, [&](State& s, auto&, Command&) { return doSend(s, block, buffer, length); });
}

uint16_t GCI_CALL loopnetEntryReceive(TransportBlock* block, void* buffer, uint16_t buflen, uint32_t* received) {
  LoopnetCall call = blockArguments(GCI_ENTRY_RECEIVE, block);
  call.length = buflen;
  call.argument = reinterpret_cast<uintptr_t>(buffer);
  call.received = reinterpret_cast<uintptr_t>(received);
  return runEntry(call, block, [&](State& s, auto& held, Command& command) {
    return doReceive(s, held, command, buffer, buflen, received);
  });
}

uint16_t GCI_CALL loopnetEntryHangup(TransportBlock* block) {
  return runEntry(blockArguments(GCI_ENTRY_HANGUP, block), block,
                  [&](State& s, auto&, Command&) { return doHangup(s, block); });
}

uint16_t GCI_CALL loopnetEntryCancel(TransportBlock* block) {
  // Logged with the block to cancel, but not itself a command of that block.
  return runEntry(blockArguments(GCI_ENTRY_CANCEL, block), nullptr,
                  [&](State& s, auto&, Command&) { return doCancel(s, block); });
}

uint16_t GCI_CALL loopnetEntryListen(TransportBlock* block, uint16_t stype, GciName* name) {
  return runEntry(openArguments(GCI_ENTRY_LISTEN, block, stype, name), block,
                  [&](State& s, auto& held, Command& command) { return doListen(s, held, command, name); });
}

uint16_t GCI_CALL loopnetEntryAddName(TransportBlock* block, uint16_t stype, GciName* name) {
  return runEntry(openArguments(GCI_ENTRY_ADD_NAME, block, stype, name), block,
                  [&](State& s, auto&, Command&) -> uint16_t {
                    if (!validName(name)) return LOOPNET_BAD_ARGUMENT;
                    return s.names.insert(nameText(name)).second ? 0 : LOOPNET_NAME_IN_USE;
                  });
}

uint16_t GCI_CALL loopnetEntryDeleteName(TransportBlock* block, uint16_t stype, GciName* name) {
  return runEntry(openArguments(GCI_ENTRY_DELETE_NAME, block, stype, name), block,
                  [&](State& s, auto&, Command&) -> uint16_t {
                    if (!validName(name)) return LOOPNET_BAD_ARGUMENT;
                    return s.names.erase(nameText(name)) != 0 ? 0 : LOOPNET_NAME_UNKNOWN;
                  });
}

uint16_t GCI_CALL loopnetEntryCapabilities(uint8_t* area) {
  LoopnetCall call{};
  call.entry = GCI_ENTRY_CAPABILITIES;
  call.argument = reinterpret_cast<uintptr_t>(area);
  return runEntry(call, nullptr, [&](State& s, auto&, Command&) -> uint16_t {
    if (area == nullptr) return LOOPNET_BAD_ARGUMENT;
    std::memcpy(area, s.script.capabilities, GCI_CAPABILITY_SIZE);
    return 0;
  });
}

uint16_t GCI_CALL loopnetEntryReserved(void) {
  LoopnetCall call{};
  call.entry = GCI_ENTRY_RESERVED;
  return runEntry(call, nullptr, [](State&, auto&, Command&) -> uint16_t { return 0; });
}

#if !defined(LOOPNET_NO_THREAD_SAFE_ENTRY)
GCI_TRANSPORT_EXPORT uint16_t GCI_CALL funcIsThreadSafe(void) {
  LoopnetCall call{};
  call.entry = LOOPNET_ENTRY_IS_THREAD_SAFE;
  return runEntry(call, nullptr, [](State& s, auto&, Command&) { return s.script.threadSafe; });
}
#endif

}  // extern "C"

GCI_TRANSPORT_ORDINAL(1, loopnetEntryVersion)
GCI_TRANSPORT_ORDINAL(2, loopnetEntryInitialise)
GCI_TRANSPORT_ORDINAL(3, loopnetEntryDone)
GCI_TRANSPORT_ORDINAL(4, loopnetEntryCall)
GCI_TRANSPORT_ORDINAL(5, loopnetEntrySend)
GCI_TRANSPORT_ORDINAL(6, loopnetEntryReceive)
GCI_TRANSPORT_ORDINAL(7, loopnetEntryHangup)
GCI_TRANSPORT_ORDINAL(8, loopnetEntryCancel)
GCI_TRANSPORT_ORDINAL(9, loopnetEntryListen)
GCI_TRANSPORT_ORDINAL(10, loopnetEntryAddName)
GCI_TRANSPORT_ORDINAL(11, loopnetEntryDeleteName)
GCI_TRANSPORT_ORDINAL(12, loopnetEntryCapabilities)
#if !defined(LOOPNET_NO_RESERVED_ENTRY)
GCI_TRANSPORT_ORDINAL(13, loopnetEntryReserved)
#endif

// ---- 5. Control --------------------------------------------------------------------------------

namespace {

// Runs read under the lock and gives its result.
template <typename Read>
auto locked(Read read) {
  State& s = state();
  std::lock_guard held(s.lock);
  return read(s);
}

template <typename Change>
int changeEntry(uint32_t entry, Change change) {
  if (!validEntry(entry)) return 0;
  State& s = state();
  std::lock_guard held(s.lock);
  change(s.script, entry);
  s.changed.notify_all();
  return 1;
}

void clearCounters(State& s) {
  std::fill(std::begin(s.calls), std::end(s.calls), 0u);
  s.insideMax = s.inside[0];
  s.log.clear();
  s.log.shrink_to_fit();
  ++s.logGeneration;
}

// At unload the state's own blocks are given back, when no command is inside an entry; the
// state itself stays, empty. Only tried: at a process exit the lock may be held by a thread that
// is gone.
struct ReleaseAtUnload {
  ~ReleaseAtUnload() {
    State& s = state();
    std::unique_lock held(s.lock, std::try_to_lock);
    if (!held.owns_lock() || s.inside[0] != 0) return;
    closeNetwork(s);
    clearCounters(s);
  }
} releaseAtUnload;

}  // namespace

extern "C" {

LOOPNET_API void loopnetReset(void) {
  State& s = state();
  std::lock_guard held(s.lock);
  s.script = Script();
  clearCounters(s);
  closeNetwork(s);
  s.lastHandle = 0;
}

LOOPNET_API void loopnetResetCounters(void) {
  State& s = state();
  std::lock_guard held(s.lock);
  clearCounters(s);
}

LOOPNET_API int loopnetSetResult(uint32_t entry, int32_t status) {
  return changeEntry(entry, [&](Script& script, uint32_t e) { script.result[e] = status; });
}

LOOPNET_API void loopnetSetVersion(uint16_t version) {
  changeEntry(GCI_ENTRY_VERSION, [&](Script& script, uint32_t) { script.version = version; });
}

LOOPNET_API void loopnetSetCapabilities(const uint8_t* bytes) {
  if (bytes == nullptr) return;
  changeEntry(GCI_ENTRY_CAPABILITIES,
              [&](Script& script, uint32_t) { std::memcpy(script.capabilities, bytes, GCI_CAPABILITY_SIZE); });
}

LOOPNET_API void loopnetSetThreadSafe(uint16_t answer) {
  changeEntry(LOOPNET_ENTRY_IS_THREAD_SAFE, [&](Script& script, uint32_t) { script.threadSafe = answer; });
}

LOOPNET_API int loopnetSetProgress(uint32_t entry, uint32_t mode) {
  if (mode > LOOPNET_PROGRESS_AFTER_GATE) return 0;
  return changeEntry(entry, [&](Script& script, uint32_t e) { script.progress[e] = mode; });
}

LOOPNET_API int loopnetSetGate(uint32_t entry, int closed) {
  return changeEntry(entry, [&](Script& script, uint32_t e) { script.gateClosed[e] = closed != 0; });
}

LOOPNET_API int loopnetSetDelay(uint32_t entry, uint32_t milliseconds) {
  return changeEntry(entry, [&](Script& script, uint32_t e) { script.delayMs[e] = milliseconds; });
}

LOOPNET_API uint32_t loopnetInside(uint32_t entry) {
  return entry <= LOOPNET_ENTRIES ? locked([&](State& s) { return s.inside[entry]; }) : 0;
}

LOOPNET_API uint32_t loopnetInsideMax(void) {
  return locked([](State& s) { return s.insideMax; });
}

LOOPNET_API int loopnetWaitInside(uint32_t entry, uint32_t count, uint32_t timeoutMs) {
  if (entry > LOOPNET_ENTRIES) return 0;
  State& s = state();
  std::unique_lock held(s.lock);
  auto reached = [&] { return s.inside[entry] >= count; };
  return s.changed.wait_for(held, std::chrono::milliseconds(timeoutMs), reached) ? 1 : 0;
}

LOOPNET_API uint32_t loopnetCalls(uint32_t entry) {
  return validEntry(entry) ? locked([&](State& s) { return s.calls[entry]; }) : 0;
}

LOOPNET_API uint32_t loopnetOpenHandles(void) {
  return locked([](State& s) { return static_cast<uint32_t>(s.endpoints.size()); });
}

LOOPNET_API uint32_t loopnetLogCount(void) {
  return locked([](State& s) { return static_cast<uint32_t>(s.log.size()); });
}

LOOPNET_API int loopnetLogRead(uint32_t index, LoopnetCall* call) {
  return locked([&](State& s) {
    if (call == nullptr || index >= s.log.size()) return 0;
    *call = s.log[index];
    return 1;
  });
}

LOOPNET_API void loopnetSetLogging(int on) {
  locked([&](State& s) { s.script.logging = on != 0; });
}

}  // extern "C"
