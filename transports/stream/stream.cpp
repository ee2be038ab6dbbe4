// SPDX-License-Identifier: MIT
// The stream core (see stream.h): framing, lanes, waiting and cancel, the session table.
//
// Map:
//   1. state      one lock guards the tables of sessions, listeners and waiting commands
//   2. waiting    a command's registration, its wake, and the reason it was woken
//   3. sessions   the connection record, its two lanes, ending a session
//   4. commands   call, listen, names, send, receive, hangup, cancel, done
#include "stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "resident.h"

namespace stream {
namespace {

constexpr uint32_t kMaxMessage = 65535;
constexpr size_t kPrefix = 4;          // the length in front of every message, network byte order
constexpr size_t kReadAhead = 8192;    // per session: a prefix and a small body in one read
// After a message that a read-ahead could not hold, the next prefix is read alone: the body then
// goes straight into the caller's buffer. Shorter ones come with their prefix in one read.
constexpr uint32_t kLargeMessage = kReadAhead - kPrefix + 1;
constexpr uint32_t kDefaultConnectTimeoutMs = 10000;  // until initialise gives the transport's
constexpr size_t kSpareWakes = 64;     // wakes kept for reuse; more are closed
constexpr int kTimedRounds = 10;       // timed receives before a receive waits in Backend::wait
constexpr auto kShutdownBound = std::chrono::seconds(10);

// ---- 1. State ----------------------------------------------------------------------------------

// What a waiting command waits on; ending it wakes its waiters with the reason.
struct Target {
  std::atomic<uint16_t> ended{0};  // written under the state lock: 0, or the status its commands end with
  // A session's receive makes its timed reads without registering: the block of the command
  // reading (the receive lane's holder), and the block a cancel found there.
  mutable std::atomic<TransportBlock*> reading{nullptr};
  mutable std::atomic<TransportBlock*> cancelled{nullptr};
};

// Commands that take turns: the two directions of a session, the listens on one listener. The
// holder alone waits on the network, so a connection or message wakes one command, not every one
// in line. A free lane is taken and given back without its lock; commands in line wait on freed,
// under the lock, and a holder that sees one in line wakes it.
struct Lane {
  std::mutex lock;
  std::condition_variable freed;
  std::atomic<bool> busy{false};
  std::atomic<int> inLine{0};  // commands waiting on freed (changed under lock)
};

struct Waiter {
  TransportBlock* block = nullptr;
  const Target* target = nullptr;  // null: waits on nothing that can end (a call)
  Wake wake = kNoWake;
  std::atomic<uint16_t> reason{0};  // set once, under the state lock: the status the command ends with
  Lane* lane = nullptr;  // the lane it waits its turn on, if any (guarded by the state lock)
  Waiter* previous = this;
  Waiter* next = this;
};

struct Connection;
struct Listener;

// Entries running now are counted in slots on lines of their own, chosen by the thread's stack,
// so that threads entering at once seldom write the same line; done waits for their sum.
constexpr int kInsideSlotBits = 6;
struct alignas(64) InsideSlot {
  std::atomic<int> count{0};
};

// The sessions by handle. A handle names its slot: the low kSlotBits bits are the slot's number,
// the bits above them count the slot's uses, so the handle of an ended session does not name the
// next one in that slot. Each slot has a line and a lock of its own: a lookup writes nothing but
// its own session's slot, whatever other threads do with other sessions. Slots come in blocks
// made as sessions need them; a block's pointer is written once, so the table of blocks is only
// read on the command path. Slots are changed under the state lock as well (lock order: the
// state lock, then a slot's).
constexpr uint32_t kSlotBits = 20;  // at most 1,048,576 sessions at once
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kUseLimit = (1u << (32 - kSlotBits)) - 1;
constexpr uint32_t kBlockSlots = 1024;
constexpr uint32_t kBlocks = (1u << kSlotBits) / kBlockSlots;
struct alignas(64) SessionSlot {
  std::mutex lock;
  uint32_t handle = 0;  // of the session in it; 0 while free (no handle is 0)
  uint32_t uses = 0;    // the count in the last handle given out for it
  std::shared_ptr<Connection> session;
};
struct SessionBlock {
  SessionSlot slots[kBlockSlots];
};

struct State {
  std::mutex turns;  // initialise and done take turns (lock order: turns, then lock)
  std::mutex lock;  // guards every field below but inside
  std::condition_variable waiterLeft;  // a woken waiter left the list
  std::atomic<SessionBlock*> blocks[kBlocks] = {};
  uint32_t slotsMade = 0;          // slots [0, slotsMade) exist
  std::vector<uint32_t> freeSlots; // of those, the ones free; its capacity is slotsMade
  uint32_t firstUse = 1;           // the count a new slot starts from: changed by each done
  std::vector<std::shared_ptr<Listener>> listeners;
  Waiter waiters;  // head of the circular list of registered commands
  std::vector<Wake> spareWakes;
  int started = 0;  // initialise calls not yet matched by done
  bool shuttingDown = false;
  uint32_t connectTimeoutMs = kDefaultConnectTimeoutMs;
  std::atomic<uint32_t> spinUs{0};  // read without the lock by every receive
  InsideSlot inside[1 << kInsideSlotBits];
  Backend* backend = nullptr;  // set once, by the module's Core, before any entry runs
  const Statuses* statuses = nullptr;
};

// In the module's own storage and never destroyed (resident.h).
State& state() {
  static constinit stream::Resident<State> resident;
  return resident.get();
}

Backend& io() { return *state().backend; }
const Statuses& st() { return *state().statuses; }

// The slot a handle names, if it was made.
SessionSlot* slotOf(State& s, uint32_t handle) {
  uint32_t index = handle & kSlotMask;
  SessionBlock* block = s.blocks[index / kBlockSlots].load(std::memory_order_acquire);
  return block != nullptr ? &block->slots[index % kBlockSlots] : nullptr;
}

int insideCount(const State& s) {
  int sum = 0;
  for (const InsideSlot& slot : s.inside) sum += slot.count.load();
  return sum;
}

InsideSlot& slotOf(const void* onStack) {
  auto page = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(onStack) >> 12);
  return state().inside[(page * 0x9E3779B1u) >> (32 - kInsideSlotBits)];
}

bool isGone(uint16_t status) {
  return status == GCI_SESSION_GONE_A || status == GCI_SESSION_GONE_B || status == GCI_SESSION_GONE_C;
}

// Under the state lock. The first reason given wins; the wake is signalled only for it. A command
// waiting its turn on a lane is told after the reasons are given (tellLane).
void wakeWaiter(Waiter* waiter, uint16_t reason) {
  uint16_t none = 0;
  if (waiter->reason.compare_exchange_strong(none, reason)) io().wakeSignal(waiter->wake);
}

// Under the state lock, once the reasons are given: the commands waiting on the lane look again.
// Under the lane's lock, so that a command between its look at its reason and its wait cannot
// miss it. Given the reasons first, a line of commands woken together wakes once, not once each.
void tellLane(const Waiter* waiter) {
  if (Lane* lane = waiter->lane) {
    std::lock_guard<std::mutex> hold(lane->lock);
    lane->freed.notify_all();
  }
}

// Under the state lock: wakes every waiter on the target.
void wakeWaitersOn(State& s, const Target* target, uint16_t reason) {
  for (Waiter* w = s.waiters.next; w != &s.waiters; w = w->next)
    if (w->target == target) wakeWaiter(w, reason);
  for (Waiter* w = s.waiters.next; w != &s.waiters; w = w->next)
    if (w->target == target) tellLane(w);
}

bool anyWaiterOn(State& s, const Target* target) {
  for (Waiter* w = s.waiters.next; w != &s.waiters; w = w->next)
    if (w->target == target) return true;
  return false;
}

// The status for a failure of the system that is no partner's doing.
uint16_t ioStatus(IoError error) {
  switch (error) {
    case IoError::NoMemory: return st().noMemory;
    case IoError::TooManyFiles: return st().tooManyFiles;
    default: return st().systemError;
  }
}

// ---- 2. Waiting --------------------------------------------------------------------------------

// A command that may wait on the network. It registers on its first wait (a call or listen at
// once) and stays registered until the entry returns, so the cancel entry finds it from the
// moment its progress word is set. A receive's timed reads are the exception: they only mark the
// session as read by the command (the cancel entry looks there too), so a receive answered soon
// takes the state lock neither to register nor to leave.
class WaitScope {
 public:
  WaitScope(TransportBlock* block, const Target* target) {
    waiter_.block = block;
    waiter_.target = target;
  }
  ~WaitScope() { leave(); }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  // Registers the command and sets its progress word: 0, or the status to end with. It waits with
  // its own wake if it was given one, else with a spare one or one made for it.
  uint16_t enter() {
    if (registered_) return 0;
    State& s = state();
    Wake wake = kNoWake;
    {
      std::lock_guard<std::mutex> hold(s.lock);
      if (s.shuttingDown) return st().shutDown;
      if (own_ != kNoWake) {
        link(s, own_);
      } else if (!s.spareWakes.empty()) {
        wake = s.spareWakes.back();
        s.spareWakes.pop_back();
        link(s, wake);
      }
    }
    if (!registered_) {
      if (IoError error = io().wakeCreate(&wake); error != IoError::None) return ioStatus(error);
      std::lock_guard<std::mutex> hold(s.lock);
      if (s.shuttingDown) {
        io().wakeClose(wake);
        return st().shutDown;
      }
      link(s, wake);
    }
    __atomic_store_n(&waiter_.block->progress, 1u, __ATOMIC_SEQ_CST);
    return 0;
  }

  // Waits until a socket is ready (0), the command is woken (the reason), or timeoutMs pass
  // (0 with *timedOut set).
  uint16_t wait(const Channel* sockets, int count, WaitFor purpose, int32_t timeoutMs = -1,
                bool* timedOut = nullptr) {
    if (uint16_t status = enter()) return status;
    for (;;) {
      if (uint16_t why = reason()) return why;
      switch (io().wait(sockets, count, purpose, waiter_.wake, timeoutMs)) {
        case WaitResult::Ready: return 0;
        case WaitResult::TimedOut:
          if (timedOut != nullptr) *timedOut = true;
          return 0;
        case WaitResult::Failed: return st().systemError;
        case WaitResult::Woken:
          if (uint16_t why = reason()) return why;
          io().wakeDrain(waiter_.wake);  // a signal without a reason is never sent; be safe all the same
          break;
      }
    }
  }

  // Waits for bytes on a session socket and reads up to length of them: 0 with *error and *got
  // as the read gave them (never WouldBlock), or the reason the command was woken. The first
  // rounds wait in the timed receive, looking at the reason between them: a partner that answers
  // soon wakes the command straight from the read. After them it waits in sockWait, which a wake
  // ends at once, so a command that waits long costs nothing while it waits.
  uint16_t receive(Channel socket, void* buffer, size_t length, size_t* got, IoError* error) {
    if (uint32_t spinUs = state().spinUs.load(std::memory_order_relaxed)) {
      // A partner that answers within the budget is met by a read on a running thread, without
      // the wake-up of a sleeping one; the price is a CPU busy for the whole budget otherwise.
      markReading();
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spinUs);
      do {
        if (uint16_t why = reason()) return why;
        *error = io().receive(socket, buffer, length, got);
        if (*error != IoError::WouldBlock) {
          if (*error == IoError::None && *got > 0) return 0;
          if (uint16_t why = reason()) return why;
          return 0;
        }
        // A partner woken onto this CPU (the system tends to put it beside the thread that woke
        // it) runs now instead of after the budget.
        std::this_thread::yield();
      } while (std::chrono::steady_clock::now() < until);
    }
    if (io().timedReceive) markReading();
    for (int round = 0; io().timedReceive && round < kTimedRounds; ++round) {
      if (uint16_t why = reason()) return why;
      *error = io().receiveTimed(socket, buffer, length, got);
      if (*error == IoError::WouldBlock) continue;
      // Bytes read are the command's; an end or a failure met after it was woken (done shuts
      // every session) is the wake's, as when a wait sees both at once.
      if (*error == IoError::None && *got > 0) return 0;
      if (uint16_t why = reason()) return why;
      return 0;
    }
    for (;;) {
      if (uint16_t why = wait(&socket, 1, WaitFor::Read)) return why;
      *error = io().receive(socket, buffer, length, got);
      if (*error != IoError::WouldBlock) return 0;
    }
  }

  // Why the command is to stop: the reason given to it, or while it reads unregistered, a cancel
  // found there or the end of the session.
  uint16_t reason() const {
    if (uint16_t why = waiter_.reason.load()) return why;
    if (reading_) {
      if (waiter_.target->cancelled.load() == waiter_.block) return st().cancelled;
      return waiter_.target->ended.load();
    }
    return 0;
  }

  // The session's own wake, for the holder of its receive lane that has not registered yet: a
  // receive that waits long then needs no descriptor of its own. Only the lane's holder waits
  // on it, so a wake meant for one command never reaches another.
  void useOwnWake(Wake wake) {
    if (!registered_) own_ = wake;
  }

  // The command waits its turn on the lane: waking it must reach it there too.
  void waitsOn(Lane* lane) {
    std::lock_guard<std::mutex> hold(state().lock);
    waiter_.lane = lane;
  }

 private:
  // Under the state lock.
  void link(State& s, Wake wake) {
    waiter_.wake = wake;
    waiter_.next = &s.waiters;
    waiter_.previous = s.waiters.previous;
    s.waiters.previous->next = &waiter_;
    s.waiters.previous = &waiter_;
    registered_ = true;
    // Ended before this command registered: it must not wait on it.
    if (waiter_.target != nullptr) {
      if (uint16_t ended = waiter_.target->ended.load()) wakeWaiter(&waiter_, ended);
    }
  }

  // The session is read by this command from here until it leaves, registered or not. Its
  // progress word is set once the mark can be seen.
  void markReading() {
    if (reading_ || waiter_.target == nullptr) return;
    waiter_.target->cancelled.store(nullptr);
    waiter_.target->reading.store(waiter_.block);
    reading_ = true;
    __atomic_store_n(&waiter_.block->progress, 1u, __ATOMIC_SEQ_CST);
  }

  void leave() {
    if (reading_) {
      waiter_.target->reading.store(nullptr);
      reading_ = false;
    }
    if (!registered_) return;
    State& s = state();
    Wake closeIt = kNoWake;
    bool woken;
    {
      std::lock_guard<std::mutex> hold(s.lock);
      waiter_.previous->next = waiter_.next;
      waiter_.next->previous = waiter_.previous;
      woken = reason() != 0;
      // Signals are sent under the lock to registered waiters only: nothing more can arrive.
      if (woken) io().wakeDrain(waiter_.wake);
      if (waiter_.wake == own_) {
        // the session's: it stays with the session
      } else if (!s.shuttingDown && s.spareWakes.size() < kSpareWakes) {
        try {
          s.spareWakes.push_back(waiter_.wake);
        } catch (...) {
          closeIt = waiter_.wake;
        }
      } else {
        closeIt = waiter_.wake;
      }
    }
    if (woken) s.waiterLeft.notify_all();
    io().wakeClose(closeIt);
    registered_ = false;
  }

  Waiter waiter_;
  Wake own_ = kNoWake;
  bool registered_ = false;
  bool reading_ = false;
};

// ---- 3. Sessions -------------------------------------------------------------------------------

struct Connection : Target {
  Connection(Channel session, Wake receiveWake) : socket(session), wake(receiveWake) {}
  ~Connection() {
    // Unread bytes at the close would make the system reset the connection; reading what has
    // arrived lets the partner see a clean end after the messages it was sent.
    unsigned char sink[4096];
    for (int i = 0; i < 64; ++i) {
      size_t got = 0;
      if (io().receive(socket, sink, sizeof sink, &got) != IoError::None || got == 0) break;
    }
    io().close(socket);
    io().wakeClose(wake);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Channel socket;
  const Wake wake;      // made with the session: the receive lane's holder waits with it
  uint32_t handle = 0;  // set once, under the state lock, before the session is published
  Lane sendLane;
  Lane receiveLane;
  // The receive side, used only by the holder of receiveLane:
  size_t start = 0;           // read-ahead bytes not yet taken: buffer[start, end)
  size_t end = 0;
  bool haveLength = false;    // the prefix of the next message is taken: its length is length
  uint32_t length = 0;
  bool expectWait = false;    // the last read found nothing: wait before the next read
  uint32_t lastLength = 0;    // of the last message received
  unsigned char buffer[kReadAhead];
};

struct Listener : Target {
  ~Listener() { closeSockets(); }
  void closeSockets() {
    for (int i = 0; i < count; ++i) io().close(sockets[i]);
    count = 0;
  }
  char text[GCI_NAME_MAX] = {};
  int textLength = 0;
  Channel sockets[kMaxAddresses] = {};
  int count = 0;  // fixed once published; 0 after delete name closed them
  Lane accepting;  // the listens on it take turns
};

// Takes the lane for the command, waiting (cancellably) while another command holds it; a null
// lane is none to take. Lock order: the state lock before a lane's.
class LaneHold {
 public:
  LaneHold(Lane* lane, WaitScope& scope, uint16_t* status) {
    if (lane != nullptr) takeInTurn(*lane, scope, status);
  }
  ~LaneHold() {
    if (lane_ == nullptr) return;
    lane_->busy.store(false);
    if (lane_->inLine.load() > 0) {
      std::lock_guard<std::mutex> hold(lane_->lock);
      lane_->freed.notify_one();
    }
  }
  LaneHold(const LaneHold&) = delete;
  LaneHold& operator=(const LaneHold&) = delete;

 private:
  void takeInTurn(Lane& lane, WaitScope& scope, uint16_t* status) {
    if (take(lane)) {
      lane_ = &lane;
      return;
    }
    if ((*status = scope.enter()) != 0) return;
    scope.waitsOn(&lane);
    std::unique_lock<std::mutex> hold(lane.lock);
    // In line before the next look: a holder that gives the lane back after that look sees the
    // count and wakes this command (both sequentially consistent).
    lane.inLine.fetch_add(1);
    bool took = false;
    lane.freed.wait(hold, [&] { return scope.reason() != 0 || (took = take(lane)); });
    lane.inLine.fetch_sub(1);
    if (!took) {
      *status = scope.reason();
      // A turn handed to this command passes on to the next in line.
      if (!lane.busy.load() && lane.inLine.load() > 0) lane.freed.notify_one();
      return;
    }
    lane_ = &lane;
  }
  static bool take(Lane& lane) {
    bool free = false;
    return lane.busy.compare_exchange_strong(free, true);
  }
  Lane* lane_ = nullptr;
};

// Ends the session: out of the table, its waiting commands woken with the status, the partner
// told at once. The socket closes when the last command lets go of the record.
void endSession(const std::shared_ptr<Connection>& session, uint16_t status) {
  State& s = state();
  std::shared_ptr<Connection> removed;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    uint16_t none = 0;
    session->ended.compare_exchange_strong(none, status);
    if (SessionSlot* slot = slotOf(s, session->handle)) {
      std::lock_guard<std::mutex> holdSlot(slot->lock);
      if (slot->handle == session->handle && slot->session == session) {
        removed = std::move(slot->session);
        slot->handle = 0;
        s.freeSlots.push_back(session->handle & kSlotMask);  // within its capacity: never allocates
      }
    }
    wakeWaitersOn(s, session.get(), session->ended.load());
  }
  io().shutdownWrite(session->socket);
}

std::shared_ptr<Connection> findSession(uint32_t handle) {
  if (handle == 0) return nullptr;
  SessionSlot* slot = slotOf(state(), handle);
  if (slot == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(slot->lock);
  return slot->handle == handle ? slot->session : nullptr;
}

// Publishes a connected socket as a session, with its wake; the socket is closed on failure (a
// process at its descriptor limit learns it here, not from a receive later).
uint16_t addSession(Channel socket, uint32_t* handle) {
  Wake wake = kNoWake;
  if (IoError error = io().wakeCreate(&wake); error != IoError::None) {
    io().close(socket);
    return ioStatus(error);
  }
  std::shared_ptr<Connection> session;
  try {
    session = std::make_shared<Connection>(socket, wake);
  } catch (...) {
    io().close(socket);
    io().wakeClose(wake);
    return st().noMemory;
  }
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.shuttingDown) return st().shutDown;  // closed as session goes
  if (s.freeSlots.empty()) {
    if (s.slotsMade > kSlotMask) return st().tooManyFiles;
    if (s.slotsMade % kBlockSlots == 0) {
      auto* block = new (std::nothrow) SessionBlock;
      if (block == nullptr) return st().noMemory;
      try {
        s.freeSlots.reserve(s.slotsMade + kBlockSlots);
      } catch (...) {
        delete block;
        return st().noMemory;
      }
      s.blocks[s.slotsMade / kBlockSlots].store(block, std::memory_order_release);
    }
    SessionSlot* slot = slotOf(s, s.slotsMade);
    slot->uses = s.firstUse - 1;
    s.freeSlots.push_back(s.slotsMade++);
  }
  const uint32_t index = s.freeSlots.back();
  s.freeSlots.pop_back();
  SessionSlot* slot = slotOf(s, index);
  std::lock_guard<std::mutex> holdSlot(slot->lock);
  slot->uses = slot->uses % kUseLimit + 1;  // 1 to kUseLimit: no handle is 0
  session->handle = (slot->uses << kSlotBits) | index;
  slot->handle = session->handle;
  slot->session = session;
  *handle = slot->handle;
  return 0;
}

// The session-gone status for a failed socket operation on an open session.
uint16_t goneStatus(IoError error) {
  return error == IoError::Reset ? GCI_SESSION_GONE_C : GCI_SESSION_GONE_A;
}

// A send or receive woken while it waited (or refused a wait): the status it ends with. A
// session-gone reason or done has ended the session already; any other reason after part of a
// message went through ends it here, since its stream is out of step.
uint16_t interrupted(TransportBlock* block, const std::shared_ptr<Connection>& session, uint16_t reason,
                     bool partial) {
  if (isGone(reason) || reason == st().shutDown) {
    block->handle = 0;
  } else if (partial) {
    endSession(session, GCI_SESSION_GONE_A);
    block->handle = 0;
  }
  return reason;
}

// ---- 4. Commands -------------------------------------------------------------------------------

bool sameText(const Listener& listener, const GciName& name) {
  return listener.textLength == name.length &&
         std::memcmp(listener.text, name.text, static_cast<size_t>(name.length)) == 0;
}

// Under the state lock.
std::shared_ptr<Listener> findListener(State& s, const GciName& name) {
  for (const auto& listener : s.listeners)
    if (sameText(*listener, name)) return listener;
  return nullptr;
}

// The backend's setup of a new connection, its waits made through the command's registration;
// the channel is closed when it fails.
uint16_t setUp(WaitScope& scope, TransportBlock* block, Channel socket, bool caller, const GciName& name) {
  struct Waits final : Backend::SetupWaits {
    Waits(WaitScope& scope, TransportBlock* block) : scope(scope), command(block) {}
    uint16_t wait(Channel channel, WaitFor purpose, int32_t timeoutMs, bool* timedOut) override {
      return scope.wait(&channel, 1, purpose, timeoutMs, timedOut);
    }
    TransportBlock* block() const override { return command; }
    WaitScope& scope;
    TransportBlock* command;
  } waits(scope, block);
  uint16_t status = io().setUp(socket, caller, name, waits);
  if (status != 0) io().close(socket);
  return status;
}

uint16_t callName(TransportBlock* block, const GciName& name) {
  if (uint16_t status = io().checkName(name)) return status;
  WaitScope scope(block, nullptr);
  if (uint16_t status = scope.enter()) return status;
  uint32_t timeoutMs;
  {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    timeoutMs = s.connectTimeoutMs;
  }
  // The connect time-out bounds the whole call, the name's lookup included; a cancel reaches
  // the command while it waits for the lookup too.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Address addresses[kMaxAddresses];
  int count = 0;
  Patience patience{static_cast<int32_t>(timeoutMs),
                    [](void* waiting) { return static_cast<WaitScope*>(waiting)->reason() != 0; }, &scope};
  if (uint16_t status = io().resolve(name, false, addresses, &count, &patience))
    return status == Backend::kStopped ? scope.reason() : status;
  uint16_t result = 0;
  for (int i = 0; i < count; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return st().timedOut;
    Channel socket = kNoChannel;
    IoError error = io().connectStart(addresses[i], &socket);
    if (error == IoError::WouldBlock) {
      bool timedOut = false;
      uint16_t why = scope.wait(&socket, 1, WaitFor::Connect, static_cast<int32_t>(left.count()), &timedOut);
      if (why != 0 || timedOut) {
        io().close(socket);
        return why != 0 ? why : st().timedOut;
      }
      error = io().connectResult(socket);
    }
    if (error == IoError::None) {
      if (uint16_t status = setUp(scope, block, socket, true, name)) return status;
      return addSession(socket, &block->handle);
    }
    io().close(socket);
    switch (error) {
      case IoError::Refused: result = st().refused; break;
      case IoError::TimedOut: result = st().timedOut; break;
      case IoError::Unreachable: result = st().unreachable; break;
      case IoError::NoMemory: result = st().noMemory; break;
      case IoError::TooManyFiles: result = st().tooManyFiles; break;
      case IoError::NotValidHere: result = st().notValidHere; break;
      case IoError::FamilyNotSupported:
      case IoError::AddressNotAvailable:
        // An address this computer cannot use (IPv6 without IPv6): what the others said counts.
        if (result == 0) result = st().unreachable;
        break;
      default: result = st().systemError; break;
    }
  }
  return result;
}

uint16_t listenName(TransportBlock* block, const GciName& name, void* admitContext) {
  if (uint16_t status = io().checkName(name)) return status;
  std::shared_ptr<Listener> listener;
  {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    listener = findListener(s, name);
  }
  if (!listener) return st().nameUnknown;
  WaitScope scope(block, listener.get());
  if (uint16_t status = scope.enter()) return status;
  // Registered: delete name leaves the sockets open until this command has left.
  Channel socket = kNoChannel;
  auto acceptInTurn = [&]() -> uint16_t {
    uint16_t status = 0;
    LaneHold turn(&listener->accepting, scope, &status);
    if (status != 0) return status;
    for (;;) {
      if (uint16_t why = scope.reason()) return why;
      for (int i = 0; i < listener->count; ++i) {
        IoError error = io().accept(listener->sockets[i], &socket);
        if (error == IoError::None) {
          if (io().admit(socket, admitContext) == 0) return 0;
          io().close(socket);  // refused: never a session
          socket = kNoChannel;
          continue;
        }
        // WouldBlock: another listen took it. Reset: the partner gave up before it was accepted.
        if (error == IoError::WouldBlock || error == IoError::Reset) continue;
        return ioStatus(error);
      }
      if (uint16_t why = scope.wait(listener->sockets, listener->count, WaitFor::Read)) return why;
    }
  };
  if (uint16_t status = acceptInTurn()) return status;
  // The turn is given back: the next listen takes the next connection while this one sets up.
  if (uint16_t status = setUp(scope, block, socket, false, name)) return status;
  return addSession(socket, &block->handle);
}

uint16_t addName(const GciName& name) {
  if (uint16_t status = io().checkName(name)) return status;
  State& s = state();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.shuttingDown) return st().shutDown;
    if (findListener(s, name)) return st().nameInUse;
  }
  Address addresses[kMaxAddresses];
  int count = 0;
  if (uint16_t status = io().resolve(name, true, addresses, &count, nullptr)) return status;
  std::shared_ptr<Listener> listener;
  try {
    listener = std::make_shared<Listener>();
  } catch (...) {
    return st().noMemory;
  }
  std::memcpy(listener->text, name.text, static_cast<size_t>(name.length));
  listener->textLength = name.length;
  // Every address or none; only an address family or address the system lacks is passed over
  // (":port" on a computer without IPv6).
  IoError passedOver = IoError::None;
  for (int i = 0; i < count; ++i) {
    Channel socket = kNoChannel;
    IoError error = io().listen(addresses[i], &socket);
    if (error == IoError::None) {
      listener->sockets[listener->count++] = socket;
    } else if (error == IoError::FamilyNotSupported || error == IoError::AddressNotAvailable) {
      passedOver = error;
    } else {
      passedOver = error;
      listener->closeSockets();
      break;
    }
  }
  if (listener->count == 0) {
    switch (passedOver) {
      case IoError::AddressInUse: return st().addressInUse;
      case IoError::NoMemory: return st().noMemory;
      case IoError::TooManyFiles: return st().tooManyFiles;
      case IoError::NotStarted: return st().systemError;
      default: return st().bindFailed;
    }
  }
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.shuttingDown) return st().shutDown;
  if (findListener(s, name)) return st().nameInUse;  // added meanwhile by another thread
  try {
    s.listeners.push_back(listener);
  } catch (...) {
    return st().noMemory;
  }
  return 0;
}

uint16_t deleteName(const GciName& name) {
  if (uint16_t status = io().checkName(name)) return status;
  State& s = state();
  std::shared_ptr<Listener> listener;
  std::unique_lock<std::mutex> hold(s.lock);
  auto found = std::find_if(s.listeners.begin(), s.listeners.end(),
                            [&](const std::shared_ptr<Listener>& l) { return sameText(*l, name); });
  if (found == s.listeners.end()) return st().nameUnknown;
  listener = std::move(*found);
  s.listeners.erase(found);
  listener->ended.store(st().nameDeleted);
  wakeWaitersOn(s, listener.get(), st().nameDeleted);
  // The sockets close once no listen uses them, so a name added again right after gets the port.
  auto bound = std::chrono::steady_clock::now() + kShutdownBound;
  while (anyWaiterOn(s, listener.get()) && std::chrono::steady_clock::now() < bound)
    s.waiterLeft.wait_for(hold, std::chrono::milliseconds(100));
  if (!anyWaiterOn(s, listener.get())) listener->closeSockets();
  return 0;
}

// A send's or receive's turn on its direction of the block's session: the session, the
// command's registration and the lane, held until the command returns. status: 0, or what the
// command ends with (no session, woken in line, the session ended).
struct Turn {
  Turn(TransportBlock* block, Lane Connection::*direction)
      : session(findSession(block->handle)),
        scope(block, session.get()),
        status(session ? 0 : GCI_SESSION_GONE_A),
        lane(session ? &(session.get()->*direction) : nullptr, scope, &status) {
    if (!session) {
      block->handle = 0;
    } else if (status != 0) {
      status = interrupted(block, session, status, false);
    } else if (uint16_t ended = session->ended.load()) {
      status = interrupted(block, session, ended, false);
    } else if (direction == &Connection::receiveLane) {
      scope.useOwnWake(session->wake);
    }
  }

  std::shared_ptr<Connection> session;
  WaitScope scope;
  uint16_t status;
  LaneHold lane;
};

uint16_t sendMessage(TransportBlock* block, const unsigned char* data, uint16_t length) {
  Turn turn(block, &Connection::sendLane);
  if (turn.status != 0) return turn.status;
  const std::shared_ptr<Connection>& session = turn.session;
  WaitScope& scope = turn.scope;
  const unsigned char prefix[kPrefix] = {0, 0, static_cast<unsigned char>(length >> 8),
                                         static_cast<unsigned char>(length & 0xff)};
  const size_t total = kPrefix + length;
  size_t sent = 0;
  while (sent < total) {
    size_t took = 0;
    IoError error = sent < kPrefix
                          ? io().send(session->socket, prefix + sent, kPrefix - sent, data, length, &took)
                          : io().send(session->socket, data + (sent - kPrefix), total - sent, nullptr, 0, &took);
    if (error == IoError::None && took > 0) {
      sent += took;
    } else if (error == IoError::None || error == IoError::WouldBlock) {
      if (uint16_t why = scope.wait(&session->socket, 1, WaitFor::Write))
        return interrupted(block, session, why, sent > 0);
    } else {
      uint16_t gone = goneStatus(error);
      endSession(session, gone);
      block->handle = 0;
      return gone;
    }
  }
  return 0;
}

// Reads what the system holds into the read-ahead buffer, waiting when it holds nothing. 0 when
// bytes came; kEndOfStream at the partner's end; else the status to end with (a session-gone
// status: the session is ended already).
constexpr uint16_t kEndOfStream = 1;

uint16_t readAhead(const std::shared_ptr<Connection>& session, WaitScope& scope) {
  Connection& c = *session;
  if (c.start > 0) {
    std::memmove(c.buffer, c.buffer + c.start, c.end - c.start);
    c.end -= c.start;
    c.start = 0;
  }
  for (;;) {
    // After a large message, the next is likely large too: its prefix alone.
    size_t room = sizeof c.buffer - c.end;
    if (c.lastLength >= kLargeMessage) room = std::min(room, kPrefix - (c.end - c.start));
    size_t got = 0;
    IoError error = IoError::None;
    if (c.expectWait) {
      if (uint16_t why = scope.receive(c.socket, c.buffer + c.end, room, &got, &error)) return why;
    } else {
      error = io().receive(c.socket, c.buffer + c.end, room, &got);
    }
    if (error == IoError::None) {
      if (got == 0) return kEndOfStream;
      // A full buffer means more is likely queued: read at once next time.
      if (c.end + got == sizeof c.buffer) c.expectWait = false;
      c.end += got;
      return 0;
    }
    if (error == IoError::WouldBlock) {
      c.expectWait = true;  // wait for the next read
      continue;
    }
    uint16_t gone = goneStatus(error);
    endSession(session, gone);
    return gone;
  }
}

uint16_t receiveMessage(TransportBlock* block, unsigned char* out, uint16_t buflen, uint32_t* received) {
  Turn turn(block, &Connection::receiveLane);
  if (turn.status != 0) return turn.status;
  const std::shared_ptr<Connection>& session = turn.session;
  WaitScope& scope = turn.scope;
  Connection& c = *session;

  if (!c.haveLength) {
    while (c.end - c.start < kPrefix) {
      uint16_t read = readAhead(session, scope);
      if (read == kEndOfStream) {
        // At a message boundary the partner hung up; inside a prefix the connection broke.
        uint16_t gone = c.end == c.start ? GCI_SESSION_GONE_B : GCI_SESSION_GONE_C;
        endSession(session, gone);
        block->handle = 0;
        return gone;
      }
      if (read != 0) return interrupted(block, session, read, false);
    }
    const unsigned char* p = c.buffer + c.start;
    uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    c.start += kPrefix;
    if (length > kMaxMessage) {
      // Not a partner of this transport, or a stream out of step: nothing after this can be trusted.
      endSession(session, GCI_SESSION_GONE_A);
      block->handle = 0;
      return st().badFrame;
    }
    c.haveLength = true;
    c.length = length;
  }

  const uint32_t length = c.length;
  if (length > buflen) {
    *received = length;
    return st().tooLong;  // the message stays; a receive with a buffer that long takes it
  }
  size_t got = std::min<size_t>(c.end - c.start, length);
  if (got > 0) std::memcpy(out, c.buffer + c.start, got);
  c.start += got;
  if (c.start == c.end) c.start = c.end = 0;
  // The rest of the body goes straight into the caller's buffer.
  while (got < length) {
    size_t took = 0;
    IoError error = io().receive(c.socket, out + got, length - got, &took);
    if (error == IoError::WouldBlock) {
      if (uint16_t why = scope.receive(c.socket, out + got, length - got, &took, &error))
        return interrupted(block, session, why, got > 0);
    }
    if (error == IoError::None && took > 0) {
      got += took;
    } else if (error == IoError::None) {
      endSession(session, GCI_SESSION_GONE_C);  // the partner ended inside the message
      block->handle = 0;
      return GCI_SESSION_GONE_C;
    } else {
      uint16_t gone = goneStatus(error);
      endSession(session, gone);
      block->handle = 0;
      return gone;
    }
  }
  c.haveLength = false;
  c.lastLength = length;
  *received = length;
  return 0;
}

uint16_t hangup(TransportBlock* block) {
  std::shared_ptr<Connection> session = findSession(block->handle);
  block->handle = 0;
  if (session) endSession(session, GCI_SESSION_GONE_A);
  return 0;
}

uint16_t cancel(TransportBlock* block) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  for (Waiter* w = s.waiters.next; w != &s.waiters; w = w->next) {
    if (w->block == block) {
      wakeWaiter(w, st().cancelled);
      tellLane(w);
      return 0;
    }
  }
  // A receive in its timed reads: the holder of a session's receive lane, most likely the
  // session the block names.
  auto readBy = [block](SessionSlot& slot) {
    std::lock_guard<std::mutex> holdSlot(slot.lock);
    if (slot.handle == 0 || slot.session->reading.load() != block) return false;
    slot.session->cancelled.store(block);
    return true;
  };
  if (SessionSlot* named = block->handle != 0 ? slotOf(s, block->handle) : nullptr; named && readBy(*named)) return 0;
  for (uint32_t index = 0; index < s.slotsMade; ++index)
    if (readBy(*slotOf(s, index))) return 0;
  return st().notWaiting;
}

uint16_t initialise(uint32_t timeoutMs, uint32_t spinUs) {
  State& s = state();
  std::lock_guard<std::mutex> turn(s.turns);
  bool first;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    first = s.started == 0;
  }
  if (uint16_t status = io().loadSettings(first)) return status;
  if (!io().startup()) return GCI_NET_SKIPPED_B;
  std::lock_guard<std::mutex> hold(s.lock);
  ++s.started;
  s.connectTimeoutMs = timeoutMs;
  s.spinUs.store(spinUs);
  return 0;
}

uint16_t done() {
  State& s = state();
  std::lock_guard<std::mutex> turn(s.turns);
  SessionBlock* blocks[kBlocks] = {};  // taken out of the table: lookups find no session now
  uint32_t slotsMade = 0;
  std::vector<std::shared_ptr<Listener>> listeners;
  bool stopSockets;
  auto eachSession = [&](auto work) {
    for (uint32_t index = 0; index < slotsMade; ++index) {
      SessionSlot& slot = blocks[index / kBlockSlots]->slots[index % kBlockSlots];
      if (slot.handle != 0) work(*slot.session);
    }
  };
  {
    std::unique_lock<std::mutex> hold(s.lock);
    stopSockets = s.started > 0;
    if (s.started > 0 && --s.started > 0) return 0;  // another load of the transport still uses it
    s.shuttingDown = true;
    for (uint32_t i = 0; i < kBlocks; ++i) blocks[i] = s.blocks[i].exchange(nullptr);
    slotsMade = s.slotsMade;
    s.slotsMade = 0;
    std::vector<uint32_t>().swap(s.freeSlots);
    s.firstUse = s.firstUse % kUseLimit + 1;  // handles given out before done name nothing after it
    listeners.swap(s.listeners);
    eachSession([](Connection& session) {
      uint16_t none = 0;
      session.ended.compare_exchange_strong(none, st().shutDown);
    });
    for (auto& listener : listeners) listener->ended.store(st().shutDown);
    for (Waiter* w = s.waiters.next; w != &s.waiters; w = w->next) wakeWaiter(w, st().shutDown);
    for (Waiter* w = s.waiters.next; w != &s.waiters; w = w->next) tellLane(w);
    eachSession([](Connection& session) { io().shutdownWrite(session.socket); });
    // The woken commands leave; the library unloads the transport after done, so wait for them.
    auto bound = std::chrono::steady_clock::now() + kShutdownBound;
    while ((s.waiters.next != &s.waiters || insideCount(s) > 0) && std::chrono::steady_clock::now() < bound)
      s.waiterLeft.wait_for(hold, std::chrono::milliseconds(5));
    for (Wake wake : s.spareWakes) io().wakeClose(wake);
    std::vector<Wake>().swap(s.spareWakes);  // its memory too: the state is never destroyed
    s.shuttingDown = false;
  }
  // A lookup that found its slot before the blocks were taken out is inside an entry, and done
  // waited for those to leave.
  for (SessionBlock* block : blocks) delete block;
  listeners.clear();
  if (stopSockets) {
    io().cleanup();
    io().dropSettings();
  }
  return 0;
}

}  // namespace

// ---- The core's entries ----------------------------------------------------------------------------

namespace {

// Runs an entry's work counted among the entries inside (done waits for them to leave); an
// allocation that fails anywhere in it gives the transport's no-memory status.
struct Counted {
  explicit Counted(InsideSlot& slot) : slot(slot) { slot.count.fetch_add(1); }
  ~Counted() { slot.count.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  InsideSlot& slot;
};

template <typename Work>
uint16_t guarded(Work work) {
  Counted inside(slotOf(&work));
  try {
    return work();
  } catch (...) {
    return st().noMemory;
  }
}

// The same, not counted: initialise and done (done waits for the others), cancel (it never
// waits, and done's wake reaches what it would end).
template <typename Work>
uint16_t caught(Work work) {
  try {
    return work();
  } catch (...) {
    return st().noMemory;
  }
}

}  // namespace

Core::Core(Backend& backend, const Statuses& statuses, const char* name) : backend(backend), statuses(statuses) {
  for (size_t i = 0; i < sizeof area_ && name[i] != '\0'; ++i) area_[i] = static_cast<uint8_t>(name[i]);
  State& s = state();
  s.backend = &backend;
  s.statuses = &statuses;
}

uint16_t Core::version(uint16_t* version) {
  if (version == nullptr) return statuses.badArgument;
  *version = GCI_TRANSPORT_VERSION;
  return 0;
}
uint16_t Core::initialise(uint32_t connectTimeoutMs, uint32_t spinUs) {
  return caught([&] { return stream::initialise(connectTimeoutMs, spinUs); });
}
uint16_t Core::done() {
  return caught([] { return stream::done(); });
}
uint16_t Core::call(TransportBlock* block, const GciName* name) {
  if (block == nullptr || name == nullptr) return statuses.badArgument;
  return guarded([&] { return callName(block, *name); });
}
uint16_t Core::send(TransportBlock* block, const void* data, uint16_t length) {
  if (block == nullptr || (data == nullptr && length > 0)) return statuses.badArgument;
  return guarded([&] { return sendMessage(block, static_cast<const unsigned char*>(data), length); });
}
uint16_t Core::receive(TransportBlock* block, void* out, uint16_t buflen, uint32_t* received) {
  if (block == nullptr || received == nullptr || (out == nullptr && buflen > 0)) return statuses.badArgument;
  return guarded([&] { return receiveMessage(block, static_cast<unsigned char*>(out), buflen, received); });
}
uint16_t Core::hangup(TransportBlock* block) {
  if (block == nullptr) return statuses.badArgument;
  return guarded([&] { return stream::hangup(block); });
}
uint16_t Core::cancel(TransportBlock* block) {
  if (block == nullptr) return statuses.badArgument;
  return caught([&] { return stream::cancel(block); });
}
uint16_t Core::listen(TransportBlock* block, GciName* name, ListenPart* part) {
  if (block == nullptr || name == nullptr) return statuses.badArgument;
  if (uint16_t status = backend.listenRefused()) return status;
  return guarded([&] {
    uint16_t status = listenName(block, *name, part != nullptr ? part->admitContext(*name) : nullptr);
    if (part != nullptr) part->ended(block, *name, status);
    return status;
  });
}
uint16_t Core::addName(const TransportBlock* block, const GciName* name) {
  if (block == nullptr || name == nullptr) return statuses.badArgument;
  if (uint16_t status = backend.listenRefused()) return status;
  return guarded([&] { return stream::addName(*name); });
}
uint16_t Core::deleteName(const TransportBlock* block, const GciName* name) {
  if (block == nullptr || name == nullptr) return statuses.badArgument;
  return guarded([&] { return stream::deleteName(*name); });
}
uint16_t Core::capabilities(uint8_t* area) {
  if (area == nullptr) return statuses.badArgument;
  std::memcpy(area, area_, sizeof area_);
  return 0;
}
bool Core::withSession(uint32_t handle, void (*work)(Channel session, void* context), void* context) {
  std::shared_ptr<Connection> session = findSession(handle);
  if (!session) return false;
  work(session->socket, context);
  return true;
}

}  // namespace stream
