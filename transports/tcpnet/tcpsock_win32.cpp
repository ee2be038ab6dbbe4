// tcpnet's sockets on Windows: Winsock 2, non-blocking sockets, select, and a loopback UDP
// socket connected to itself as the wake (select waits on sockets only).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tcpsock.h"

namespace tcpnet {
namespace {

// Keep-alive: the first probe after 10 idle seconds, then every 5 seconds (the system sends a
// fixed number of probes before it ends the connection).
constexpr ULONG kKeepIdleMs = 10000;
constexpr ULONG kKeepIntervalMs = 5000;

// Maps Winsock error numbers to the SockError set; a number not listed becomes Other. It also
// takes the 0 that SO_ERROR holds when nothing failed, which is why sockConnectResult can pass its
// value straight in.
SockError translate(int error) {
  switch (error) {
    case 0: return SockError::None;
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    // An interrupted call has done nothing, so it is reported like one that would have to wait:
    // the caller simply tries again.
    case WSAEINTR: return SockError::WouldBlock;
    case WSAECONNREFUSED: return SockError::Refused;
    case WSAETIMEDOUT: return SockError::TimedOut;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN: return SockError::Reset;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN: return SockError::Unreachable;
    case WSAEADDRINUSE:
    // Winsock's bind answers WSAEACCES, not WSAEADDRINUSE, when another socket holds the port for
    // exclusive use, so both mean a taken port.
    case WSAEACCES: return SockError::AddressInUse;
    case WSAEADDRNOTAVAIL: return SockError::AddressNotAvailable;
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT:
    case WSAEPROTONOSUPPORT: return SockError::FamilyNotSupported;
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY: return SockError::NoMemory;
    case WSANOTINITIALISED: return SockError::NotStarted;
    default: return SockError::Other;
  }
}

// Reads the thread's last error, so it has to run before any other Winsock call, closesocket
// included, can replace that value.
SockError lastError() { return translate(WSAGetLastError()); }

SOCKET raw(Sock socket) { return static_cast<SOCKET>(socket); }

bool setNonBlocking(SOCKET socket) {
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) == 0;
}

void setOption(SOCKET socket, int level, int name, int value) {
  // Options that the system refuses leave its defaults: not a failure.
  (void)setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// Shared by sockAccept and sockConnectStart, so both ends of a session behave alike. A refused
// option leaves the session usable.
void configureSession(SOCKET socket) {
  setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
  // On, first probe, interval, both times in milliseconds. SO_KEEPALIVE alone would use the
  // system's default idle time, which is two hours.
  tcp_keepalive values{1, kKeepIdleMs, kKeepIntervalMs};
  DWORD returned = 0;
  (void)WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

// Each sockaddr variant starts with its family, so it can be read before the real type is known.
// The address must already be filled in.
int family(const SockAddress& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes)->sa_family;
}

}  // namespace

// Winsock counts successful starts per process: each one needs its own sockCleanup.
bool sockStartup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void sockCleanup() { WSACleanup(); }

SockError sockResolve(const char* host, uint16_t port, bool forListener, bool literal,
                      SockAddress* addresses, int* count) {
  *count = 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from returning the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICHOST makes a host that is not a numeric address fail without asking a name service.
  // AI_PASSIVE matters only for a null host: wildcard addresses with it, loopback without it.
  hints.ai_flags = AI_NUMERICSERV | (forListener ? AI_PASSIVE : 0) | (literal ? AI_NUMERICHOST : 0);
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo* list = nullptr;
  int result = getaddrinfo(host[0] != '\0' ? host : nullptr, service, &hints, &list);
  if (result != 0) {
    // Only lack of memory and a missing startup are kept apart; every other lookup failure is
    // UnknownHost. There is no list to free on this path.
    if (result == EAI_MEMORY) return SockError::NoMemory;
    if (result == WSANOTINITIALISED) return SockError::NotStarted;
    return SockError::UnknownHost;
  }
  // Keeps the system's order and stops at kMaxAddresses: of 11 results the first 8 are returned. A
  // skipped entry leaves no gap, since the count moves only after a copy.
  for (addrinfo* item = list; item != nullptr && *count < kMaxAddresses; item = item->ai_next) {
    if (item->ai_addrlen > sizeof addresses[0].bytes) continue;
    std::memcpy(addresses[*count].bytes, item->ai_addr, item->ai_addrlen);
    addresses[*count].length = static_cast<uint32_t>(item->ai_addrlen);
    ++*count;
  }
  freeaddrinfo(list);
  return *count > 0 ? SockError::None : SockError::UnknownHost;
}

SockError sockListen(const SockAddress& address, Sock* listener) {
  *listener = kNoSock;
  SOCKET socket = ::socket(family(address), SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return lastError();
  // Exclusive use: on Windows SO_REUSEADDR would let another program take over the port.
  setOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  // Like the exclusive use above, this has to be set before bind to have an effect.
  if (family(address) == AF_INET6) setOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  if (!setNonBlocking(socket) ||
      bind(socket, reinterpret_cast<const sockaddr*>(address.bytes), static_cast<int>(address.length)) != 0 ||
      listen(socket, SOMAXCONN) != 0) {
    // Taken before closesocket, which may overwrite the last error.
    SockError error = lastError();
    closesocket(socket);
    return error;
  }
  *listener = static_cast<Sock>(socket);
  return SockError::None;
}

// The listener is non-blocking, so with no connection waiting this returns WouldBlock instead of
// waiting.
SockError sockAccept(Sock listener, Sock* session) {
  *session = kNoSock;
  SOCKET socket = accept(raw(listener), nullptr, nullptr);
  if (socket == INVALID_SOCKET) return lastError();
  if (!setNonBlocking(socket)) {
    SockError error = lastError();
    closesocket(socket);
    return error;
  }
  configureSession(socket);
  *session = static_cast<Sock>(socket);
  return SockError::None;
}

SockError sockConnectStart(const SockAddress& address, Sock* session) {
  *session = kNoSock;
  SOCKET socket = ::socket(family(address), SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return lastError();
  if (!setNonBlocking(socket)) {
    SockError error = lastError();
    closesocket(socket);
    return error;
  }
  // Set before connect, so the options already hold when the connection is made.
  configureSession(socket);
  if (connect(socket, reinterpret_cast<const sockaddr*>(address.bytes), static_cast<int>(address.length)) == 0) {
    *session = static_cast<Sock>(socket);
    return SockError::None;
  }
  int error = WSAGetLastError();
  // The usual result for a non-blocking socket: the connect goes on in the background and the
  // caller now owns the open socket.
  if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) {
    *session = static_cast<Sock>(socket);
    return SockError::WouldBlock;
  }
  closesocket(socket);
  return translate(error);
}

// Meaningful once the wait for the connect has ended. Reading SO_ERROR also clears it, so a
// failure is reported once.
SockError sockConnectResult(Sock session) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(raw(session), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    return lastError();
  return translate(error);
}

bool sockIsSelfConnected(Sock session) {
  sockaddr_storage local{}, peer{};
  int localLength = sizeof local, peerLength = sizeof peer;
  if (getsockname(raw(session), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(raw(session), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return false;
  return localLength == peerLength && std::memcmp(&local, &peer, static_cast<size_t>(localLength)) == 0;
}

// The system may take fewer bytes than offered; the caller continues from *sent. WSABUF wants
// non-const pointers, but WSASend only reads through them.
SockError sockSend(Sock session, const void* first, size_t firstLength, const void* second,
                   size_t secondLength, size_t* sent) {
  *sent = 0;
  WSABUF parts[2];
  parts[0].buf = static_cast<char*>(const_cast<void*>(first));
  parts[0].len = static_cast<ULONG>(firstLength);
  parts[1].buf = static_cast<char*>(const_cast<void*>(second));
  parts[1].len = static_cast<ULONG>(secondLength);
  DWORD written = 0;
  if (WSASend(raw(session), parts, secondLength > 0 ? 2 : 1, &written, 0, nullptr, nullptr) != 0)
    return lastError();
  *sent = written;
  return SockError::None;
}

SockError sockReceive(Sock session, void* buffer, size_t length, size_t* received) {
  *received = 0;
  // 0 from recv is the partner's orderly end and passes through as None with *received 0.
  int got = recv(raw(session), static_cast<char*>(buffer), static_cast<int>(length), 0);
  if (got == SOCKET_ERROR) return lastError();
  *received = static_cast<size_t>(got);
  return SockError::None;
}

// Never called here (kHaveTimedReceive is false): a plain read.
SockError sockReceiveTimed(Sock session, void* buffer, size_t length, size_t* received) {
  return sockReceive(session, buffer, length, received);
}

// Ends only the sending direction: data already queued still goes out and this side can go on
// reading.
void sockShutdownWrite(Sock session) { (void)shutdown(raw(session), SD_SEND); }

void sockClose(Sock socket) {
  if (socket != kNoSock) closesocket(raw(socket));
}

// Needs at least one socket or a wake, as Winsock's select refuses empty sets. The deadline is
// fixed once, so an interrupted select resumes with the time left, not the full time-out. A
// time-out of 0 looks once without waiting.
WaitResult sockWait(const Sock* sockets, int count, WaitFor purpose, Wake wake, int32_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    // Rebuilt on each pass because select overwrites the sets with its results.
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (int i = 0; i < count; ++i) {
      if (purpose == WaitFor::Read) FD_SET(raw(sockets[i]), &readable);
      else FD_SET(raw(sockets[i]), &writable);
      // A connect that fails is reported among the failed sockets, not the writable ones.
      if (purpose == WaitFor::Connect) FD_SET(raw(sockets[i]), &failed);
    }
    if (wake != kNoWake) FD_SET(static_cast<SOCKET>(wake), &readable);
    timeval limit{};
    timeval* wait = nullptr;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      long long micros = left.count() > 0 ? left.count() : 0;
      // With 1500000 microseconds left this gives 1 second and 500000 microseconds. A negative
      // time-out skips the block, and the null pointer makes select wait without limit.
      limit.tv_sec = static_cast<long>(micros / 1000000);
      limit.tv_usec = static_cast<long>(micros % 1000000);
      wait = &limit;
    }
    int ready = select(0, &readable, &writable, &failed, wait);
    if (ready == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      return WaitResult::Failed;
    }
    if (ready == 0) return WaitResult::TimedOut;
    // The wake is tested first, so a signal wins when a socket is ready too. Ready does not say
    // which socket it was.
    if (wake != kNoWake && FD_ISSET(static_cast<SOCKET>(wake), &readable)) return WaitResult::Woken;
    return WaitResult::Ready;
  }
}

// Binding to port 0 lets the system pick a free port, getsockname reads it back, and connecting to
// that address makes whatever is sent arrive on the same socket. Being connected, it takes no
// datagrams from other senders.
Wake wakeCreate() {
  SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket == INVALID_SOCKET) return kNoWake;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !setNonBlocking(socket)) {
    closesocket(socket);
    return kNoWake;
  }
  return static_cast<Wake>(socket);
}

// The byte's value has no meaning. The datagram stays queued until drained, so a signal sent
// before the wait begins still ends it.
void wakeSignal(Wake wake) {
  char one = 1;
  (void)send(static_cast<SOCKET>(wake), &one, 1, 0);
}

void wakeDrain(Wake wake) {
  char buffer[16];
  // Each recv takes one signal, and the socket being non-blocking, an empty queue ends the loop.
  // The bound keeps it finite while other threads go on signalling.
  for (int i = 0; i < 64; ++i) {
    if (recv(static_cast<SOCKET>(wake), buffer, sizeof buffer, 0) <= 0) return;
  }
}

void wakeClose(Wake wake) {
  if (wake != kNoWake) closesocket(static_cast<SOCKET>(wake));
}

uint32_t sockEnvironmentNumber(const char* name, uint32_t fallback, uint32_t min, uint32_t max) {
  // The process environment itself, whichever C run-time set it.
  char text[32];
  DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
  // 0 means unset or empty. When the text does not fit, the result is the size needed, so at most
  // 31 characters are accepted.
  if (length == 0 || length >= sizeof text) return fallback;
  char* end = nullptr;
  // strtoul accepts a minus sign and wraps the value: "-1" would become 4294967295.
  if (text[0] == '-') return fallback;
  unsigned long value = std::strtoul(text, &end, 10);
  // The whole text must be the number: "500ms" stops at "m" and gives the fallback. A value out of
  // range is not clamped: with a maximum of 10000, "20000" gives the fallback too.
  if (*end != '\0' || value < min || value > max) return fallback;
  return static_cast<uint32_t>(value);
}

}  // namespace tcpnet
