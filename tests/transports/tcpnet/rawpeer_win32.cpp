// SPDX-License-Identifier: MIT
// RawPeer on Windows: Winsock and select.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>

#include "rawpeer.h"

namespace {

// Plays the loopback partner over Winsock, which startup must have started before a socket can be
// made here. A peer holds its SOCKET in socket_ until close or a move gives it up. Waits go
// through select; connect switches to non-blocking mode for the attempt and back on success, so
// sendAll and receiveAll then work on a blocking socket and treat a failed call as final. Failures
// show as false, 0 or a peer that is not open.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

enum class Ready { Read, Write, Connect };

bool waitFor(SOCKET socket, Ready what, uint32_t timeoutMs) {
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if (what == Ready::Read) FD_SET(socket, &readable);
  else FD_SET(socket, &writable);
  // Winsock reports a failed connect in the except set, not the write set, so a connect has to
  // watch both.
  if (what == Ready::Connect) FD_SET(socket, &failed);
  // 2500 ms becomes 2 seconds and 500000 microseconds.
  timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
  int ready = select(0, &readable, &writable, &failed, &limit);
  // A refused connect makes select return above 0 yet gives false here.
  return ready > 0 && !FD_ISSET(socket, &failed);
}

bool setBlocking(SOCKET socket, bool blocking) {
  // FIONBIO takes 1 for non-blocking, the reverse of the parameter.
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

}  // namespace

RawPeer& RawPeer::operator=(RawPeer&& other) noexcept {
  if (this != &other) {
    // Closing first and emptying other leaves one owner per socket, so none is leaked or closed
    // twice.
    close();
    socket_ = other.socket_;
    other.socket_ = kNone;
  }
  return *this;
}

bool RawPeer::startup() {
  // The static initialiser runs once even when several threads call; later calls return that first
  // result, failed or not.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

bool RawPeer::canLimitDescriptors() { return false; }
bool RawPeer::limitDescriptors(int /*headroom*/) { return false; }

// A port below the system's range of ephemeral ports, free on every local address: ports the
// system hands to outgoing connections may still be held by their TIME_WAIT state, which keeps a
// listener on every address from binding them.
uint16_t RawPeer::freePort() {
  static std::atomic<uint32_t> next{0};
  uint32_t start = static_cast<uint32_t>(GetCurrentProcessId()) * 7919u;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Process id 4 gives start 31676, remainder 7676, so port 27676 is tried first and 27773 next.
    uint16_t port = static_cast<uint16_t>(20000 + (start + next.fetch_add(1) * 97u) % 12000);
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) return 0;
    sockaddr_in address = loopback(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(socket);
    if (free) return port;
  }
  return 0;
}

uint16_t RawPeer::listen(uint16_t port, int backlog) {
  close();
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return 0;
  sockaddr_in address = loopback(port);
  int length = sizeof address;
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket, backlog) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(socket);
    return 0;
  }
  socket_ = static_cast<uintptr_t>(socket);
  return ntohs(address.sin_port);
}

RawPeer RawPeer::accept(uint32_t timeoutMs) {
  if (!open() || !waitFor(static_cast<SOCKET>(socket_), Ready::Read, timeoutMs)) return RawPeer();
  SOCKET session = ::accept(static_cast<SOCKET>(socket_), nullptr, nullptr);
  if (session == INVALID_SOCKET) return RawPeer();
  // Blocking mode is set outright because sendAll and receiveAll have no retry for WSAEWOULDBLOCK.
  setBlocking(session, true);
  return RawPeer(static_cast<uintptr_t>(session));
}

bool RawPeer::connect(uint16_t port, uint32_t timeoutMs) {
  close();
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return false;
  socket_ = static_cast<uintptr_t>(socket);
  if (!setBlocking(socket, false)) return false;
  sockaddr_in address = loopback(port);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // On a time-out the socket stays held and non-blocking with its attempt pending, which
    // Unanswered needs.
    if (WSAGetLastError() != WSAEWOULDBLOCK || !waitFor(socket, Ready::Connect, timeoutMs)) return false;
  }
  return setBlocking(socket, true);
}

bool RawPeer::sendAll(const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    int sent = ::send(static_cast<SOCKET>(socket_), p, static_cast<int>(length), 0);
    if (sent <= 0) return false;
    p += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

bool RawPeer::waitReadable(uint32_t timeoutMs) { return waitFor(static_cast<SOCKET>(socket_), Ready::Read, timeoutMs); }

bool RawPeer::receiveAll(void* data, size_t length, uint32_t timeoutMs) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    // The time-out bounds each wait for more bytes, not the whole read.
    if (!waitReadable(timeoutMs)) return false;
    int got = ::recv(static_cast<SOCKET>(socket_), p, static_cast<int>(length), 0);
    if (got <= 0) return false;
    p += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool RawPeer::seesEnd(uint32_t timeoutMs) {
  char byte;
  if (!waitReadable(timeoutMs)) return false;
  // 0 is an orderly end, and an error such as a reset counts as one too; a data byte gives false
  // and is taken from the stream.
  return ::recv(static_cast<SOCKET>(socket_), &byte, 1, 0) <= 0;
}

void RawPeer::reset() {
  if (!open()) return;
  // Linger on with zero seconds turns the close below into a reset.
  linger hard{1, 0};
  setsockopt(static_cast<SOCKET>(socket_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  close();
}

bool RawPeer::canReset() {
  // Wine (its ntdll names its version) ends a closed socket in order before any reset.
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports wine_get_version and Windows' own does not, so finding it means no reset;
  // without a module handle the answer is true.
  return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

void RawPeer::close() {
  if (open()) closesocket(static_cast<SOCKET>(socket_));
  // With kNone set, a second close, such as the destructor's after reset, does nothing.
  socket_ = kNone;
}
