// SPDX-License-Identifier: MIT
// Plain loopback sockets for the tcpnet tests: a partner that tcpnet itself cannot be made to
// be (one that resets, sends a broken frame, stops inside a message or never accepts), and free
// ports. One implementation per system (rawpeer_posix.cpp, rawpeer_win32.cpp); every wait is
// bounded by the time-out given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class RawPeer {
 public:
  RawPeer() = default;
  ~RawPeer() { close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  RawPeer(RawPeer&& other) noexcept : socket_(other.socket_) { other.socket_ = kNone; }
  RawPeer& operator=(RawPeer&& other) noexcept;

  static bool startup();  // the system's sockets (Winsock), once per process
  // A loopback port that nothing listens on at the moment (0 when none was found).
  static uint16_t freePort();

  bool open() const { return socket_ != kNone; }
  // Listens on 127.0.0.1 (port 0: one the system picks) with the backlog given; the port.
  uint16_t listen(uint16_t port, int backlog);
  RawPeer accept(uint32_t timeoutMs);
  // Connects to 127.0.0.1:port; false when not connected within the time-out (the attempt is then
  // left pending in the socket).
  bool connect(uint16_t port, uint32_t timeoutMs);
  bool sendAll(const void* data, size_t length);
  // Reads exactly length bytes; false at the end of the stream, an error or the time-out.
  bool receiveAll(void* data, size_t length, uint32_t timeoutMs);
  // Whether the partner has closed: the end of the stream arrives within the time-out.
  bool seesEnd(uint32_t timeoutMs);
  // Closes with a reset instead of an orderly end.
  void reset();
  // Whether reset() reaches the partner as a reset.
  static bool canReset();
  // Lowers this process's limit on open descriptors to those open now plus headroom, as
  // "ulimit -n" would; false when that failed. canLimitDescriptors: whether the system has such a
  // limit (not Windows).
  static bool limitDescriptors(int headroom);
  static bool canLimitDescriptors();
  void close();

 private:
  static constexpr uintptr_t kNone = ~static_cast<uintptr_t>(0);
  explicit RawPeer(uintptr_t socket) : socket_(socket) {}
  bool waitReadable(uint32_t timeoutMs);
  uintptr_t socket_ = kNone;
};

// A loopback port whose connection requests get no answer: a listener with a full backlog drops
// them.
class Unanswered {
 public:
  Unanswered() : port_(listener_.listen(0, 0)) {
    for (int i = 0; port_ != 0 && i < 8; ++i) {
      queued_.push_back(std::make_unique<RawPeer>());
      if (!queued_.back()->connect(port_, 300)) break;  // this one already waits unanswered
    }
  }
  uint16_t port() const { return port_; }

 private:
  RawPeer listener_;
  uint16_t port_;
  std::vector<std::unique_ptr<RawPeer>> queued_;
};
