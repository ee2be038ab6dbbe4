// SPDX-License-Identifier: MIT
// POSIX stand-in for the Windows kernel services: errors, heap, locks, mutexes, events, threads,
// thread-local storage, time, process and environment, the message box and program runs.
//
// Map: errors - heap - critical sections - handle objects - mutexes - named mutexes - events -
//      threads - TLS - time - process - environment - message box - running programs
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <string>
#include <unordered_map>

#include "platform/posix/posix_internal.h"
#include "platform/seams_internal.h"

extern char** environ;

// ---- errors ------------------------------------------------------------------------------------
namespace {
thread_local uint32_t lastError = 0;

[[noreturn]] void fatalPlatform(const char* what, int error) {
  char text[128];
  std::fprintf(stderr, "platform failure: %s: %s\n", what, strerror_r(error, text, sizeof text));
  std::abort();
}
}  // namespace

uint32_t plLastError() { return lastError; }
void plSetLastError(uint32_t error) { lastError = error; }

uint32_t plErrorFromErrno(int error) {
  switch (error) {
    case 0: return 0;
    case ENOENT: return PL_ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return PL_ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return PL_ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return PL_ERROR_ACCESS_DENIED;
    case EBADF: return PL_ERROR_INVALID_HANDLE;
    case ENOMEM: return PL_ERROR_NOT_ENOUGH_MEMORY;
    case EWOULDBLOCK: return PL_ERROR_SHARING_VIOLATION;
    case EEXIST: return PL_ERROR_FILE_EXISTS;
    case EINVAL: return PL_ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return PL_ERROR_DISK_FULL;
    case ENOTEMPTY: return PL_ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    default: return PL_ERROR_GEN_FAILURE;
  }
}

void plSetErrno(int error) { lastError = plErrorFromErrno(error); }

// ---- heap --------------------------------------------------------------------------------------
void* plHeapAlloc(size_t size) {
  if (pl_internal::heapAllocShouldFail()) {
    lastError = PL_ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) lastError = PL_ERROR_NOT_ENOUGH_MEMORY;
  return block;
}

void plHeapFree(void* block) { std::free(block); }

// ---- critical sections -------------------------------------------------------------------------
static_assert(sizeof(pthread_mutex_t) <= sizeof(PlCriticalSection::storage));

namespace {
pthread_mutex_t* mutexOf(PlCriticalSection* lock) {
  return reinterpret_cast<pthread_mutex_t*>(lock->storage);
}

void initRecursive(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  int error = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (error != 0) fatalPlatform("pthread_mutex_init", error);
}
}  // namespace

void plLockInit(PlCriticalSection* lock) { initRecursive(new (lock->storage) pthread_mutex_t); }
void plLockDelete(PlCriticalSection* lock) { pthread_mutex_destroy(mutexOf(lock)); }

// A critical section with a spin count: a lock held for a moment by another thread is waited for
// awake, a few hundred tries, before the thread sleeps on it; sleeping and being woken costs far
// more than the short sections these locks guard.
constexpr int kLockSpinTries = 200;

void plLockReinitInChild(PlCriticalSection* lock) { plLockInit(lock); }

void plLockEnter(PlCriticalSection* lock) {
  for (int i = 0; i < kLockSpinTries; ++i) {
    if (pthread_mutex_trylock(mutexOf(lock)) == 0) return;
    plPause();
  }
  int error = pthread_mutex_lock(mutexOf(lock));
  if (error != 0) fatalPlatform("pthread_mutex_lock", error);
}

void plLockLeave(PlCriticalSection* lock) {
  int error = pthread_mutex_unlock(mutexOf(lock));
  if (error != 0) fatalPlatform("pthread_mutex_unlock", error);
}

// ---- handle objects ----------------------------------------------------------------------------
// Mutexes and threads are heap objects; an event is its eventfd descriptor. A registry of the
// objects tells them apart when a handle is closed. Objects and the registry's own storage come
// from the process heap (plHeapAlloc), so that a create without memory fails with 0 like any
// other allocation, never with an exception.
namespace {
enum class Kind { mutex, namedMutex, thread };

struct Object {
  Kind kind;
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
};

template <class T>
struct HeapAllocator {
  using value_type = T;
  HeapAllocator() = default;
  template <class U>
  HeapAllocator(const HeapAllocator<U>&) {}
  T* allocate(size_t n) {
    void* block = plHeapAlloc(n * sizeof(T));  // NOLINT(bugprone-sizeof-expression): T may be a pointer
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) { plHeapFree(block); }
  template <class U>
  bool operator==(const HeapAllocator<U>&) const { return true; }
};

using ObjectMap = std::unordered_map<uintptr_t, Object*, std::hash<uintptr_t>, std::equal_to<uintptr_t>,
                                     HeapAllocator<std::pair<const uintptr_t, Object*>>>;

std::mutex objectsLock;
// A fork while another thread holds the registry's lock must not leave it held in the child.
[[maybe_unused]] const int objectsForkSafe = pthread_atfork([] { objectsLock.lock(); }, [] { objectsLock.unlock(); },
                                           [] { objectsLock.unlock(); });
ObjectMap& objects() {
  static auto* map = new ObjectMap;  // never destroyed: used at exit
  return *map;
}

// A new object in heap storage; null (last error 8) without memory.
template <class T, class... Arguments>
T* makeObject(Arguments&&... arguments) {
  void* block = plHeapAlloc(sizeof(T));
  if (block == nullptr) return nullptr;
  return new (block) T(std::forward<Arguments>(arguments)...);
}

void destroyObject(Object* object) {
  object->~Object();
  plHeapFree(object);
}

// The object's handle, or 0 (last error 8) when the registry has no room for it; the object is
// then destroyed.
PlHandle registerObject(Object* object) {
  if (object == nullptr) return 0;
  auto handle = reinterpret_cast<uintptr_t>(object);
  try {
    std::lock_guard<std::mutex> guard(objectsLock);
    objects().emplace(handle, object);
  } catch (const std::bad_alloc&) {
    destroyObject(object);
    lastError = PL_ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
  return handle;
}

template <class T>
T* lookup(PlHandle handle, Kind kind) {
  std::lock_guard<std::mutex> guard(objectsLock);
  auto found = objects().find(handle);
  if (found == objects().end() || found->second->kind != kind) return nullptr;
  return static_cast<T*>(found->second);
}

Object* unregisterObject(PlHandle handle) {
  std::lock_guard<std::mutex> guard(objectsLock);
  auto found = objects().find(handle);
  if (found == objects().end()) return nullptr;
  Object* object = found->second;
  objects().erase(found);
  return object;
}

timespec deadlineAfter(clockid_t clock, uint32_t ms) {
  timespec t;
  clock_gettime(clock, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

int64_t monotonicMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
}  // namespace

// ---- mutexes -----------------------------------------------------------------------------------
namespace {
// Robust and recursive: a mutex whose owner thread ended without releasing it is taken by the
// next wait (EOWNERDEAD), as Windows hands over an abandoned mutex, instead of blocking for ever.
struct Mutex : Object {
  pthread_mutex_t mutex;
  std::atomic<uint32_t> owner{0};  // thread id of the owner, 0 when free
  int depth = 0;                   // entries of the owner; guarded by mutex
  Mutex() : Object(Kind::mutex) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    int error = pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (error != 0) fatalPlatform("pthread_mutex_init", error);
  }
  ~Mutex() override { pthread_mutex_destroy(&mutex); }
};
}  // namespace

PlHandle plMutexCreate() { return registerObject(makeObject<Mutex>()); }

PlWaitResult plMutexWait(PlHandle handle, uint32_t timeoutMs) {
  auto* m = lookup<Mutex>(handle, Kind::mutex);
  if (m == nullptr) {
    lastError = PL_ERROR_INVALID_HANDLE;
    return PL_WAIT_FAILED;
  }
  // A try first: it takes a free or abandoned mutex at once. (ThreadSanitizer's wrapper of the
  // timed lock does not record the hand-over of an abandoned mutex; those of the others do.)
  int error = pthread_mutex_trylock(&m->mutex);
  if (error == EBUSY && timeoutMs == PL_INFINITE) {
    error = pthread_mutex_lock(&m->mutex);
  } else if (error == EBUSY && timeoutMs != 0) {
    timespec deadline = deadlineAfter(CLOCK_REALTIME, timeoutMs);
    error = pthread_mutex_timedlock(&m->mutex, &deadline);
  } else if (error == EBUSY) {
    error = ETIMEDOUT;
  }
  if (error == EOWNERDEAD) {
    // Abandoned: the entries of the ended owner are void; this wait is the first of the new one.
    pthread_mutex_consistent(&m->mutex);
    m->owner.store(plThreadId());
    m->depth = 1;
    return PL_WAIT_OBJECT;
  }
  if (error == 0) {
    m->owner.store(plThreadId());
    ++m->depth;
    return PL_WAIT_OBJECT;
  }
  if (error == ETIMEDOUT) return PL_WAIT_TIMEOUT;
  plSetErrno(error);
  return PL_WAIT_FAILED;
}

bool plMutexRelease(PlHandle handle) {
  auto* m = lookup<Mutex>(handle, Kind::mutex);
  if (m == nullptr) {
    lastError = PL_ERROR_INVALID_HANDLE;
    return false;
  }
  if (m->owner.load() != plThreadId()) {
    lastError = 288;  // ERROR_NOT_OWNER
    return false;
  }
  if (--m->depth == 0) m->owner.store(0);
  pthread_mutex_unlock(&m->mutex);
  return true;
}

// ---- named mutexes -----------------------------------------------------------------------------
// A named mutex is a lock file in a directory of the user's own, held with an exclusive flock by
// its creator; it exists while someone holds that lock. The kernel drops the lock with the last
// descriptor, also when the holder is killed, as Windows drops a mutex with its last handle.
//
// The directory: "vadevev-<uid>" in $XDG_RUNTIME_DIR when that is set and absolute, else in
// /tmp; created with mode 0700, and used only when it is a real directory (no symbolic link) of
// this user that nobody else may enter. The file name is the mutex name with every byte other
// than a letter, a digit, "-" or "_" written as "%XX", so no name can leave the directory and
// two names never share a file.
namespace {
constexpr int kLockRetries = 50;  // 2 ms apart: a concurrent existence test holds its lock briefly

int lockDirectory() {
  const char* runtime = plGetEnv("XDG_RUNTIME_DIR");
  std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
  std::string path = base + "/vadevev-" + std::to_string(geteuid());
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    plSetErrno(errno);
    return -1;
  }
  int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    plSetLastError(PL_ERROR_ACCESS_DENIED);  // a symbolic link or no directory stands there
    return -1;
  }
  struct stat info;
  if (fstat(dir, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    close(dir);
    plSetLastError(PL_ERROR_ACCESS_DENIED);
    return -1;
  }
  if ((info.st_mode & 0700) != 0700) fchmod(dir, 0700);  // made under a narrow umask
  return dir;
}

bool lockFileName(const char* name, std::string* out) {
  if (name == nullptr || *name == '\0') {
    lastError = PL_ERROR_INVALID_PARAMETER;
    return false;
  }
  static const char hex[] = "0123456789ABCDEF";
  out->clear();
  for (const char* c = name; *c != '\0'; ++c) {
    unsigned char byte = static_cast<unsigned char>(*c);
    bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                 byte == '-' || byte == '_';
    if (plain) {
      out->push_back(static_cast<char>(byte));
    } else {
      out->push_back('%');
      out->push_back(hex[byte >> 4]);
      out->push_back(hex[byte & 15]);
    }
  }
  *out += ".lock";
  if (out->size() > NAME_MAX) {
    lastError = PL_ERROR_INVALID_PARAMETER;
    return false;
  }
  return true;
}

bool sameFile(int fd, int dir, const std::string& file) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(dir, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

struct NamedMutex : Object {
  int dir;
  int fd;
  std::string file;
  NamedMutex(int d, int f, std::string n) : Object(Kind::namedMutex), dir(d), fd(f), file(std::move(n)) {}
  ~NamedMutex() override {
    // The file goes while still locked, so a later creator starts on a fresh one.
    if (sameFile(fd, dir, file)) unlinkat(dir, file.c_str(), 0);
    close(fd);
    close(dir);
  }
};
}  // namespace

bool plNamedMutexExists(const char* name) {
  std::string file;
  if (!lockFileName(name, &file)) return false;
  int dir = lockDirectory();
  if (dir < 0) return false;
  int fd = openat(dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dir);
  if (fd < 0) {
    plSetErrno(errno);
    return false;
  }
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // also drops the shared lock when it was granted
  if (!held) lastError = PL_ERROR_FILE_NOT_FOUND;  // a file left by a holder that ended
  return held;
}

PlHandle plNamedMutexCreate(const char* name) {
  std::string file;
  if (!lockFileName(name, &file)) return 0;
  int dir = lockDirectory();
  if (dir < 0) return 0;
  for (int attempt = 0; attempt < kLockRetries; ++attempt) {
    int fd = openat(dir, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      plSetErrno(errno);
      close(dir);
      return 0;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The lock counts only on the file that still bears the name: a holder that was closing
      // may have removed it between the open and the lock.
      if (sameFile(fd, dir, file)) {
        NamedMutex* named = makeObject<NamedMutex>(dir, fd, file);
        if (named == nullptr) {
          close(fd);
          close(dir);
        }
        return registerObject(named);  // without room the object closes what it holds
      }
      close(fd);
      continue;
    }
    int error = errno;
    close(fd);
    if (error != EWOULDBLOCK) {
      plSetErrno(error);
      close(dir);
      return 0;
    }
    plSleep(2);
  }
  close(dir);
  lastError = 183;  // ERROR_ALREADY_EXISTS: someone holds it, as CreateMutexA reports
  return 0;
}

// ---- events ------------------------------------------------------------------------------------
// The descriptor is kept above the standard ones: 0 is the failure value, and a process that
// closed its standard streams must not have an event taken for one of them.
PlHandle plEventCreate() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    plSetErrno(errno);
    return 0;
  }
  if (fd <= STDERR_FILENO) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int error = errno;
    close(fd);
    if (moved < 0) {
      plSetErrno(error);
      return 0;
    }
    fd = moved;
  }
  return static_cast<PlHandle>(fd);
}

bool plEventSet(PlHandle event) {
  uint64_t one = 1;
  if (write(static_cast<int>(event), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    plSetErrno(errno);
    return false;
  }
  return true;
}

bool plEventReset(PlHandle event) {
  uint64_t value;
  if (read(static_cast<int>(event), &value, sizeof value) < 0 && errno != EAGAIN) {
    plSetErrno(errno);
    return false;
  }
  return true;
}

PlWaitResult plEventWait(PlHandle event, uint32_t timeoutMs) {
  int fd = static_cast<int>(event);
  const int64_t deadline = timeoutMs == PL_INFINITE ? 0 : monotonicMs() + timeoutMs;
  for (;;) {
    // The read takes a set event; only an event that is not set is waited for in poll.
    uint64_t value;
    if (read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return PL_WAIT_OBJECT;
    if (errno != EAGAIN && errno != EINTR) {  // EAGAIN: not set, or another waiter took the signal first
      plSetErrno(errno);
      return PL_WAIT_FAILED;
    }
    int wait = -1;
    if (timeoutMs != PL_INFINITE) {
      int64_t left = deadline - monotonicMs();
      if (left <= 0) return PL_WAIT_TIMEOUT;
      wait = static_cast<int>(left > INT_MAX ? INT_MAX : left);
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      plSetErrno(errno);
      return PL_WAIT_FAILED;
    }
    if (ready == 0) return PL_WAIT_TIMEOUT;
    if (p.revents & (POLLNVAL | POLLERR)) {
      lastError = PL_ERROR_INVALID_HANDLE;
      return PL_WAIT_FAILED;
    }
  }
}

// ---- threads -----------------------------------------------------------------------------------
// A thread's handle is signalled only when the thread has ended completely, after the clean-up of
// its thread-local slots, as on Windows: waiting joins the thread; closing an unjoined handle
// detaches it.
namespace {
constexpr size_t kMinimumStack = size_t{256} * 1024;

struct Thread : Object {
  pthread_t thread{};
  pthread_mutex_t lock;   // guards joined and joining
  pthread_cond_t changed; // signalled when a join attempt ends
  bool started = false;   // thread holds a running (or ended) thread
  bool joined = false;
  bool joining = false;   // one waiter at a time joins; others wait for its outcome
  Thread() : Object(Kind::thread) {
    pthread_mutex_init(&lock, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&changed, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  ~Thread() override {
    if (started && !joined) pthread_detach(thread);
    pthread_cond_destroy(&changed);
    pthread_mutex_destroy(&lock);
  }
};

struct ThreadStart {
  PlThreadRoutine routine;
  void* argument;
};

void* threadStart(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  plHeapFree(p);
  start.routine(start.argument);
  return nullptr;
}
}  // namespace

// Everything the thread's handle needs is allocated and registered before the thread starts, so
// a create either fails with nothing started or succeeds with nothing left to fail.
PlHandle plThreadCreate(PlThreadRoutine routine, void* argument, size_t stackSize) {
  auto* start = static_cast<ThreadStart*>(plHeapAlloc(sizeof(ThreadStart)));
  if (start == nullptr) return 0;
  *start = ThreadStart{routine, argument};
  Thread* record = makeObject<Thread>();
  PlHandle handle = registerObject(record);
  if (handle == 0) {
    plHeapFree(start);
    return 0;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stackSize != 0) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = stackSize < kMinimumStack ? kMinimumStack : stackSize;
    // glibc carves the thread's static TLS and guard out of the stack; add them, so the thread
    // has the requested room for itself, as on Windows.
    using MinStack = size_t (*)(const pthread_attr_t*);
    static auto minStack = reinterpret_cast<MinStack>(dlsym(RTLD_DEFAULT, "__pthread_get_minstack"));
    size += minStack != nullptr ? minStack(&attributes) : size_t{64} * 1024;
    size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attributes, size);
  }
  int error = pthread_create(&record->thread, &attributes, threadStart, start);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    plHeapFree(start);
    destroyObject(unregisterObject(handle));
    plSetErrno(error);
    return 0;
  }
  record->started = true;
  return handle;
}

PlWaitResult plThreadWait(PlHandle handle, uint32_t timeoutMs) {
  auto* thread = lookup<Thread>(handle, Kind::thread);
  if (thread == nullptr) {
    lastError = PL_ERROR_INVALID_HANDLE;
    return PL_WAIT_FAILED;
  }
  bool forever = timeoutMs == PL_INFINITE;
  timespec monotonicDeadline = deadlineAfter(CLOCK_MONOTONIC, forever ? 0 : timeoutMs);
  timespec realDeadline = deadlineAfter(CLOCK_REALTIME, forever ? 0 : timeoutMs);
  pthread_mutex_lock(&thread->lock);
  PlWaitResult result = PL_WAIT_TIMEOUT;
  for (;;) {
    if (thread->joined) {
      result = PL_WAIT_OBJECT;
      break;
    }
    if (!thread->joining) {
      thread->joining = true;
      pthread_mutex_unlock(&thread->lock);
      int error = forever ? pthread_join(thread->thread, nullptr)
                          : pthread_timedjoin_np(thread->thread, nullptr, &realDeadline);
      pthread_mutex_lock(&thread->lock);
      thread->joining = false;
      if (error == 0) thread->joined = true;
      pthread_cond_broadcast(&thread->changed);
      if (error == 0) result = PL_WAIT_OBJECT;
      else if (error == ETIMEDOUT) result = PL_WAIT_TIMEOUT;
      else {
        plSetErrno(error);
        result = PL_WAIT_FAILED;
      }
      break;
    }
    int error = forever ? pthread_cond_wait(&thread->changed, &thread->lock)
                        : pthread_cond_timedwait(&thread->changed, &thread->lock, &monotonicDeadline);
    if (error == ETIMEDOUT && !thread->joined) break;
  }
  pthread_mutex_unlock(&thread->lock);
  return result;
}

void plAtFork(PlForkHandler prepare, PlForkHandler parent, PlForkHandler child) {
  pthread_atfork(prepare, parent, child);
}

void plThreadExit(uint32_t) { pthread_exit(nullptr); }
uint32_t plThreadId() { return static_cast<uint32_t>(gettid()); }

void plYield() { sched_yield(); }

void plSleep(uint32_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void plHandleClose(PlHandle handle) {
  if (handle == 0) return;
  if (Object* object = unregisterObject(handle)) {
    destroyObject(object);
    return;
  }
  close(static_cast<int>(handle));  // an event
}

// ---- thread-local storage ----------------------------------------------------------------------
// Valid indices are remembered, so that a read of an unknown index reports an error as TlsGetValue
// does instead of reading an arbitrary key.
namespace {
std::atomic<bool> keyValid[PTHREAD_KEYS_MAX];
}

uint32_t plTlsAlloc(PlTlsCleanup cleanup) {
  pthread_key_t key;
  int error = pthread_key_create(&key, cleanup);
  if (error != 0 || key >= PTHREAD_KEYS_MAX) {
    plSetErrno(error == 0 ? ENOMEM : error);
    return PL_TLS_NONE;
  }
  keyValid[key].store(true);
  return static_cast<uint32_t>(key);
}

void* plTlsGet(uint32_t index) {
  if (index >= PTHREAD_KEYS_MAX || !keyValid[index].load()) {
    lastError = PL_ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  lastError = 0;
  return pthread_getspecific(static_cast<pthread_key_t>(index));
}

bool plTlsSet(uint32_t index, void* value) {
  if (index >= PTHREAD_KEYS_MAX || !keyValid[index].load()) {
    lastError = PL_ERROR_INVALID_PARAMETER;
    return false;
  }
  int error = pthread_setspecific(static_cast<pthread_key_t>(index), value);
  if (error != 0) {
    plSetErrno(error);
    return false;
  }
  return true;
}

void plTlsFree(uint32_t index) {
  if (index >= PTHREAD_KEYS_MAX || !keyValid[index].exchange(false)) return;
  pthread_key_delete(static_cast<pthread_key_t>(index));
}

// ---- time --------------------------------------------------------------------------------------
void plGetLocalTime(PlLocalTime* out) {
  if (auto hook = pl_internal::localTimeHook.load()) return hook(out);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  localtime_r(&now.tv_sec, &local);
  out->year = static_cast<uint16_t>(local.tm_year + 1900);
  out->month = static_cast<uint16_t>(local.tm_mon + 1);
  out->dayOfWeek = static_cast<uint16_t>(local.tm_wday);
  out->day = static_cast<uint16_t>(local.tm_mday);
  out->hour = static_cast<uint16_t>(local.tm_hour);
  out->minute = static_cast<uint16_t>(local.tm_min);
  out->second = static_cast<uint16_t>(local.tm_sec);
  out->milliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
}

uint32_t plTickCount() {
  if (auto hook = pl_internal::tickCountHook.load()) return hook();
  return static_cast<uint32_t>(monotonicMs());
}

// ---- process -----------------------------------------------------------------------------------
uint32_t plProcessId() { return static_cast<uint32_t>(getpid()); }

const char* plCommandLine() {
  static std::string line = [] {
    std::string text;
    if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
      int c;
      while ((c = std::fgetc(f)) != EOF) text.push_back(c == 0 ? ' ' : static_cast<char>(c));
      std::fclose(f);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }();
  return line.c_str();
}

size_t plExecutablePath(char* buffer, size_t size) {
  if (size == 0) return 0;
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) {
    plSetErrno(errno);
    buffer[0] = '\0';
    return 0;
  }
  size_t length = static_cast<size_t>(n) < size - 1 ? static_cast<size_t>(n) : size - 1;
  std::memcpy(buffer, path, length);
  buffer[length] = '\0';
  return length;
}

void plExit(int code) { std::exit(code); }  // NOLINT(concurrency-mt-unsafe): its exit handlers are wanted
int plExitStatusOf(int code) { return code & 0xFF; }

// ---- environment -------------------------------------------------------------------------------
// Every variable the library reads comes through here. A program running with raised privileges
// (setuid, setgid, file capabilities) sees none, so whoever starts it cannot steer it.
const char* plGetEnv(const char* name) { return secure_getenv(name); }

// The tools set a variable before they start any thread: the environment has no thread-safe form.
bool plSetEnv(const char* name, const char* value) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  int result = value == nullptr ? unsetenv(name) : setenv(name, value, 1);
  if (result != 0) plSetErrno(errno);
  return result == 0;
}

// ---- message box -------------------------------------------------------------------------------
int plMessageBox(uintptr_t owner, const char* text, const char* caption, uint32_t style) {
  if (auto hook = pl_internal::messageBoxHook.load()) return hook(owner, text, caption, style);
  std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
  std::fflush(stderr);
  syslog(LOG_USER | LOG_ERR, "%s: %s", caption != nullptr ? caption : "", text != nullptr ? text : "");
  return 1;
}

// ---- running programs --------------------------------------------------------------------------
int plRunProgram(const char* const* arguments, const char* outputPath, uint32_t timeoutMs) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outputPath != nullptr)
    posix_spawn_file_actions_addopen(&actions, 1, outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int error = posix_spawn(&pid, arguments[0], &actions, nullptr, const_cast<char* const*>(arguments),
                          environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    plSetErrno(error);
    return -1;
  }
  int64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    int status;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (done < 0 && errno != EINTR) return -1;
    if (timeoutMs != PL_INFINITE && monotonicMs() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      lastError = PL_WAIT_TIMEOUT;
      return -1;
    }
    plSleep(2);
  }
}
