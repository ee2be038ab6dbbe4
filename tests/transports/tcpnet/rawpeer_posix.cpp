// SPDX-License-Identifier: MIT
// RawPeer on POSIX: BSD sockets and poll.
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "rawpeer.h"

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// True also when poll reports just an error or hang-up, which the caller's next socket call then
// brings out. A signal restarts the wait with the full time-out.
bool waitFor(int socket, short events, uint32_t timeoutMs) {
  pollfd item{socket, events, 0};
  int ready;
  do {
    ready = poll(&item, 1, static_cast<int>(timeoutMs));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

RawPeer& RawPeer::operator=(RawPeer&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = other.socket_;
    other.socket_ = kNone;
  }
  return *this;
}

bool RawPeer::startup() { return true; }

bool RawPeer::canLimitDescriptors() { return true; }

bool RawPeer::limitDescriptors(int headroom) {
  DIR* open = opendir("/proc/self/fd");
  if (open == nullptr) return false;
  // Names starting with a dot are directory entries, not descriptors. With 0, 1 and 2 open,
  // opendir adds a fourth, so headroom 5 sets the limit to 9 and leaves 6 free after closedir.
  int count = 0;
  while (dirent* entry = readdir(open)) count += entry->d_name[0] != '.';
  closedir(open);  // its own descriptor was counted: one more of headroom
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(count + headroom);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A port below the system's range of ephemeral ports, free on every local address: ports the
// system hands to outgoing connections may still be held by their TIME_WAIT state, which keeps a
// listener on every address from binding them.
uint16_t RawPeer::freePort() {
  static std::atomic<uint32_t> next{0};
  uint32_t start = static_cast<uint32_t>(getpid()) * 7919u;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Process id 1000 gives start 7919000, remainder 11000, so the first port tried is 31000 and
    // the next 31097. The shared counter moves on across calls and threads.
    uint16_t port = static_cast<uint16_t>(20000 + (start + next.fetch_add(1) * 97u) % 12000);
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0) return 0;
    sockaddr_in address = loopback(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    if (free) return port;
  }
  return 0;
}

uint16_t RawPeer::listen(uint16_t port, int backlog) {
  close();
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) return 0;
  sockaddr_in address = loopback(port);
  socklen_t length = sizeof address;
  // getsockname overwrites address with the bound one, so port 0 comes back as the number the
  // system picked.
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket, backlog) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(socket);
    return 0;
  }
  socket_ = static_cast<uintptr_t>(socket);
  return ntohs(address.sin_port);
}

RawPeer RawPeer::accept(uint32_t timeoutMs) {
  if (!open() || !waitFor(static_cast<int>(socket_), POLLIN, timeoutMs)) return RawPeer();
  int session = ::accept(static_cast<int>(socket_), nullptr, nullptr);
  return session < 0 ? RawPeer() : RawPeer(static_cast<uintptr_t>(session));
}

bool RawPeer::connect(uint16_t port, uint32_t timeoutMs) {
  close();
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (socket < 0) return false;
  socket_ = static_cast<uintptr_t>(socket);
  sockaddr_in address = loopback(port);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // After a time-out the socket is still held, so the attempt stays pending; Unanswered relies
    // on that to keep a backlog full.
    if (errno != EINPROGRESS || !waitFor(socket, POLLOUT, timeoutMs)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    // POLLOUT comes for a refused attempt as well; SO_ERROR tells the two apart.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  return true;
}

bool RawPeer::sendAll(const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    if (!waitFor(static_cast<int>(socket_), POLLOUT, 10000)) return false;
    // MSG_NOSIGNAL turns a write to a closed partner into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t sent = ::send(static_cast<int>(socket_), p, length, MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent <= 0) return false;
    p += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

bool RawPeer::waitReadable(uint32_t timeoutMs) { return waitFor(static_cast<int>(socket_), POLLIN, timeoutMs); }

bool RawPeer::receiveAll(void* data, size_t length, uint32_t timeoutMs) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    if (!waitReadable(timeoutMs)) return false;
    ssize_t got = ::recv(static_cast<int>(socket_), p, length, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return false;
    p += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool RawPeer::seesEnd(uint32_t timeoutMs) {
  char byte;
  for (;;) {
    if (!waitReadable(timeoutMs)) return false;
    ssize_t got = ::recv(static_cast<int>(socket_), &byte, 1, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A byte of data gives false and is consumed; a reset counts as the end, like an orderly
    // close.
    return got <= 0;
  }
}

void RawPeer::reset() {
  if (!open()) return;
  // Linger on with zero seconds makes close drop unsent data and send a reset.
  linger hard{1, 0};
  setsockopt(static_cast<int>(socket_), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

bool RawPeer::canReset() { return true; }

void RawPeer::close() {
  if (open()) ::close(static_cast<int>(socket_));
  socket_ = kNone;
}
