// SPDX-License-Identifier: MIT
// Fuzzes tcpnet's receive side: a raw loopback peer connects to a tcpnet listener, writes the
// fuzz input as its byte stream and ends the connection; tcpnet's receive entry then reads
// messages, each into a buffer of exactly its length, until it reports an error.
//
// Input: a mode byte (bit 0: end with a reset instead of an orderly close; bits 1-3: how many
// buffer lengths follow), that many 16-bit buffer lengths (little-endian, used in turn), then the stream.
// After an orderly close the results must match a model of the framing (4-byte big-endian
// length, then the body; above 65535 is a bad frame): every message byte for byte, then the
// status the end of the stream calls for. After a reset the system may drop unread bytes, so
// the messages received must be the model's first ones and the end may come sooner.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../transports/tcpnet/tcpnet.h"

extern "C" {
uint16_t GCI_CALL tcpnetInitialise(uint16_t two, TransportInfo* info);
uint16_t GCI_CALL tcpnetReceive(TransportBlock* block, void* buffer, uint16_t buflen, uint32_t* received);
uint16_t GCI_CALL tcpnetHangup(TransportBlock* block);
uint16_t GCI_CALL tcpnetListen(TransportBlock* block, uint16_t stype, GciName* name);
uint16_t GCI_CALL tcpnetAddName(TransportBlock* block, uint16_t stype, GciName* name);
}

namespace {

GciName listenerName{};
int port = 0;

[[noreturn]] void fail(const char* what, unsigned long detail = 0) {
  std::fprintf(stderr, "tcpnet_fuzz: %s (%lu)\n", what, detail);
  std::abort();
}

GciName nameOf(const std::string& text) {
  GciName name{};
  name.length = static_cast<int16_t>(text.size());
  std::memcpy(name.text, text.data(), text.size());
  return name;
}

// A connected peer socket (the connection waits in the listener's backlog), or -1 with errno.
int connectOnce() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The peer ends each connection first, so its port waits out TIME_WAIT. Each source address
  // of 127.0.0.0/8 has ports of its own: turning through 16,000 of them keeps hundreds of
  // thousands of connections a minute from running out of ports.
  static uint32_t turn = 0;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F000000u | (2 + (turn++ % 16000)));
  bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);  // a failure keeps 127.0.0.1
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    // A connect interrupted by a signal (libFuzzer's timer) goes on in the background: closing
    // the socket then would leave a connection, already ended, waiting in the listener's
    // backlog, which the next input's listen would accept. Wait for the outcome instead.
    if (error == EINTR) {
      pollfd wait{fd, POLLOUT, 0};
      int polled;
      do polled = poll(&wait, 1, 5000);
      while (polled < 0 && errno == EINTR);
      socklen_t length = sizeof error;
      if (polled == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return fd;
      if (polled != 1) error = ETIMEDOUT;
    }
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A few more source addresses when one has no port left.
int connectPeer() {
  int fd = -1;
  for (int attempt = 0; attempt < 50 && fd < 0; ++attempt) fd = connectOnce();
  return fd;
}

// Writes the whole stream within a bounded time; false when the system would not take it.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  for (int rounds = 0; size > 0; ++rounds) {
    if (rounds > 1000) return false;
    ssize_t wrote = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote > 0) {
      data += wrote;
      size -= static_cast<size_t>(wrote);
    } else {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
    }
  }
  return true;
}

// What an orderly close of this stream must give: the messages, then the final status.
struct Expected {
  std::vector<std::pair<size_t, uint32_t>> messages;  // offset and length of each body
  uint16_t final = 0;
  uint32_t cut = 0;  // the length of a last message whose body the stream cuts short
};

Expected model(const uint8_t* data, size_t size) {
  Expected e;
  size_t at = 0;
  for (;;) {
    if (at == size) {
      e.final = GCI_SESSION_GONE_B;
      return e;
    }
    if (size - at < 4) {
      e.final = GCI_SESSION_GONE_C;
      return e;
    }
    uint32_t length = (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
                      (uint32_t{data[at + 2]} << 8) | data[at + 3];
    at += 4;
    if (length > 65535) {
      e.final = TCPNET_BAD_FRAME;
      return e;
    }
    if (size - at < length) {
      e.cut = length;
      e.final = GCI_SESSION_GONE_C;
      return e;
    }
    e.messages.emplace_back(at, length);
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TransportInfo info{};
  if (tcpnetInitialise(2, &info) != 0) fail("initialise");
  // A port of this process's own: several fuzzing processes run side by side.
  for (int attempt = 0; attempt < 200 && port == 0; ++attempt) {
    int candidate = 20000 + static_cast<int>((getpid() * 7 + attempt * 131) % 30000);
    listenerName = nameOf("127.0.0.1:" + std::to_string(candidate));
    TransportBlock block{};
    uint16_t status = tcpnetAddName(&block, 0, &listenerName);
    if (status == 0) port = candidate;
    else if (status != TCPNET_ADDRESS_IN_USE && status != TCPNET_BIND_FAILED) fail("add name", status);
  }
  if (port == 0) fail("no free port");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  const uint8_t mode = size > 0 ? data[at++] : 0;
  const bool reset = (mode & 1) != 0;
  std::vector<uint16_t> lengths;
  for (int i = 0; i < ((mode >> 1) & 7) && size - at >= 2; ++i, at += 2)
    lengths.push_back(static_cast<uint16_t>(data[at] | (data[at + 1] << 8)));
  if (lengths.empty()) lengths.push_back(65535);
  const std::vector<uint8_t> stream(data + at, data + size);

  int peer = connectPeer();
  if (peer < 0) fail("connect", static_cast<unsigned long>(errno));
  TransportBlock block{};
  uint16_t status = tcpnetListen(&block, 0, &listenerName);
  if (status != 0) fail("listen", status);
  const uint32_t session = block.handle;
  if (!writeAll(peer, stream.data(), stream.size())) fail("peer write");
  // The peer's socket is closed by a reset in the end either way, which leaves no TIME_WAIT
  // behind when tcpnet has not closed its side yet.
  auto abort = [&peer] {
    linger hard{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(peer);
    peer = -1;
  };
  if (reset) abort();
  else shutdown(peer, SHUT_WR);

  const Expected expected = model(stream.data(), stream.size());
  size_t next = 0;  // the next expected message
  size_t turn = 0;
  uint16_t wanted = 0;  // a length that a refused message asked for; 0: the next of the list
  // Each round takes a message or ends; a refusal is followed by a long enough receive.
  const size_t bound = 2 * (stream.size() / 4 + 2);
  for (size_t round = 0;; ++round) {
    if (round > bound) fail("receive loop did not end");
    uint16_t buflen = wanted != 0 ? wanted : lengths[turn++ % lengths.size()];
    wanted = 0;
    // Exactly buflen bytes (a zero length still gets a valid pointer): an overrun is caught.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[buflen > 0 ? buflen : 1]);
    uint32_t received = 0xFFFFFFFFu;
    block.handle = session;
    status = tcpnetReceive(&block, buffer.get(), buflen, &received);
    if (status == 0) {
      if (received > buflen) fail("received more than the buffer holds", received);
      // What arrives is a prefix of the stream whichever way it ended.
      if (next >= expected.messages.size()) fail("a message the stream does not hold");
      auto [offset, length] = expected.messages[next];
      if (received != length) fail("wrong message length", received);
      if (length > 0 && std::memcmp(buffer.get(), stream.data() + offset, length) != 0) fail("wrong message bytes");
      ++next;
      continue;
    }
    if (status == TCPNET_TOO_LONG) {
      if (received <= buflen || received > 65535) fail("a refusal with a wrong length", received);
      // Refused on its length alone: it may be the message the stream cuts short.
      if (received != (next < expected.messages.size() ? expected.messages[next].second : expected.cut))
        fail("a refusal of the wrong message", received);
      wanted = static_cast<uint16_t>(received);
      continue;
    }
    break;
  }
  if (!reset) {
    if (next != expected.messages.size()) {
      std::fprintf(stderr, "tcpnet_fuzz: %zu of %zu messages, then status %u\n", next, expected.messages.size(),
                   static_cast<unsigned>(status));
      fail("messages lost", next);
    }
    if (status != expected.final) fail("wrong final status", status);
  } else if (status != GCI_SESSION_GONE_B && status != GCI_SESSION_GONE_C && status != GCI_SESSION_GONE_A &&
             status != TCPNET_BAD_FRAME) {
    fail("wrong final status after a reset", status);
  }
  if (peer >= 0) abort();
  // Ended by tcpnet already, or still open after a refusal: the hangup closes it either way.
  block.handle = session;
  tcpnetHangup(&block);
  return 0;
}
