// The worker pool and cmdDispatch.
#include "gci/workers.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "gci/list.h"
#include "gci/records.h"
#include "platform/platform.h"
#include "runtime/memory.h"

namespace {

constexpr uint32_t kIdleLimitMs = 20000;
constexpr size_t kStackRequest = 4096;  // the platform raises it to a safe minimum
// How long a worker that finished a command stays awake for the next hand-over.
constexpr auto kAwakeAfterWork = std::chrono::microseconds(100);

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
  uint32_t state;  // kAwake, kAsleep or kHandedOver (atomic)
  GciRequest request;
};

PlCriticalSection poolLock;
std::atomic<bool> poolReady{false};
GciWorker workerHead = {&workerHead, &workerHead, nullptr, nullptr, 0, 0, 0, 0, false, false, kAwake, {}};
std::atomic<uint32_t> idleLimit{kIdleLimitMs};
std::atomic<int> liveThreads{0};
std::atomic<uint32_t> lastThreadId{0};

void unlink(GciWorker* worker) { listUnlink(worker); }
void linkAtHead(GciWorker* worker) { listLinkAfter(&workerHead, worker); }

// Whether a hand-over reached the worker while it was awake; false when it is to wait on its
// event (its state is then kAsleep). look: first look for one for a moment, letting other ready
// threads run, since a caller that dispatches again soon (the receive after a send, a stream of
// commands) then needs no wake-up.
bool handedOverAwake(GciWorker* worker, bool look) {
  if (look) {
    auto until = std::chrono::steady_clock::now() + kAwakeAfterWork;
    while (__atomic_load_n(&worker->state, __ATOMIC_ACQUIRE) != kHandedOver && std::chrono::steady_clock::now() < until)
      plYield();
  }
  uint32_t seen = kAwake;
  if (__atomic_compare_exchange_n(&worker->state, &seen, kAsleep, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return false;
  return seen == kHandedOver;
}

uint32_t wrkMain(void* argument) {
  auto* worker = static_cast<GciWorker*>(argument);
  plLockEnter(&poolLock);
  worker->threadId = plThreadId();
  plLockLeave(&poolLock);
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
    }
    worker->completion(&worker->request);
    // The worker is idle again before it notifies: a caller woken by the notification that
    // dispatches at once finds this worker free instead of starting another thread. The
    // notification itself goes out from copies, since the next command may be handed over now.
    GciNotifyFunction notify = worker->notify;
    uintptr_t sem = worker->sem;
    // No reset of the event here: it is auto-reset and set only for a hand-over that found the
    // worker asleep, which the wait above consumed; no new hand-over can come before busy is
    // cleared below.
    plLockEnter(&poolLock);
    unlink(worker);
    linkAtHead(worker);
    __atomic_store_n(&worker->state, kAwake, __ATOMIC_RELAXED);
    worker->busy = false;
    lastThreadId.store(worker->threadId);
    plLockLeave(&poolLock);
    if (sem != 0) notify(sem);
    look = true;
  }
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
  for (GciWorker* w = workerHead.next; w != &workerHead; w = w->next) {
    if (!w->busy) {
      w->busy = true;
      plLockLeave(&poolLock);
      return w;
    }
  }
  plLockLeave(&poolLock);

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
