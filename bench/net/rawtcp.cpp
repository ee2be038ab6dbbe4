// SPDX-License-Identifier: MIT
#include "rawtcp.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace rawtcp {

namespace {

#ifdef _WIN32
using Native = SOCKET;
Native native(Socket socket) { return static_cast<Native>(socket); }
// Constant false here, so the retry loops shared with the POSIX build end after one attempt.
bool interrupted() { return false; }
#else
using Native = int;
Native native(Socket socket) { return static_cast<Native>(socket); }
// Reads errno, so it must run straight after the failed call, before anything else can overwrite
// it.
bool interrupted() { return errno == EINTR; }
#endif

void setInt(Socket socket, int level, int name, int value) {
  setsockopt(native(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// Limits how long one blocking receive or send may wait; a value of 0 means no limit to the socket
// layer.
void setTimeouts(Socket socket, uint32_t timeoutMs) {
#ifdef _WIN32
  DWORD ms = timeoutMs;
  setsockopt(native(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(native(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  // Splits milliseconds into whole seconds and leftover microseconds: 1500 becomes 1 s and 500 *
  // 1000 = 500000 us.
  timeval tv{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
  setsockopt(native(socket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(native(socket), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
}

Socket prepared(Native socket, uint32_t timeoutMs) {
  Socket s = static_cast<Socket>(socket);
  // Turns off Nagle's algorithm, which could otherwise hold a small message back until earlier
  // data is acknowledged.
  setInt(s, IPPROTO_TCP, TCP_NODELAY, 1);
  setTimeouts(s, timeoutMs);
  return s;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Bytes written, or -1 on failure: the prefix and the body in one system call.
long gatherWrite(Socket socket, const unsigned char* first, size_t firstLength, const unsigned char* second,
                 size_t secondLength) {
#ifdef _WIN32
  WSABUF parts[2] = {{static_cast<ULONG>(firstLength), reinterpret_cast<CHAR*>(const_cast<unsigned char*>(first))},
                     {static_cast<ULONG>(secondLength), reinterpret_cast<CHAR*>(const_cast<unsigned char*>(second))}};
  DWORD written = 0;
  // An empty second part is left out by passing a count of 1, so its pointer may be null.
  if (WSASend(native(socket), parts, secondLength > 0 ? 2 : 1, &written, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<long>(written);
#else
  iovec parts[2] = {{const_cast<unsigned char*>(first), firstLength},
                    {const_cast<unsigned char*>(second), secondLength}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = secondLength > 0 ? 2 : 1;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the process by default.
    ssize_t written = sendmsg(native(socket), &message, MSG_NOSIGNAL);
    // A short count is returned as it is, and the caller must send the rest. Only an interrupted
    // call is repeated here.
    if (written >= 0 || !interrupted()) return static_cast<long>(written);
  }
#endif
}

// Bytes read (0 at the peer's end), or -1 on failure or time-out.
long readSome(Socket socket, unsigned char* out, size_t length) {
  for (;;) {
    long got = static_cast<long>(recv(native(socket), reinterpret_cast<char*>(out), static_cast<int>(length), 0));
    if (got >= 0 || !interrupted()) return got;
  }
}

}  // namespace

bool start() {
#ifdef _WIN32
  WSADATA data;
  // A successful WSAStartup has to be matched by the WSACleanup in stop(), and it must come before
  // the first socket call.
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
#else
  return true;
#endif
}

void stop() {
#ifdef _WIN32
  WSACleanup();
#endif
}

Socket listenLoopback(uint16_t* port) {
  Native s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#ifdef _WIN32
  if (s == INVALID_SOCKET) return kNoSocket;
#else
  if (s < 0) return kNoSocket;
#endif
  // Port 0 lets the system pick a free port, which getsockname then writes back into the same
  // address for the caller.
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  // The order matters: bind fixes the port, listen opens the queue, getsockname reads the result.
  // The first failure skips the rest, and the socket is closed instead of leaking.
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 128) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    closeSocket(static_cast<Socket>(s));
    return kNoSocket;
  }
  *port = ntohs(address.sin_port);
  return static_cast<Socket>(s);
}

Socket acceptOne(Socket listener, uint32_t timeoutMs) {
  Native s = accept(native(listener), nullptr, nullptr);
#ifdef _WIN32
  if (s == INVALID_SOCKET) return kNoSocket;
#else
  if (s < 0) return kNoSocket;
#endif
  return prepared(s, timeoutMs);
}

Socket connectLoopback(uint16_t port, uint32_t timeoutMs) {
  Native s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#ifdef _WIN32
  if (s == INVALID_SOCKET) return kNoSocket;
#else
  if (s < 0) return kNoSocket;
#endif
  // The options go on before connect, so on Linux the send time-out also limits the connection
  // attempt.
  Socket prepared_ = prepared(s, timeoutMs);
  sockaddr_in address = loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closeSocket(prepared_);
    return kNoSocket;
  }
  return prepared_;
}

bool unixPair(Socket* first, Socket* second, uint32_t timeoutMs) {
#ifdef _WIN32
  (void)first;
  (void)second;
  (void)timeoutMs;
  return false;
#else
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  *first = static_cast<Socket>(ends[0]);
  *second = static_cast<Socket>(ends[1]);
  // Only the time-outs are set, since TCP_NODELAY means nothing on a Unix-domain pair.
  setTimeouts(*first, timeoutMs);
  setTimeouts(*second, timeoutMs);
  return true;
#endif
}

void closeSocket(Socket socket) {
  // Lets callers, the destructor among them, pass a socket that was never opened.
  if (socket == kNoSocket) return;
#ifdef _WIN32
  closesocket(native(socket));
#else
  close(native(socket));
#endif
}

Stream::~Stream() {
  closeSocket(socket_);
#ifndef _WIN32
  if (wake_ >= 0) close(wake_);
#endif
}

// Switches the stream to the polling form. From here on wake_ >= 0 is the mark that read(),
// wouldBlock() and await() test to tell this form from the blocking one.
bool Stream::waitInPoll(uint32_t timeoutMs) {
#ifdef _WIN32
  (void)timeoutMs;
  return false;
#else
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return false;
  int flags = fcntl(native(socket_), F_GETFL);
  // Keeps the flags already set and adds O_NONBLOCK, so an empty socket reports EAGAIN instead of
  // blocking, and the waiting moves to await() with pollTimeoutMs_.
  if (flags < 0 || fcntl(native(socket_), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  pollTimeoutMs_ = timeoutMs;
  // Nothing is known to be queued yet, so the first read polls before it tries the socket.
  expectWait_ = true;
  return true;
#endif
}

bool Stream::spinFirst(uint32_t spinUs) {
#ifdef _WIN32
  (void)spinUs;
  return false;
#else
  // A budget of 0 leaves spinning off, because read() enters its spin loop only for a value above
  // 0.
  spinUs_ = spinUs;
  return true;
#endif
}

double processCpuMicroseconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  // Joins the two 32-bit halves of a FILETIME into one 64-bit count.
  auto value = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(value(kernel) + value(user)) / 10.0;  // 100 ns units
#else
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  // Seconds and nanoseconds both become microseconds: 2 s and 500000 ns give 2000500.
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
#endif
}

// Writes the CPUs this process may run on as a list of ranges and returns their count: CPUs 0 to 3
// and 8 give "0-3,8" and 5. A failed query returns 0 with an empty list.
int cpusAllowed(char* list, size_t size) {
  if (size > 0) list[0] = '\0';
#ifdef _WIN32
  int count = static_cast<int>(std::thread::hardware_concurrency());
  std::snprintf(list, size, "0-%d", count - 1);
  return count;
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int count = 0;
  size_t used = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    count += last - cpu + 1;
    int n = last == cpu ? std::snprintf(list + used, size - used, "%s%d", used ? "," : "", cpu)
                        : std::snprintf(list + used, size - used, "%s%d-%d", used ? "," : "", cpu, last);
    // snprintf returns the length it wanted, so a value not below the room left means the text was
    // cut. Stopping here keeps used below size; otherwise size - used would wrap round.
    if (n < 0 || static_cast<size_t>(n) >= size - used) break;
    used += static_cast<size_t>(n);
    // Jumps to the end of the run just written; the loop's own increment then moves past it.
    cpu = last;
  }
  return count;
#endif
}

bool startSelf(const std::vector<std::string>& arguments, Child* child) {
#ifdef _WIN32
  (void)arguments;
  (void)child;
  return false;
#else
  // Everything the child needs is made before the fork: between fork and exec the child only
  // calls what is safe in a copy of a process with many threads.
  std::vector<std::string> words = {"/proc/self/exe"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of words, which must not be changed or resized from here
  // until execv.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps these ends from leaking into a program that another thread might start
  // meanwhile.
  if (pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The copies on 0 and 1 do not inherit close-on-exec, so they stay open as the new program's
    // standard input and output.
    if (dup2(toChild[0], 0) < 0 || dup2(fromChild[1], 1) < 0) _exit(127);
    // Closes everything above standard error, including descriptors opened without close-on-exec.
    close_range(3, ~0u, 0);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and the flushing of stdio buffers
    // copied from the parent.
    _exit(127);
  }
  // The parent drops the child's ends. If it kept the write end of fromChild, reading the child's
  // output would not reach end-of-file when the child exits.
  close(toChild[0]);
  close(fromChild[1]);
  if (pid < 0) {
    close(toChild[1]);
    close(fromChild[0]);
    return false;
  }
  child->pid = pid;
  child->input = fdopen(toChild[1], "w");
  child->output = fdopen(fromChild[0], "r");
  return child->input != nullptr && child->output != nullptr;
#endif
}

int endChild(Child* child) {
#ifdef _WIN32
  (void)child;
  return -1;
#else
  // Closing the input before the wait gives a child that reads to end-of-file its signal to
  // finish; waiting first could block both sides.
  if (child->input != nullptr) std::fclose(child->input);
  if (child->output != nullptr) std::fclose(child->output);
  child->input = child->output = nullptr;
  int status = 0;
  if (child->pid <= 0 || waitpid(static_cast<pid_t>(child->pid), &status, 0) < 0) return -1;
  // Marks the child as collected, so a second call returns -1 instead of waiting on a process
  // number that may have been reused.
  child->pid = -1;
  // A child ended by a signal has no exit code and is reported as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

uint64_t raiseDescriptorLimit() {
#ifdef _WIN32
  return 0;
#else
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // A process allowed to (CAP_SYS_RESOURCE) raises the hard limit too, as far as the system's
  // ceiling for one process (fs.nr_open); elsewhere the attempt is refused and changes nothing.
  unsigned long long ceiling = 0;
  if (std::FILE* file = std::fopen("/proc/sys/fs/nr_open", "r")) {
    if (std::fscanf(file, "%llu", &ceiling) != 1) ceiling = 0;
    std::fclose(file);
  }
  if (ceiling > limit.rlim_max) {
    rlimit raised{static_cast<rlim_t>(ceiling), static_cast<rlim_t>(ceiling)};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < limit.rlim_max) {
    // Raising the soft limit as far as the hard one needs no privilege: with 1024 soft and 4096
    // hard, the result is 4096.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Read back so that the returned number is the limit in force, whether or not the change was
    // accepted.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<uint64_t>(limit.rlim_cur);
#endif
}

Holdings processHoldings() {
  Holdings h;
#ifndef _WIN32
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds))
      if (entry->d_name[0] != '.') ++h.descriptors;
    closedir(fds);
    // The open directory handle is itself listed in /proc/self/fd, so it was counted above.
    --h.descriptors;  // the directory's own
  }
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      unsigned long long value = 0;
      // The blank in the format matches whatever run of spaces or tabs follows the colon; lines
      // with another label leave the fields alone.
      if (std::sscanf(line, "Threads: %llu", &value) == 1) h.threads = value;
      if (std::sscanf(line, "VmRSS: %llu", &value) == 1) h.residentKiB = value;
    }
    std::fclose(status);
  }
#endif
  return h;
}

bool Stream::wouldBlock(long result) const {
#ifdef _WIN32
  (void)result;
  return false;
#else
  // In the blocking form EAGAIN means the socket's time-out ran out, which is a failure. Only with
  // wake_ set does it mean "wait and try again".
  return result < 0 && wake_ >= 0 && errno == EAGAIN;
#endif
}

bool Stream::await(bool forWrite) {
#ifdef _WIN32
  (void)forWrite;
  return false;
#else
  pollfd items[2] = {{native(socket_), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {wake_, POLLIN, 0}};
  for (;;) {
    int ready = poll(items, 2, static_cast<int>(pollTimeoutMs_));
    // A hang-up or error counts as ready, so that the next read or write reports it. If only wake_
    // became readable the result is false, which makes the caller give up.
    if (ready > 0) return (items[0].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0;
    if (ready == 0 || !interrupted()) return false;
  }
#endif
}

// A read; in the polling form it waits first when the last read found nothing, and again
// whenever the socket has nothing yet.
long Stream::read(unsigned char* out, size_t length) {
#ifndef _WIN32
  if (spinUs_ > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spinUs_);
    do {
      // MSG_DONTWAIT makes this one call non-blocking even on a blocking socket. Data, end of
      // stream and real errors return at once; when the budget runs out, the normal path below
      // takes over.
      long got = recv(native(socket_), out, length, MSG_DONTWAIT);
      if (got >= 0 || (errno != EAGAIN && !interrupted())) return got;
      std::this_thread::yield();  // as tcpnet's spin: a partner woken onto this CPU runs at once
    } while (std::chrono::steady_clock::now() < until);
  }
#endif
  if (wake_ < 0) return readSome(socket_, out, length);
#ifndef _WIN32
  for (;;) {
    if (expectWait_ && !await(false)) return -1;
    long got = readSome(socket_, out, length);
    // A full buffer suggests more is waiting, so the next read skips the poll. If that guess is
    // wrong, recv gives EAGAIN, expectWait_ is set again and the loop polls.
    if (got > 0 && static_cast<size_t>(got) == length) expectWait_ = false;  // more is likely queued
    if (got >= 0 || errno != EAGAIN) return got;
    expectWait_ = true;
  }
#else
  return -1;
#endif
}

bool Stream::send(const void* data, uint16_t length) {
  // The length goes out as four bytes, highest first, the form receive() decodes: 300 becomes 0,
  // 0, 1, 44. The top two stay 0 because length has 16 bits.
  const unsigned char prefix[4] = {0, 0, static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length & 0xff)};
  const auto* body = static_cast<const unsigned char*>(data);
  const size_t total = sizeof prefix + length;
  size_t sent = 0;
  while (sent < total) {
    // Resumes wherever the last write stopped. With a 300-byte body, total is 304: after 2 bytes
    // the last 2 of the prefix go with the whole body; after 102, the body continues from byte 98.
    long took = sent < sizeof prefix ? gatherWrite(socket_, prefix + sent, sizeof prefix - sent, body, length)
                                     : gatherWrite(socket_, body + (sent - sizeof prefix), total - sent, nullptr, 0);
    if (wouldBlock(took)) {
      if (!await(true)) return false;
      continue;
    }
    if (took <= 0) return false;
    sent += static_cast<size_t>(took);
  }
  return true;
}

bool Stream::fill() {
  if (start_ > 0) {
    // Moves the unread bytes to the front so the whole free tail can be filled; memmove is needed
    // since the two ranges may overlap.
    std::memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  long got = read(buffer_ + end_, sizeof buffer_ - end_);
  if (got <= 0) return false;
  end_ += static_cast<size_t>(got);
  return true;
}

bool Stream::receive(void* out, uint32_t capacity, uint32_t* length) {
  // One read may bring part of a prefix or several messages, so this loops until four bytes are
  // held; what lies beyond the current message stays buffered for the next call.
  while (end_ - start_ < 4)
    if (!fill()) return false;
  const unsigned char* p = buffer_ + start_;
  uint32_t size = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  // Checked before start_ moves and before anything is copied, so an oversized length cannot
  // overrun out, and the prefix stays in the buffer.
  if (size > capacity) return false;
  start_ += 4;
  auto* body = static_cast<unsigned char*>(out);
  // Takes what is already buffered, but no more than this message. With size 300 and 100 body
  // bytes held, 100 are copied and 200 remain to be read.
  size_t got = end_ - start_ < size ? end_ - start_ : size;
  if (got > 0) std::memcpy(body, buffer_ + start_, got);
  start_ += got;
  if (start_ == end_) start_ = end_ = 0;
  // The rest of a long body goes straight into the caller's buffer.
  while (got < size) {
    // Uses readSome() rather than read(), so neither the spin nor expectWait_ plays a part; an
    // empty non-blocking socket leads to await() instead.
    long took = readSome(socket_, body + got, size - got);
    if (wouldBlock(took)) {
      if (!await(false)) return false;
      continue;
    }
    // An end of stream inside a body is a failure too, and *length is then left unset.
    if (took <= 0) return false;
    got += static_cast<size_t>(took);
  }
  *length = size;
  return true;
}

}  // namespace rawtcp
