// SPDX-License-Identifier: MIT
// The worker pool and cmdDispatch.
#include "gci/workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "gci/list.h"
#include "gci/library.h"
#include "gci/records.h"
#include "platform/platform.h"
#include "runtime/memory.h"

namespace {

constexpr uint32_t kIdleLimitMs = 20000;
constexpr size_t kStackRequest = 4096;  // the platform raises it to a safe minimum
// How long a worker that finished a command stays awake for the next hand-over: each worker
// learns it (see handedOverAwake), within these bounds, in microseconds.
constexpr uint32_t kLookMaxUs = 100;
constexpr uint32_t kLookFirstUs = 20;
constexpr uint32_t kLookMinUs = 5;  // a look shorter than this is not made
// How long a dispatch that finds no free worker waits for one that is inside its notify function
// before it starts another thread: a caller woken by the notification that dispatches at once
// then finds that worker, while a notify that blocks delays no one for longer.
constexpr auto kNotifyWait = std::chrono::milliseconds(10);

// A worker's state. A hand-over that finds the worker awake takes it to kHandedOver and sets no
// event; one that finds it asleep (or going to sleep) sets its event.
constexpr uint32_t kAwake = 0;       // running a command, or looking for the next one
constexpr uint32_t kAsleep = 1;      // waits, or is about to wait, on its event
constexpr uint32_t kHandedOver = 2;  // a hand-over reached it awake

struct GciWorker {
  GciWorker* next;
  GciWorker* previous;
  GciCompletion completion;
  GciNotifyFunction notify;  // the one current at dispatch
  PlHandle thread;
  uintptr_t sem;
  uint32_t threadId;
  PlHandle event;
  bool exited;
  bool busy;
  bool notifying;  // busy inside the notify function of its last command
  uint32_t state;  // kAwake, kAsleep or kHandedOver (atomic)
  GciRequest request;
  // Used by the worker's own thread alone:
  uint32_t lookUs;  // how long it looks for the next hand-over; 0: it sleeps at once
  std::chrono::steady_clock::time_point sleptAt;
};

PlCriticalSection poolLock;
std::atomic<bool> poolReady{false};
GciWorker workerHead = {&workerHead, &workerHead, nullptr, nullptr, 0, 0, 0, 0, false, false, false, kAwake, {}, 0, {}};
std::atomic<uint32_t> idleLimit{kIdleLimitMs};
std::atomic<int> liveThreads{0};
std::atomic<uint32_t> lastThreadId{0};

void unlink(GciWorker* worker) { listUnlink(worker); }
void linkAtHead(GciWorker* worker) { listLinkAfter(&workerHead, worker); }

// Whether a hand-over reached the worker while it was awake; false when it is to wait on its
// event (its state is then kAsleep). look: first look for one for a moment, letting other ready
// threads run, since a caller that dispatches again soon (the receive after a send, a stream of
// commands) then needs no wake-up. A look costs a CPU for as long as it lasts, so it lasts only
// as long as it pays: twice the time the last hand-over found awake needed (at most kLookMaxUs),
// half as long after a look that found none, and none below kLookMinUs. A hand-over that reaches
// the worker soon after it fell asleep makes it look again (wokenSoonAfterSleep).
bool handedOverAwake(GciWorker* worker, bool look) {
  if (look && worker->lookUs > 0) {
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::microseconds(worker->lookUs);
    bool came = false;
    auto now = start;
    while (!(came = __atomic_load_n(&worker->state, __ATOMIC_ACQUIRE) == kHandedOver) && now < until) {
      plYield();
      now = std::chrono::steady_clock::now();
    }
    if (came) {
      auto needed = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
      worker->lookUs = std::min(kLookMaxUs, std::max(worker->lookUs, 2 * needed + kLookMinUs));
    } else {
      worker->lookUs = worker->lookUs / 2 < kLookMinUs ? 0 : worker->lookUs / 2;
    }
  }
  uint32_t seen = kAwake;
  if (__atomic_compare_exchange_n(&worker->state, &seen, kAsleep, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    worker->sleptAt = std::chrono::steady_clock::now();
    return false;
  }
  return seen == kHandedOver;
}

// After a hand-over that came through the event: one that a look of kLookMaxUs would have met
// makes the worker look again, as long as the sleep lasted, twice.
void wokenSoonAfterSleep(GciWorker* worker) {
  auto slept = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - worker->sleptAt);
  if (worker->lookUs == 0 && slept.count() < kLookMaxUs)
    worker->lookUs = std::max(kLookFirstUs, std::min(kLookMaxUs, 2 * static_cast<uint32_t>(slept.count())));
}

uint32_t wrkMain(void* argument) {
  auto* worker = static_cast<GciWorker*>(argument);
  plLockEnter(&poolLock);
  worker->threadId = plThreadId();
  plLockLeave(&poolLock);
  worker->lookUs = kLookFirstUs;
  bool look = true;  // a new worker is awake for its first hand-over
  for (;;) {
    if (!handedOverAwake(worker, look)) {
      PlWaitResult waited = plEventWait(worker->event, idleLimit.load());
      plLockEnter(&poolLock);
      if (!worker->busy) {
        worker->busy = true;
        worker->exited = true;
        // The thread lets go of its own handle, so an ended worker leaves no thread to join even
        // when no later dispatch cleans its record up.
        PlHandle own = worker->thread;
        worker->thread = 0;
        liveThreads.fetch_sub(1);
        plLockLeave(&poolLock);
        if (own != 0) plHandleClose(own);
        return 0;  // the record is removed by the next wrkAcquire
      }
      plLockLeave(&poolLock);
      if (waited != PL_WAIT_OBJECT) {
        look = false;  // reserved, but the work is not handed over yet: it comes by the event
        continue;
      }
      wokenSoonAfterSleep(worker);
    }
    worker->completion(&worker->request);
    GciNotifyFunction notify = worker->notify;
    uintptr_t sem = worker->sem;
    // The default notify function only sets an event: the worker is idle again before it calls
    // it, so a caller woken by the notification that dispatches at once finds this worker free
    // (the next command may be handed over now, hence the copies). Any other notify function may
    // block, or dispatch and wait: the worker stays busy inside it, at the head of the list, and
    // a dispatch that finds no free worker waits a moment for it before starting another.
    // No reset of the event here: it is auto-reset and set only for a hand-over that found the
    // worker asleep, which the wait above consumed; no new hand-over can come before busy is
    // cleared.
    bool mayBlock = sem != 0 && notify != &gciNotifyDefault;
    plLockEnter(&poolLock);
    unlink(worker);
    linkAtHead(worker);
    lastThreadId.store(worker->threadId);
    if (mayBlock) {
      worker->notifying = true;
    } else {
      __atomic_store_n(&worker->state, kAwake, __ATOMIC_RELAXED);
      worker->busy = false;
    }
    plLockLeave(&poolLock);
    if (sem != 0) notify(sem);
    if (mayBlock) {
      plLockEnter(&poolLock);
      __atomic_store_n(&worker->state, kAwake, __ATOMIC_RELAXED);
      worker->notifying = false;
      worker->busy = false;
      plLockLeave(&poolLock);
    }
    look = true;
  }
}

// Under the pool lock: the first free worker in the list, marked busy; null when none is free.
// Unless impatient, a worker of another thread that is inside its notify function, found before
// any free one, comes first: the list is most recently used first, so it is the one a stream of
// commands was on, and it is free in a moment. The result is then null with waitable set.
GciWorker* takeFree(bool impatient, bool* waitable) {
  *waitable = false;
  uint32_t self = plThreadId();
  for (GciWorker* w = workerHead.next; w != &workerHead; w = w->next) {
    if (!w->busy) {
      w->busy = true;
      return w;
    }
    if (!impatient && w->notifying && w->threadId != self) {
      *waitable = true;
      return nullptr;
    }
  }
  return nullptr;
}

GciWorker* wrkAcquire(size_t stackSize) {
  plLockEnter(&poolLock);
  for (GciWorker* w = workerHead.next; w != &workerHead;) {
    GciWorker* next = w->next;
    if (w->exited) {
      plHandleClose(w->event);
      if (w->thread != 0) plHandleClose(w->thread);
      unlink(w);
      memFree(w);
    }
    w = next;
  }
  bool waitable;
  GciWorker* free = takeFree(false, &waitable);
  if (free == nullptr && waitable) {
    auto until = std::chrono::steady_clock::now() + kNotifyWait;
    while (free == nullptr && waitable && std::chrono::steady_clock::now() < until) {
      plLockLeave(&poolLock);
      plYield();
      plLockEnter(&poolLock);
      free = takeFree(false, &waitable);
    }
    if (free == nullptr) free = takeFree(true, &waitable);
  }
  plLockLeave(&poolLock);
  if (free != nullptr) return free;

  auto* worker = static_cast<GciWorker*>(memAlloc(sizeof(GciWorker)));
  if (worker == nullptr) return nullptr;
  std::memset(static_cast<void*>(worker), 0, sizeof *worker);
  worker->event = plEventCreate();
  if (worker->event == 0) {
    memFree(worker);
    return nullptr;
  }
  plLockEnter(&poolLock);
  worker->busy = true;
  linkAtHead(worker);
  plLockLeave(&poolLock);
  liveThreads.fetch_add(1);
  PlHandle thread = plThreadCreate(wrkMain, worker, stackSize);
  if (thread == 0) {
    liveThreads.fetch_sub(1);
    plHandleClose(worker->event);
    plLockEnter(&poolLock);
    unlink(worker);
    plLockLeave(&poolLock);
    memFree(worker);
    return nullptr;
  }
  plLockEnter(&poolLock);
  worker->thread = thread;
  plLockLeave(&poolLock);
  return worker;
}

}  // namespace

uint16_t wrkPoolInit() {
  if (!poolReady.load(std::memory_order_acquire)) {
    plLockInit(&poolLock);
    poolReady.store(true, std::memory_order_release);
  }
  return 0;
}

void wrkForkPrepare() {
  if (poolReady.load()) plLockEnter(&poolLock);
}

void wrkForkParent() {
  if (poolReady.load()) plLockLeave(&poolLock);
}

void wrkForkChild() {
  if (!poolReady.load()) return;
  plLockReinitInChild(&poolLock);
  // The records are left as they are (another thread of the parent may have held the allocator
  // at the fork); only their events, the child's own descriptors, are closed.
  for (GciWorker* w = workerHead.next; w != &workerHead; w = w->next) plHandleClose(w->event);
  workerHead.next = workerHead.previous = &workerHead;
  liveThreads.store(0);
}

uint16_t wrkSubmit(GciCompletion completion, GciNotifyFunction notify, uintptr_t sem, const GciRequest* request) {
  if (!poolReady.load(std::memory_order_acquire)) return GCI_NO_WORKER;
  GciWorker* worker = wrkAcquire(kStackRequest);
  if (worker == nullptr) return GCI_NO_WORKER;
  worker->completion = completion;
  worker->notify = notify;
  worker->sem = sem;
  worker->request = *request;
  uint32_t seen = kAwake;
  if (!__atomic_compare_exchange_n(&worker->state, &seen, kHandedOver, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
    plEventSet(worker->event);
  return 0;
}

uint16_t cmdFinishEscaped(GciBlock* block, const GciFrontProgress& progress, uintptr_t sem, GciNotifyFunction notify) {
  try {
    if (progress.dispatched) return block != nullptr ? blkStatus(block) : GCI_NO_MEMORY;
    if (block != nullptr) {
      GciLockGuard lock;
      cmdRelease(progress.command);
      sesRelease(progress.session);
      blkSetStatus(block, GCI_NO_MEMORY);
    }
    netRelease(progress.held);
    if (sem != 0) notify(sem);
  } catch (...) {
  }
  return GCI_NO_MEMORY;
}

uint16_t cmdDispatch(GciCompletion completion, int16_t nowait, GciNotifyFunction notify, uintptr_t sem,
                     const GciRequest* request) {
  blkSetDispatchState(request->block, GCI_DISPATCH_DISPATCHED);
  if (nowait != 0) return wrkSubmit(completion, notify, sem, request);
  uint16_t status = completion(request);
  if (sem != 0) notify(sem);
  return status;
}

void wrkSetIdleLimitForTest(uint32_t ms) { idleLimit.store(ms == 0 ? kIdleLimitMs : ms); }

int wrkCount() {
  if (!poolReady.load()) return 0;
  plLockEnter(&poolLock);
  int count = 0;
  for (GciWorker* w = workerHead.next; w != &workerHead; w = w->next) ++count;
  plLockLeave(&poolLock);
  return count;
}

int wrkLiveCount() { return liveThreads.load(); }
uint32_t wrkLastThreadId() { return lastThreadId.load(); }
