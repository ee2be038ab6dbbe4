// The worker pool and cmdDispatch.
#include "gci/workers.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/platform.h"
#include "runtime/memory.h"

namespace {

constexpr uint32_t kIdleLimitMs = 20000;
constexpr size_t kStackRequest = 4096;  // the platform raises it to a safe minimum
// How long a worker that finished a command stays awake for the next hand-over.
constexpr auto kAwakeAfterWork = std::chrono::microseconds(100);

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
  bool handedOver;  // set before the event by a hand-over; a hint for a worker still awake
  GciRequest request;
};

PlCriticalSection poolLock;
std::atomic<bool> poolReady{false};
GciWorker workerHead = {&workerHead, &workerHead, nullptr, nullptr, 0, 0, 0, 0, false, false, false, {}};
std::atomic<uint32_t> idleLimit{kIdleLimitMs};
std::atomic<int> liveThreads{0};
std::atomic<uint32_t> lastThreadId{0};

void unlink(GciWorker* worker) {
  worker->previous->next = worker->next;
  worker->next->previous = worker->previous;
}

void linkAtHead(GciWorker* worker) {
  worker->next = workerHead.next;
  worker->previous = &workerHead;
  workerHead.next->previous = worker;
  workerHead.next = worker;
}

uint32_t wrkMain(void* argument) {
  auto* worker = static_cast<GciWorker*>(argument);
  plLockEnter(&poolLock);
  worker->threadId = plThreadId();
  plLockLeave(&poolLock);
  for (;;) {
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
    if (waited != PL_WAIT_OBJECT) continue;  // reserved, but the work is not handed over yet
    __atomic_store_n(&worker->handedOver, false, __ATOMIC_RELAXED);
    worker->completion(&worker->request);
    // The worker is idle again before it notifies: a caller woken by the notification that
    // dispatches at once finds this worker free instead of starting another thread. The
    // notification itself goes out from copies, since the next command may be handed over now.
    GciNotifyFunction notify = worker->notify;
    uintptr_t sem = worker->sem;
    // No reset of the event here: it is auto-reset and set once per hand-over, which the wait
    // above consumed, and no new hand-over can come before busy is cleared below.
    plLockEnter(&poolLock);
    unlink(worker);
    linkAtHead(worker);
    worker->busy = false;
    lastThreadId.store(worker->threadId);
    plLockLeave(&poolLock);
    if (sem != 0) notify(sem);
    // A caller that dispatches again soon (the receive after a send, a stream of commands) finds
    // this worker still awake, so its hand-over needs no wake-up: the worker looks for one for a
    // moment, letting other ready threads run first, before it sleeps on the event.
    auto until = std::chrono::steady_clock::now() + kAwakeAfterWork;
    while (!__atomic_load_n(&worker->handedOver, __ATOMIC_ACQUIRE) && std::chrono::steady_clock::now() < until)
      plYield();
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
  __atomic_store_n(&worker->handedOver, true, __ATOMIC_RELEASE);
  plEventSet(worker->event);
  return 0;
}

uint16_t cmdDispatch(GciCompletion completion, int16_t nowait, GciNotifyFunction notify, uintptr_t sem,
                     const GciRequest* request) {
  __atomic_store_n(&request->block->dispatchState, static_cast<uint16_t>(4), __ATOMIC_RELEASE);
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
