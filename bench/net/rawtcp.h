// SPDX-License-Identifier: MIT
// The raw TCP baseline of the network benchmark: blocking loopback sockets with TCP_NODELAY and
// tcpnet's framing (a 4-byte big-endian length, then the body), written with one gather write
// and read through a small read-ahead buffer, as a careful program would do it by hand.
// POSIX sockets, or Winsock in the Windows build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rawtcp {

using Socket = intptr_t;
constexpr Socket kNoSocket = -1;

bool start();  // the system's sockets (Winsock); false when they cannot start
void stop();

// A listener on 127.0.0.1 at a port the system picks (stored in *port).
Socket listenLoopback(uint16_t* port);
// Both with TCP_NODELAY, and with a receive time-out of timeoutMs, so a peer that stops answering
// ends the run instead of hanging it.
Socket acceptOne(Socket listener, uint32_t timeoutMs);
Socket connectLoopback(uint16_t port, uint32_t timeoutMs);
void closeSocket(Socket socket);
// A connected pair of Unix domain stream sockets with the same receive time-out: the raw
// baseline of localnet (POSIX only; false elsewhere).
bool unixPair(Socket* first, Socket* second, uint32_t timeoutMs);

// The CPU time of the whole process (every thread) so far, in microseconds.
double processCpuMicroseconds();
// The CPUs this process may run on, as a list ("0-3,6") and their count.
int cpusAllowed(char* list, size_t size);

// Raises the limit on open descriptors: the hard limit first, to the system's ceiling, where the
// process may; then the soft limit to the hard. The limit now in force (0 where the system has
// none to raise, as on Windows).
uint64_t raiseDescriptorLimit();
// What the process holds now (0 where the system does not tell): descriptors open, threads,
// resident memory in KiB.
struct Holdings {
  uint64_t descriptors = 0, threads = 0, residentKiB = 0;
};
Holdings processHoldings();

// A copy of this program run with the arguments given (after the program's name), its standard
// input and output piped to this process, every other descriptor of ours closed in it (POSIX:
// false on Windows, or when it cannot start).
struct Child {
  long pid = -1;
  std::FILE* input = nullptr;   // what we write to it
  std::FILE* output = nullptr;  // what it writes to us
};
bool startSelf(const std::vector<std::string>& arguments, Child* child);
// Closes the pipes and waits for it: its exit status (-1 when it did not exit by itself).
int endChild(Child* child);

// One end of a framed connection; one thread sends and one receives at a time.
class Stream {
 public:
  static constexpr size_t kReadAhead = 8192;
  explicit Stream(Socket socket) : socket_(socket) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // One message of 0 to 65535 bytes; false when the connection failed.
  bool send(const void* data, uint16_t length);
  // One whole message into out; false when the connection failed or ended, or the message is
  // longer than capacity (the stream is then out of step and must be dropped).
  bool receive(void* out, uint32_t capacity, uint32_t* length);

  // A diagnostic form (POSIX only; false elsewhere): a non-blocking socket that waits in poll
  // on itself and a wake descriptor before each read, as a transport that can be woken by a
  // cancel does. It shows what that way of waiting costs beside a blocking read.
  bool waitInPoll(uint32_t timeoutMs);
  // Another (POSIX only; false elsewhere): each read first reads without waiting, in a loop,
  // for up to spinUs microseconds, then waits in the blocking read.
  bool spinFirst(uint32_t spinUs);

 private:
  bool fill();  // at least one more byte into the read-ahead buffer
  long read(unsigned char* out, size_t length);
  bool await(bool forWrite);  // waitInPoll: until the socket is ready
  bool wouldBlock(long result) const;  // waitInPoll: a failed call that only found nothing to do

  uint32_t spinUs_ = 0;      // spinFirst: the budget
  int wake_ = -1;           // waitInPoll: the wake descriptor (never signalled here)
  uint32_t pollTimeoutMs_ = 0;
  bool expectWait_ = false;  // waitInPoll: the last read found nothing, so poll first

  Socket socket_;
  size_t start_ = 0, end_ = 0;  // unread bytes: buffer_[start_, end_)
  unsigned char buffer_[kReadAhead];
};

}  // namespace rawtcp
