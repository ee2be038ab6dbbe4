// SPDX-License-Identifier: MIT
// The socket services on Windows: Winsock 2, non-blocking sockets, select, and a loopback UDP
// socket connected to itself as the wake (select waits on sockets only).
#include "sockets_system.h"

#include <mstcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>


namespace stream {
namespace {

// Keep-alive: the first probe after 10 idle seconds, then every 5 seconds (the system sends a
// fixed number of probes before it ends the connection).
constexpr ULONG kKeepIdleMs = 10000;
constexpr ULONG kKeepIntervalMs = 5000;

IoError translate(int error) {
  switch (error) {
    case 0: return IoError::None;
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    case WSAEINTR: return IoError::WouldBlock;
    case WSAECONNREFUSED: return IoError::Refused;
    case WSAETIMEDOUT: return IoError::TimedOut;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN: return IoError::Reset;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN: return IoError::Unreachable;
    case WSAEADDRINUSE:
    case WSAEACCES: return IoError::AddressInUse;
    case WSAEADDRNOTAVAIL: return IoError::AddressNotAvailable;
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT:
    case WSAEPROTONOSUPPORT: return IoError::FamilyNotSupported;
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY: return IoError::NoMemory;
    case WSANOTINITIALISED: return IoError::NotStarted;
    case WSAEMFILE: return IoError::TooManyFiles;
    case WSAEINVAL: return IoError::NotValidHere;
    default: return IoError::Other;
  }
}

IoError lastError() { return translate(WSAGetLastError()); }

SOCKET raw(Channel socket) { return static_cast<SOCKET>(socket); }

bool setNonBlocking(SOCKET socket) {
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) == 0;
}

void setOption(SOCKET socket, int level, int name, int value) {
  // Options that the system refuses leave its defaults: not a failure.
  (void)setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

void configureSession(SOCKET socket) {
  setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
  tcp_keepalive values{1, kKeepIdleMs, kKeepIntervalMs};
  DWORD returned = 0;
  (void)WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

int family(const Address& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes)->sa_family;
}

// A socket just made or accepted, set up as a session socket; closed when that fails.
IoError newSession(SOCKET socket) {
  if (socket == INVALID_SOCKET) return lastError();
  if (!setNonBlocking(socket)) {
    IoError error = lastError();
    closesocket(socket);
    return error;
  }
  configureSession(socket);
  return IoError::None;
}

}  // namespace

bool sockStartup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void sockCleanup() { WSACleanup(); }

ResolveError resolveFailure(int result) {
  switch (result) {
    case EAI_MEMORY: return ResolveError::NoMemory;
    case EAI_AGAIN: return ResolveError::TimedOut;
    case WSAEMFILE: return ResolveError::TooManyFiles;
    case WSANOTINITIALISED: return ResolveError::NotStarted;
    default: return ResolveError::UnknownHost;
  }
}

// ---- Lookups -----------------------------------------------------------------------------------
// Each lookup runs on a thread of its own, which holds a reference to this module until it has
// left it (FreeLibraryAndExitThread): a lookup left going on at the module's unload ends first.
// The Lookup is let go of by whichever of the thread and the caller is the last to leave it.

struct Lookup {
  LONG holders = 2;  // the thread and the caller
  HANDLE answered = nullptr;  // set by the thread once the answer is there
  HMODULE module = nullptr;
  LookupQuestion question;
  int result = 0;
  addrinfo* list = nullptr;
};

namespace {

void release(Lookup* lookup) {
  if (InterlockedDecrement(&lookup->holders) != 0) return;
  if (lookup->list != nullptr) freeaddrinfo(lookup->list);
  CloseHandle(lookup->answered);
  delete lookup;
}

DWORD WINAPI lookupThread(void* context) {
  auto* lookup = static_cast<Lookup*>(context);
  HMODULE module = lookup->module;
  lookup->result = getaddrinfo(lookup->question.name(), lookup->question.service, &lookup->question.hints,
                               &lookup->list);
  SetEvent(lookup->answered);
  release(lookup);
  FreeLibraryAndExitThread(module, 0);
}

}  // namespace

Lookup* sockLookupStart(const char* host, uint16_t port, bool forListener, ResolveError* error) {
  auto* lookup = newLookup<Lookup>(host, port, forListener, error);
  if (lookup == nullptr) return nullptr;
  *error = ResolveError::Other;
  lookup->answered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (lookup->answered == nullptr ||
      !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&lookupThread),
                          &lookup->module)) {
    if (lookup->answered != nullptr) CloseHandle(lookup->answered);
    delete lookup;
    return nullptr;
  }
  HANDLE thread = CreateThread(nullptr, 64 * 1024, lookupThread, lookup, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    FreeLibrary(lookup->module);
    CloseHandle(lookup->answered);
    delete lookup;
    return nullptr;
  }
  CloseHandle(thread);
  return lookup;
}

bool sockLookupWait(Lookup* lookup, int32_t timeoutMs) {
  return WaitForSingleObject(lookup->answered, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) ==
         WAIT_OBJECT_0;
}

ResolveError sockLookupEnd(Lookup* lookup, Address* addresses, int* count) {
  *count = 0;
  ResolveError answer = ResolveError::Other;
  if (WaitForSingleObject(lookup->answered, 0) == WAIT_OBJECT_0)
    answer = lookup->result == 0 ? copyAddresses(lookup->list, addresses, count) : resolveFailure(lookup->result);
  release(lookup);
  return answer;
}

IoError sockListen(const Address& address, Channel* listener) {
  *listener = kNoChannel;
  SOCKET socket = ::socket(family(address), SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return lastError();
  // Exclusive use: on Windows SO_REUSEADDR would let another program take over the port.
  setOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  if (family(address) == AF_INET6) setOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  if (!setNonBlocking(socket) ||
      bind(socket, reinterpret_cast<const sockaddr*>(address.bytes), static_cast<int>(address.length)) != 0 ||
      listen(socket, SOMAXCONN) != 0) {
    IoError error = lastError();
    closesocket(socket);
    return error;
  }
  *listener = static_cast<Channel>(socket);
  return IoError::None;
}

IoError sockAccept(Channel listener, Channel* session) {
  *session = kNoChannel;
  SOCKET socket = accept(raw(listener), nullptr, nullptr);
  if (IoError error = newSession(socket); error != IoError::None) return error;
  *session = static_cast<Channel>(socket);
  return IoError::None;
}

IoError sockConnectStart(const Address& address, Channel* session) {
  *session = kNoChannel;
  SOCKET socket = ::socket(family(address), SOCK_STREAM, IPPROTO_TCP);
  if (IoError error = newSession(socket); error != IoError::None) return error;
  if (connect(socket, reinterpret_cast<const sockaddr*>(address.bytes), static_cast<int>(address.length)) == 0) {
    *session = static_cast<Channel>(socket);
    return IoError::None;
  }
  int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) {
    *session = static_cast<Channel>(socket);
    return IoError::WouldBlock;
  }
  closesocket(socket);
  return translate(error);
}

IoError sockConnectResult(Channel session) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(raw(session), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    return lastError();
  return translate(error);
}

IoError sockSend(Channel session, const void* first, size_t firstLength, const void* second,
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
  return IoError::None;
}

// A reset reaches a receive as WSAECONNRESET. Wine's Winsock cannot tell a reset from an orderly
// end: its recv gives 0, and neither SO_ERROR nor FD_CLOSE's error code holds the reset.
IoError sockReceive(Channel session, void* buffer, size_t length, size_t* received) {
  *received = 0;
  int got = recv(raw(session), static_cast<char*>(buffer), static_cast<int>(length), 0);
  if (got == SOCKET_ERROR) return lastError();
  *received = static_cast<size_t>(got);
  return IoError::None;
}

bool sockHasTimedReceive() { return false; }

// Never called by the core here (sockHasTimedReceive is false): a plain read.
IoError sockReceiveTimed(Channel session, void* buffer, size_t length, size_t* received) {
  return sockReceive(session, buffer, length, received);
}

void sockShutdownWrite(Channel session) { (void)shutdown(raw(session), SD_SEND); }

void sockClose(Channel socket) {
  if (socket != kNoChannel) closesocket(raw(socket));
}

WaitResult sockWait(const Channel* sockets, int count, WaitFor purpose, Wake wake, int32_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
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
    if (wake != kNoWake && FD_ISSET(static_cast<SOCKET>(wake), &readable)) return WaitResult::Woken;
    return WaitResult::Ready;
  }
}

IoError wakeCreate(Wake* wake) {
  *wake = kNoWake;
  SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket == INVALID_SOCKET) return lastError();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !setNonBlocking(socket)) {
    IoError error = lastError();
    closesocket(socket);
    return error;
  }
  *wake = static_cast<Wake>(socket);
  return IoError::None;
}

void wakeSignal(Wake wake) {
  char one = 1;
  (void)send(static_cast<SOCKET>(wake), &one, 1, 0);
}

void wakeDrain(Wake wake) {
  char buffer[16];
  for (int i = 0; i < 64; ++i) {
    if (recv(static_cast<SOCKET>(wake), buffer, sizeof buffer, 0) <= 0) return;
  }
}

void wakeClose(Wake wake) {
  if (wake != kNoWake) closesocket(static_cast<SOCKET>(wake));
}

bool environmentText(const char* name, char* text, size_t size) {
  // The process environment itself, whichever C run-time set it.
  DWORD length = GetEnvironmentVariableA(name, text, static_cast<DWORD>(size));
  return length != 0 && length < size;
}

}  // namespace stream
