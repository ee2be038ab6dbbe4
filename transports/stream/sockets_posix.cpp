// SPDX-License-Identifier: MIT
// The socket services on POSIX: BSD sockets, poll, an eventfd as the wake. Listeners and connects
// in progress are non-blocking; a session socket blocks, with a receive time-out, so that
// sockReceiveTimed can wait in recv itself, and every other call on it passes MSG_DONTWAIT.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "resident.h"
#include "sockets_system.h"

namespace stream {
namespace {

// Keep-alive: the first probe after 10 idle seconds, then every 5 seconds, 3 unanswered probes
// end the connection. Unacknowledged data ends it after 30 seconds.
constexpr int kKeepIdleSeconds = 10;
constexpr int kKeepIntervalSeconds = 5;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 30000;

IoError translate(int error) {
  switch (error) {
    case 0: return IoError::None;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case EINTR: return IoError::WouldBlock;
    case ECONNREFUSED: return IoError::Refused;
    case ETIMEDOUT: return IoError::TimedOut;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return IoError::Reset;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN: return IoError::Unreachable;
    case EADDRINUSE: return IoError::AddressInUse;
    case EADDRNOTAVAIL: return IoError::AddressNotAvailable;
    case EAFNOSUPPORT:
    case EPFNOSUPPORT:
    case EPROTONOSUPPORT: return IoError::FamilyNotSupported;
    case ENOMEM:
    case ENOBUFS: return IoError::NoMemory;
    case EMFILE:
    case ENFILE: return IoError::TooManyFiles;
    case EINVAL: return IoError::NotValidHere;
    default: return IoError::Other;
  }
}

int fd(Channel socket) { return static_cast<int>(socket); }

void setOption(int socket, int level, int name, int value) {
  // Options that the system refuses (an older kernel) leave its defaults: not a failure.
  (void)setsockopt(socket, level, name, &value, sizeof value);
}

// A session socket once connected: unacknowledged data ends it after kUserTimeoutMs (set only now:
// while connecting, the user time-out would cut a connect time-out longer than it); blocking,
// with the bound of sockReceiveTimed as its receive time-out (a failure leaves it non-blocking,
// where a timed receive returns at once instead).
void connected(int socket) {
  unsigned timeout = kUserTimeoutMs;
  (void)setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
  timeval bound{0, suseconds_t{Backend::kTimedReceiveMs} * 1000};
  if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) return;
  int flags = fcntl(socket, F_GETFL);
  if (flags != -1) (void)fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
}

void configureSession(int socket) {
  setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
  setOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
  setOption(socket, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
}

int family(const Address& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes)->sa_family;
}

}  // namespace

bool sockStartup() { return true; }
void sockCleanup() {}

ResolveError resolveFailure(int result) {
  switch (result) {
    case EAI_MEMORY: return ResolveError::NoMemory;
    case EAI_AGAIN: return ResolveError::TimedOut;
    case EAI_SYSTEM:
      switch (translate(errno)) {
        case IoError::NoMemory: return ResolveError::NoMemory;
        case IoError::TooManyFiles: return ResolveError::TooManyFiles;
        case IoError::Other: return ResolveError::Other;
        default: return ResolveError::UnknownHost;
      }
    default: return ResolveError::UnknownHost;
  }
}

// ---- Lookups -----------------------------------------------------------------------------------
#if !defined(__SANITIZE_THREAD__)
// The system's resolver threads do the work and write only into the Lookup, on the heap; no code
// of this module runs on them, so a lookup left going on cannot outlive the module's code.
struct Lookup {
  gaicb request{};
  LookupQuestion question;
};

namespace {

// Lookups ended while still going on; each is let go of once it has finished.
struct Abandoned {
  std::mutex lock;
  std::vector<Lookup*> lookups;
};

Abandoned& abandoned() {
  static constinit stream::Resident<Abandoned> resident;  // never destroyed, as the core's state
  return resident.get();
}

void release(Lookup* lookup) {
  if (lookup->request.ar_result != nullptr) freeaddrinfo(lookup->request.ar_result);
  delete lookup;
}

// Lets go of the abandoned lookups that have finished.
void reapAbandoned() {
  Abandoned& a = abandoned();
  std::lock_guard<std::mutex> hold(a.lock);
  for (size_t i = 0; i < a.lookups.size();) {
    if (gai_error(&a.lookups[i]->request) == EAI_INPROGRESS) {
      ++i;
    } else {
      release(a.lookups[i]);
      a.lookups[i] = a.lookups.back();
      a.lookups.pop_back();
    }
  }
}

}  // namespace

Lookup* sockLookupStart(const char* host, uint16_t port, bool forListener, ResolveError* error) {
  reapAbandoned();
  auto* lookup = newLookup<Lookup>(host, port, forListener, error);
  if (lookup == nullptr) return nullptr;
  lookup->request.ar_name = lookup->question.name();
  lookup->request.ar_service = lookup->question.service;
  lookup->request.ar_request = &lookup->question.hints;
  gaicb* list[1] = {&lookup->request};
  int result = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (result != 0) {
    *error = resolveFailure(result);
    delete lookup;
    return nullptr;
  }
  return lookup;
}

bool sockLookupWait(Lookup* lookup, int32_t timeoutMs) {
  const gaicb* list[1] = {&lookup->request};
  timespec bound{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  // Returns early on a signal too: the caller looks again.
  (void)gai_suspend(list, 1, timeoutMs < 0 ? nullptr : &bound);
  return gai_error(&lookup->request) != EAI_INPROGRESS;
}

ResolveError sockLookupEnd(Lookup* lookup, Address* addresses, int* count) {
  *count = 0;
  int result = gai_error(&lookup->request);
  if (result == EAI_INPROGRESS && gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
    Abandoned& a = abandoned();
    std::lock_guard<std::mutex> hold(a.lock);
    try {
      a.lookups.push_back(lookup);
    } catch (...) {
      // Kept by nobody: a few bytes lost rather than freed under the resolver's feet.
    }
    return ResolveError::Other;
  }
  result = gai_error(&lookup->request);
  ResolveError answer = result == 0 ? copyAddresses(lookup->request.ar_result, addresses, count)
                                    : result == EAI_CANCELED || result == EAI_INPROGRESS ? ResolveError::Other
                                                                                       : resolveFailure(result);
  release(lookup);
  return answer;
}

#else
// ThreadSanitizer cannot follow the threads getaddrinfo_a starts inside the C library (they crash
// in its allocator), so a build with it looks names up on a thread of its own, which holds the
// Lookup with the caller: whichever leaves it last lets go of it.

struct Lookup {
  std::atomic<int> holders{2};
  std::atomic<bool> answered{false};
  std::mutex lock;
  std::condition_variable done;
  LookupQuestion question;
  int result = 0;
  addrinfo* list = nullptr;
};

namespace {

void release(Lookup* lookup) {
  if (lookup->holders.fetch_sub(1) != 1) return;
  if (lookup->list != nullptr) freeaddrinfo(lookup->list);
  delete lookup;
}

}  // namespace

Lookup* sockLookupStart(const char* host, uint16_t port, bool forListener, ResolveError* error) {
  auto* lookup = newLookup<Lookup>(host, port, forListener, error);
  if (lookup == nullptr) return nullptr;
  try {
    std::thread([lookup] {
      int result = getaddrinfo(lookup->question.name(), lookup->question.service, &lookup->question.hints,
                               &lookup->list);
      {
        std::lock_guard<std::mutex> hold(lookup->lock);
        lookup->result = result;
        lookup->answered = true;
      }
      lookup->done.notify_all();
      release(lookup);
    }).detach();
  } catch (...) {
    *error = ResolveError::Other;
    delete lookup;
    return nullptr;
  }
  return lookup;
}

bool sockLookupWait(Lookup* lookup, int32_t timeoutMs) {
  std::unique_lock<std::mutex> hold(lookup->lock);
  if (timeoutMs < 0) lookup->done.wait(hold, [&] { return lookup->answered.load(); });
  else lookup->done.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return lookup->answered.load(); });
  return lookup->answered;
}

ResolveError sockLookupEnd(Lookup* lookup, Address* addresses, int* count) {
  *count = 0;
  ResolveError answer = ResolveError::Other;
  {
    std::lock_guard<std::mutex> hold(lookup->lock);
    if (lookup->answered)
      answer = lookup->result == 0 ? copyAddresses(lookup->list, addresses, count) : resolveFailure(lookup->result);
  }
  release(lookup);
  return answer;
}
#endif

IoError sockListen(const Address& address, Channel* listener) {
  *listener = kNoChannel;
  int socket = ::socket(family(address), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket < 0) return translate(errno);
  // Reuse lets a restarted listener bind while old connections linger in TIME_WAIT; on POSIX it
  // never lets a second listener take a port that is being listened on.
  setOption(socket, SOL_SOCKET, SO_REUSEADDR, 1);
  if (family(address) == AF_INET6) setOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  if (bind(socket, reinterpret_cast<const sockaddr*>(address.bytes), address.length) != 0 ||
      listen(socket, SOMAXCONN) != 0) {
    IoError error = translate(errno);
    close(socket);
    return error;
  }
  *listener = static_cast<Channel>(socket);
  return IoError::None;
}

IoError sockAccept(Channel listener, Channel* session) {
  *session = kNoChannel;
  int socket = accept4(fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (socket < 0) return translate(errno);
  configureSession(socket);
  connected(socket);
  *session = static_cast<Channel>(socket);
  return IoError::None;
}

IoError sockConnectStart(const Address& address, Channel* session) {
  *session = kNoChannel;
  int socket = ::socket(family(address), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket < 0) return translate(errno);
  configureSession(socket);
  if (connect(socket, reinterpret_cast<const sockaddr*>(address.bytes), address.length) == 0) {
    connected(socket);
    *session = static_cast<Channel>(socket);
    return IoError::None;
  }
  int error = errno;
  if (error == EINPROGRESS || error == EINTR) {
    *session = static_cast<Channel>(socket);
    return IoError::WouldBlock;
  }
  close(socket);
  return translate(error);
}

IoError sockConnectResult(Channel session) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd(session), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return translate(errno);
  if (error == 0) connected(fd(session));
  return translate(error);
}

IoError sockSend(Channel session, const void* first, size_t firstLength, const void* second,
                   size_t secondLength, size_t* sent) {
  *sent = 0;
  iovec parts[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = secondLength > 0 ? 2 : 1;
  for (;;) {
    // MSG_NOSIGNAL: a partner that has gone gives EPIPE here, never a SIGPIPE to the program.
    ssize_t written = sendmsg(fd(session), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written >= 0) {
      *sent = static_cast<size_t>(written);
      return IoError::None;
    }
    if (errno != EINTR) return translate(errno);
  }
}

namespace {
IoError receive(Channel session, void* buffer, size_t length, size_t* received, int flags) {
  *received = 0;
  for (;;) {
    ssize_t got = recv(fd(session), buffer, length, flags);
    if (got >= 0) {
      *received = static_cast<size_t>(got);
      return IoError::None;
    }
    if (errno != EINTR) return translate(errno);
  }
}
}  // namespace

IoError sockReceive(Channel session, void* buffer, size_t length, size_t* received) {
  return receive(session, buffer, length, received, MSG_DONTWAIT);
}

bool sockHasTimedReceive() { return true; }

IoError sockReceiveTimed(Channel session, void* buffer, size_t length, size_t* received) {
  return receive(session, buffer, length, received, 0);
}

void sockShutdownWrite(Channel session) { (void)shutdown(fd(session), SHUT_WR); }

void sockClose(Channel socket) {
  if (socket != kNoChannel) close(fd(socket));
}

WaitResult sockWait(const Channel* sockets, int count, WaitFor purpose, Wake wake, int32_t timeoutMs) {
  constexpr int kMost = kMaxAddresses + 1;
  pollfd items[kMost];
  int used = 0;
  short events = purpose == WaitFor::Read ? POLLIN : POLLOUT;
  for (int i = 0; i < count && used < kMost - 1; ++i) items[used++] = {fd(sockets[i]), events, 0};
  if (wake != kNoWake) items[used++] = {static_cast<int>(wake), POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = timeoutMs < 0 ? -1 : 0;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int ready = poll(items, static_cast<nfds_t>(used), wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Failed;
    }
    if (ready == 0) return WaitResult::TimedOut;
    if (wake != kNoWake && items[used - 1].revents != 0) return WaitResult::Woken;
    return WaitResult::Ready;
  }
}

IoError wakeCreate(Wake* wake) {
  int event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  *wake = event < 0 ? kNoWake : static_cast<Wake>(event);
  return event < 0 ? translate(errno) : IoError::None;
}

void wakeSignal(Wake wake) {
  uint64_t one = 1;
  // The counter only overflows after 2^64 - 1 signals; a full one is readable all the same.
  (void)!write(static_cast<int>(wake), &one, sizeof one);
}

void wakeDrain(Wake wake) {
  uint64_t value;
  (void)!read(static_cast<int>(wake), &value, sizeof value);
}

void wakeClose(Wake wake) {
  if (wake != kNoWake) close(static_cast<int>(wake));
}

bool environmentText(const char* name, char* text, size_t size) {
  const char* value = secure_getenv(name);  // none for a program running with raised privileges
  if (value == nullptr) return false;
  size_t length = std::strlen(value);
  if (length >= size) return false;
  std::memcpy(text, value, length + 1);
  return true;
}

}  // namespace stream
