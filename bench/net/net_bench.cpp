// SPDX-License-Identifier: MIT
// Round trips over loopback TCP through the library and tcpnet, beside the same exchange done
// without the library, all measured in one run:
//
//   raw TCP          blocking sockets, TCP_NODELAY, tcpnet's framing (rawtcp.h), a peer thread
//                    echoing each message
//   gci sync         gciSend then gciReceive on a tcpnet session; the peer thread echoes through
//                    the library as well (gciReceive, gciSend), so both ends pay what a user pays
//   gci nowait       the receive is posted first (nowait, its own event), then the send (nowait,
//                    another event), and both events are awaited: a caller that goes on working
//                    while its message travels. The same peer.
//   raw AF_UNIX      the raw pair over a connected pair of Unix domain sockets (POSIX)
//   gci+localnet     gci sync over a localnet session (an abstract name; POSIX)
//   ZeroMQ REQ/REP   zmq_send and zmq_recv on a REQ socket, a REP socket echoing in a peer thread,
//                    each end in a context (an I/O thread) of its own as two processes would have
//                    (left out when the build found no ZeroMQ)
//   raw TCP, spinning  with --spin US only: the raw pair whose reads first spin (non-blocking
//                    reads in a loop) for US microseconds; tcpnet then runs with TCPNET_SPIN_US=US
//   event hand-off   the baseline of nowait's extra cost: one thread sets an event that a second
//                    thread waits on, which sets another that the first waits on
//
// at 64 B, 4 KiB and 30,000 B. Each run measures every kind once, in an order that turns from run
// to run, with a warm-up before each; a figure is the median over runs of the runs' medians (or
// p99s), a ratio the median over runs of the ratio within each run. Targets: sync at most 1.05
// times raw TCP and at most 0.4 times ZeroMQ at every size; nowait at most raw TCP plus one
// hand-off; localnet sync at most 1.05 times raw AF_UNIX and at most 0.7 times tcpnet sync at
// 64 B and 4 KiB.
//
// Beside each kind's latency its CPU time per round trip (the whole process); a run prints the
// CPUs it may use. The echo is compared whole every 256th trip.
//
// Then throughput: 64 sessions driven by 8 threads, each thread sending one message on each of its
// 8 sessions and then taking the 8 answers, against 8 echo threads; through the library and raw
// TCP, in turns, for a fixed time each.
//
// Then tracing at level 1 on the same 64 sessions: off, one thread tracing, every thread tracing,
// and one thread alone traced and not, to show whether traced threads wait on one another.
//
// Last the server case: one listener with a nowait receive outstanding on each of 1,000 and
// 10,000 sessions (as many as the descriptor limit allows, raised to the hard limit first), the
// caller a process of its own (a copy of this program, --caller) where the system allows.
//
//   net_bench [--runs N] [--count N] [--seconds S] [--spin US] [--server N[,N]] [--out DIR] [--quick]
//   net_bench --only raw|sync|nowait|zmq|rawpoll|rawspin|rawunix|local|handoff|rawfleet|gcifleet|server|tracing
//             [options]
//
// --out DIR writes latency.txt (the printed table) and latency.dat (medians and p99s by size, for
// the plot) into DIR.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gci.h"
#include "gci/process.h"
#include "gci/trace.h"
#include "platform/platform.h"
#include "rawtcp.h"
#include "tcpnet.h"

#ifdef NET_BENCH_ZMQ
#include <zmq.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kTimeoutMs = 10000;  // a peer silent this long ends the run with a failure
constexpr uint32_t kLargest = 65535;
constexpr uint32_t kSizes[] = {64, 4096, 30000};
constexpr int kWarmUp = 50;
constexpr int kSessions = 64;
constexpr int kThreads = 8;
constexpr int kPerThread = kSessions / kThreads;
const char* const kProtocol = "tcpnet";
const char* const kLocalProtocol = "localnet";
#ifdef _WIN32
constexpr bool kHaveLocal = false;  // the raw AF_UNIX baseline is POSIX's: no localnet rows
#else
constexpr bool kHaveLocal = true;
#endif

struct Options {
  int runs = 15;
  int count = 1000;  // round trips per kind in a run
  double seconds = 0.5;  // per throughput turn
  int turns = 5;
  std::string out;
  std::vector<uint32_t> servers = {1000, 10000};  // --server N[,N]: the server case's session counts
  int only = -1;  // --only KIND: that kind's round trips alone, for a profiler; no ratios, no throughput
  uint32_t spinUs = 0;  // --spin US: tcpnet with TCPNET_SPIN_US, beside a raw pair spinning as long
};

[[noreturn]] void fail(const char* what, unsigned status = 0) {
  std::fflush(stdout);
  std::fprintf(stderr, "net_bench: %s (%u)\n", what, status);
  std::exit(1);
}

void check(uint16_t status, const char* what) {
  if (status != 0) fail(what, status);
}

void await(PlHandle event, const char* what) {
  if (plEventWait(event, kTimeoutMs) != PL_WAIT_OBJECT) fail(what);
}

// Each message carries its round trip's number in its first bytes, so an echo of an older message
// is seen as such.
void stamp(std::vector<uint8_t>& message, uint32_t number) {
  for (size_t i = 0; i < message.size() && i < 4; ++i) message[i] = static_cast<uint8_t>(number >> (8 * i));
}

void checkEcho(const std::vector<uint8_t>& sent, const std::vector<uint8_t>& got, uint32_t size, uint32_t received,
               bool whole) {
  if (received != size) fail("an echo of the wrong length", received);
  size_t compared = whole ? size : std::min<size_t>(size, 4);
  if (std::memcmp(sent.data(), got.data(), compared) != 0 ||
      (size > 0 && sent[size - 1] != got[size - 1]))
    fail("an echo that differs from the message sent", size);
}

// ---- The library: configuration and sessions -------------------------------------------------

std::string configDirectory;

// DVR.INI with the section NETBENCH.DLL naming tcpnet, in a directory of our own that DOVRANE
// names; tcpnet itself is found beside this program.
void configure() {
  configDirectory = std::filesystem::temp_directory_path().string() + plPathSeparator() + "net_bench_" +
                    std::to_string(plProcessId());
  plDirCreate(configDirectory.c_str());
  std::string ini = configDirectory + plPathSeparator() + "DVR.INI";
  std::FILE* file = std::fopen(ini.c_str(), "wb");
  if (file == nullptr) fail("cannot write DVR.INI");
  std::fputs(kHaveLocal ? "[NETBENCH.DLL]\r\nCOMDLL=tcpnet\r\nCOMDLL=localnet\r\n" : "[NETBENCH.DLL]\r\nCOMDLL=tcpnet\r\n",
             file);
  std::fclose(file);
  plSetEnv("DOVRANE", configDirectory.c_str());
  check(gciSubInit("NETBENCH"), "gciSubInit");
}

void unconfigure() {
  gciDone();
  plFileDelete((configDirectory + plPathSeparator() + "DVR.INI").c_str());
  plDirRemove(configDirectory.c_str());
}

GciName makeName(const std::string& text) {
  GciName name = {};
  name.length = static_cast<int16_t>(text.size());
  std::memcpy(name.text, text.data(), text.size());
  return name;
}

// The listening name: a loopback port the system has just given out, taken by the add name.
GciName gciName;
GciBlock nameBlock = {};

void addName() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint16_t port = 0;
    rawtcp::Socket probe = rawtcp::listenLoopback(&port);
    if (probe == rawtcp::kNoSocket) fail("no loopback port");
    rawtcp::closeSocket(probe);
    gciName = makeName("127.0.0.1:" + std::to_string(port));
    uint16_t status = gciAddName(&nameBlock, kProtocol, 0, &gciName, 0, 0);
    if (status == 0) return;
    if (status != TCPNET_ADDRESS_IN_USE) fail("gciAddName", status);
  }
  fail("gciAddName: every port tried was in use");
}

// localnet's listening name: an abstract name of this process.
GciName localName;
GciBlock localNameBlock = {};

void addLocalName() {
  localName = makeName("@net_bench-" + std::to_string(plProcessId()));
  check(gciAddName(&localNameBlock, kLocalProtocol, 0, &localName, 0, 0), "gciAddName localnet");
}

// A session: the listen posted first, then the call; the two blocks of its two ends.
void openSession(GciBlock* listener, GciBlock* caller, PlHandle event, const char* protocol = kProtocol,
                 GciName* name = &gciName) {
  *listener = GciBlock{};
  *caller = GciBlock{};
  uint16_t status = gciListen(listener, protocol, 0, name, 1, event);
  if (status != GCI_PENDING) fail("gciListen", status);
  check(gciCall(caller, protocol, 0, name, 0, 0), "gciCall");
  await(event, "the listen's notification");
  check(gciTest(listener), "the listen");
}

// The echo of the library's end: every message answered with itself; a message of 0 bytes is
// answered and ends the echo (on every session it serves).
void gciEcho(std::vector<GciBlock*> sessions) {
  std::vector<uint8_t> buffer(kLargest);
  std::vector<bool> open(sessions.size(), true);
  size_t left = sessions.size();
  while (left > 0) {
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (!open[i]) continue;
      uint32_t received = 0;
      check(gciReceive(sessions[i], buffer.data(), kLargest, &received, 0, 0), "the echo's gciReceive");
      check(gciSend(sessions[i], buffer.data(), static_cast<uint16_t>(received), 0, 0), "the echo's gciSend");
      if (received == 0) {
        open[i] = false;
        --left;
      }
    }
  }
  vadevevThreadEnd();
}

// ---- The latency pairs -----------------------------------------------------------------------

// One way of making a round trip: a message of size bytes out, its echo back into in.
class Pair {
 public:
  virtual ~Pair() = default;
  virtual void roundTrip(std::vector<uint8_t>& out, std::vector<uint8_t>& in, uint32_t size,
                         uint32_t* received) = 0;
  // The zero-length message that ends the peer, and its answer.
  void stop() {
    std::vector<uint8_t> none(1), back(1);
    uint32_t received = 1;
    roundTrip(none, back, 0, &received);
    if (received != 0) fail("the peer's last answer", received);
  }
};

enum class RawKind { tcp, tcpPolling, unixPair };

class RawPair : public Pair {
 public:
  explicit RawPair(RawKind kind = RawKind::tcp, uint32_t spinUs = 0) {
    rawtcp::Socket caller = rawtcp::kNoSocket, answerer = rawtcp::kNoSocket;
    if (kind == RawKind::unixPair) {
      if (!rawtcp::unixPair(&caller, &answerer, kTimeoutMs)) fail("raw AF_UNIX: no socket pair");
    } else {
      uint16_t port = 0;
      rawtcp::Socket listener = rawtcp::listenLoopback(&port);
      if (listener == rawtcp::kNoSocket) fail("raw TCP: no listener");
      caller = rawtcp::connectLoopback(port, kTimeoutMs);
      answerer = rawtcp::acceptOne(listener, kTimeoutMs);
      rawtcp::closeSocket(listener);
    }
    bool polling = kind == RawKind::tcpPolling;
    if (caller == rawtcp::kNoSocket || answerer == rawtcp::kNoSocket) fail("raw TCP: no connection");
    caller_ = std::make_unique<rawtcp::Stream>(caller);
    answerer_ = std::make_unique<rawtcp::Stream>(answerer);
    if (polling && (!caller_->waitInPoll(kTimeoutMs) || !answerer_->waitInPoll(kTimeoutMs)))
      fail("raw TCP: no non-blocking socket");
    if (spinUs > 0 && (!caller_->spinFirst(spinUs) || !answerer_->spinFirst(spinUs))) fail("raw TCP: no spinning read");
    peer_ = std::thread([this] { echo(*answerer_); });
  }
  ~RawPair() override {
    stop();
    peer_.join();
  }
  void roundTrip(std::vector<uint8_t>& out, std::vector<uint8_t>& in, uint32_t size, uint32_t* received) override {
    if (!caller_->send(out.data(), static_cast<uint16_t>(size))) fail("raw TCP: send");
    if (!caller_->receive(in.data(), static_cast<uint32_t>(in.size()), received)) fail("raw TCP: receive");
  }
  static void echo(rawtcp::Stream& stream) {
    std::vector<uint8_t> buffer(kLargest);
    for (;;) {
      uint32_t received = 0;
      if (!stream.receive(buffer.data(), kLargest, &received)) fail("raw TCP: the echo's receive");
      if (!stream.send(buffer.data(), static_cast<uint16_t>(received))) fail("raw TCP: the echo's send");
      if (received == 0) return;
    }
  }

 private:
  std::unique_ptr<rawtcp::Stream> caller_, answerer_;
  std::thread peer_;
};

// One tcpnet (or localnet) session through the library, for both ways of calling it.
class GciPair : public Pair {
 public:
  explicit GciPair(PlHandle event, bool local = false) {
    sendEvent_ = plEventCreate();
    receiveEvent_ = plEventCreate();
    if (sendEvent_ == 0 || receiveEvent_ == 0) fail("no event");
    if (local) openSession(&listener_, &caller_, event, kLocalProtocol, &localName);
    else openSession(&listener_, &caller_, event);
    receiveBlock_ = caller_;
    peer_ = std::thread([this] { gciEcho({&listener_}); });
  }
  ~GciPair() override {
    nowait = false;
    stop();
    peer_.join();
    check(gciHangup(&caller_, 0, 0), "gciHangup");
    gciHangup(&listener_, 0, 0);  // the echo's end; already closed when the partner's hangup came first
    plHandleClose(sendEvent_);
    plHandleClose(receiveEvent_);
  }
  bool nowait = false;
  void roundTrip(std::vector<uint8_t>& out, std::vector<uint8_t>& in, uint32_t size, uint32_t* received) override {
    uint16_t length = static_cast<uint16_t>(size), room = static_cast<uint16_t>(in.size());
    if (!nowait) {
      check(gciSend(&caller_, out.data(), length, 0, 0), "gciSend");
      check(gciReceive(&caller_, in.data(), room, received, 0, 0), "gciReceive");
      return;
    }
    uint16_t status = gciReceive(&receiveBlock_, in.data(), room, received, 1, receiveEvent_);
    if (status != GCI_PENDING) fail("gciReceive nowait", status);
    status = gciSend(&caller_, out.data(), length, 1, sendEvent_);
    if (status != GCI_PENDING) fail("gciSend nowait", status);
    // The echo's arrival is what the caller waits for; by then the send has long completed, so
    // its notification is taken without a second sleep.
    await(receiveEvent_, "the receive's notification");
    check(gciTest(&receiveBlock_), "gciReceive nowait");
    await(sendEvent_, "the send's notification");
    check(gciTest(&caller_), "gciSend nowait");
  }

 private:
  GciBlock listener_{}, caller_{};
  GciBlock receiveBlock_{};  // a second block on the caller's session, so a receive can be in flight
  PlHandle sendEvent_ = 0, receiveEvent_ = 0;
  std::thread peer_;
};

#ifdef NET_BENCH_ZMQ
class ZmqPair : public Pair {
 public:
  // Each end in a context of its own, so each has its own I/O thread as two processes would.
  ZmqPair() {
    replyContext_ = zmq_ctx_new();
    requestContext_ = zmq_ctx_new();
    if (replyContext_ == nullptr || requestContext_ == nullptr) fail("ZeroMQ: no context");
    reply_ = socket(replyContext_, ZMQ_REP);
    if (zmq_bind(reply_, "tcp://127.0.0.1:*") != 0) fail("ZeroMQ: bind", static_cast<unsigned>(zmq_errno()));
    char endpoint[256] = {};
    size_t length = sizeof endpoint - 1;
    if (zmq_getsockopt(reply_, ZMQ_LAST_ENDPOINT, endpoint, &length) != 0) fail("ZeroMQ: the bound endpoint");
    request_ = socket(requestContext_, ZMQ_REQ);
    if (zmq_connect(request_, endpoint) != 0) fail("ZeroMQ: connect", static_cast<unsigned>(zmq_errno()));
    peer_ = std::thread([this] { echo(); });
  }
  ~ZmqPair() override {
    stop();
    peer_.join();
    zmq_close(request_);
    zmq_close(reply_);
    zmq_ctx_term(replyContext_);
    zmq_ctx_term(requestContext_);
  }
  void roundTrip(std::vector<uint8_t>& out, std::vector<uint8_t>& in, uint32_t size, uint32_t* received) override {
    if (zmq_send(request_, out.data(), size, 0) != static_cast<int>(size)) fail("ZeroMQ: send", zmq_errno());
    int got = zmq_recv(request_, in.data(), in.size(), 0);
    if (got < 0) fail("ZeroMQ: receive", static_cast<unsigned>(zmq_errno()));
    *received = static_cast<uint32_t>(got);
  }

 private:
  static void* socket(void* context, int type) {
    void* s = zmq_socket(context, type);
    if (s == nullptr) fail("ZeroMQ: no socket");
    int timeout = static_cast<int>(kTimeoutMs), linger = 0;
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(s, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    return s;
  }
  // The message received goes back as it is, without a copy.
  void echo() {
    for (;;) {
      zmq_msg_t message;
      zmq_msg_init(&message);
      if (zmq_msg_recv(&message, reply_, 0) < 0) fail("ZeroMQ: the echo's receive", zmq_errno());
      size_t size = zmq_msg_size(&message);
      if (zmq_msg_send(&message, reply_, 0) < 0) fail("ZeroMQ: the echo's send", zmq_errno());
      if (size == 0) return;
    }
  }
  void* replyContext_ = nullptr;
  void* requestContext_ = nullptr;
  void* reply_ = nullptr;
  void* request_ = nullptr;
  std::thread peer_;
};
#endif

// The bare cost of handing work to another thread and back through two events (an eventfd on
// POSIX, an event on Windows): the baseline of what nowait adds to a round trip.
class HandOff {
 public:
  HandOff() {
    if (go_ == 0 || done_ == 0) fail("no event");
    peer_ = std::thread([this] {
      for (;;) {
        await(go_, "the hand-off's go event");
        if (stopping_.load()) return;
        plEventSet(done_);
      }
    });
  }
  ~HandOff() {
    stopping_ = true;
    plEventSet(go_);
    peer_.join();
    plHandleClose(go_);
    plHandleClose(done_);
  }
  void once() {
    plEventSet(go_);
    await(done_, "the hand-off's done event");
  }

 private:
  PlHandle go_ = plEventCreate();
  PlHandle done_ = plEventCreate();
  std::atomic<bool> stopping_{false};
  std::thread peer_;
};

// ---- Statistics --------------------------------------------------------------------------------

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double>& sorted, int percent) {
  size_t rank = (sorted.size() * static_cast<size_t>(percent) + 99) / 100;  // nearest rank
  return sorted[rank == 0 ? 0 : rank - 1];
}

struct Run {
  double p50 = 0, p99 = 0;
  double cpu = 0;  // CPU time of the whole process (both ends) per round trip, microseconds
};

// The per-run figures of one kind at one size.
struct Series {
  std::vector<double> p50, p99, cpu;
  void add(const Run& run) {
    p50.push_back(run.p50);
    p99.push_back(run.p99);
    cpu.push_back(run.cpu);
  }
  bool empty() const { return p50.empty(); }
};

Run summarise(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  return Run{percentile(samples, 50), percentile(samples, 99)};
}

double microseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

Run measurePair(Pair& pair, uint32_t size, int count, std::vector<double>& samples) {
  std::vector<uint8_t> out(size == 0 ? 1 : size), in(kLargest);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  samples.clear();
  double cpuStart = 0;
  for (int i = 0; i < kWarmUp + count; ++i) {
    if (i == kWarmUp) cpuStart = rawtcp::processCpuMicroseconds();
    stamp(out, static_cast<uint32_t>(i));
    uint32_t received = 0;
    Clock::time_point t0 = Clock::now();
    pair.roundTrip(out, in, size, &received);
    Clock::time_point t1 = Clock::now();
    checkEcho(out, in, size, received, i % 256 == 0);  // the whole body every 256th trip
    if (i >= kWarmUp) samples.push_back(microseconds(t0, t1));
  }
  double cpu = (rawtcp::processCpuMicroseconds() - cpuStart) / count;
  Run run = summarise(samples);
  run.cpu = cpu;
  return run;
}

Run measureHandOff(HandOff& handOff, int count, std::vector<double>& samples) {
  samples.clear();
  double cpuStart = 0;
  for (int i = 0; i < kWarmUp + count; ++i) {
    if (i == kWarmUp) cpuStart = rawtcp::processCpuMicroseconds();
    Clock::time_point t0 = Clock::now();
    handOff.once();
    Clock::time_point t1 = Clock::now();
    if (i >= kWarmUp) samples.push_back(microseconds(t0, t1));
  }
  double cpu = (rawtcp::processCpuMicroseconds() - cpuStart) / count;
  Run run = summarise(samples);
  run.cpu = cpu;
  return run;
}

enum Kind {
  kRaw, kSync, kNowait, kZmq, kRawPoll, kRawSpin, kRawUnix, kLocal, kHandOff, kKinds,
  kRawFleet = kKinds, kGciFleet, kServer, kTracing, kOnlyKinds
};
const char* const kKindNames[kKinds] = {"raw TCP",        "gci+tcpnet sync",     "gci+tcpnet nowait",
                                        "ZeroMQ REQ/REP", "raw TCP, poll first", "raw TCP, spinning",
                                        "raw AF_UNIX",    "gci+localnet sync",   "event hand-off"};

struct SizeResults {
  Series kinds[kKinds];
  std::vector<double> syncToRaw, syncToRawPoll, syncToZmq, nowaitToBound, syncToRawSpin, nowaitCpuToSync,
      localToRawUnix, localToTcp;
};

// ---- Throughput --------------------------------------------------------------------------------

// Starts a set of threads together.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// 64 connections, 8 echo threads serving 8 each; a turn drives them from 8 threads for a time.
class Fleet {
 public:
  virtual ~Fleet() = default;
  // Each thread's sessions, first to last: send on each, then take each answer.
  virtual void sendOn(int session, const uint8_t* data, uint16_t length) = 0;
  virtual uint32_t receiveOn(int session, uint8_t* data, uint32_t room) = 0;

  // Round trips per second over every session driven: the first threads of the kThreads, each on
  // its own sessions; perThread, when given, receives each thread's own rate.
  double turn(uint32_t size, double seconds, int threads = kThreads, std::vector<double>* perThread = nullptr) {
    std::vector<uint64_t> done(static_cast<size_t>(threads));
    Gate gate;
    Clock::time_point end;
    std::vector<std::thread> drivers;
    for (int t = 0; t < threads; ++t) {
      drivers.emplace_back([&, t] {
        std::vector<uint8_t> out(size), in(kLargest);
        uint64_t trips = 0;
        gate.pass();
        while (Clock::now() < end) {
          for (int s = t * kPerThread; s < (t + 1) * kPerThread; ++s) sendOn(s, out.data(), static_cast<uint16_t>(size));
          for (int s = t * kPerThread; s < (t + 1) * kPerThread; ++s)
            if (receiveOn(s, in.data(), kLargest) != size) fail("throughput: an echo of the wrong length");
          trips += kPerThread;
        }
        done[static_cast<size_t>(t)] = trips;
        vadevevThreadEnd();
      });
    }
    Clock::time_point start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    gate.open();
    for (std::thread& driver : drivers) driver.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t total = 0;
    if (perThread != nullptr) perThread->clear();
    for (uint64_t trips : done) {
      total += trips;
      if (perThread != nullptr) perThread->push_back(static_cast<double>(trips) / elapsed);
    }
    return static_cast<double>(total) / elapsed;
  }

  // The zero-length message on every session, which ends the echo threads.
  void stopEchoes() {
    uint8_t none = 0;
    for (int s = 0; s < kSessions; ++s) sendOn(s, &none, 0);
    std::vector<uint8_t> in(kLargest);
    for (int s = 0; s < kSessions; ++s)
      if (receiveOn(s, in.data(), kLargest) != 0) fail("throughput: the last answer");
    for (std::thread& echo : echoes_) echo.join();
    echoes_.clear();
  }

 protected:
  std::vector<std::thread> echoes_;
};

class RawFleet : public Fleet {
 public:
  RawFleet() {
    uint16_t port = 0;
    rawtcp::Socket listener = rawtcp::listenLoopback(&port);
    if (listener == rawtcp::kNoSocket) fail("raw TCP: no listener");
    for (int s = 0; s < kSessions; ++s) {
      rawtcp::Socket caller = rawtcp::connectLoopback(port, kTimeoutMs);
      rawtcp::Socket answerer = rawtcp::acceptOne(listener, kTimeoutMs);
      if (caller == rawtcp::kNoSocket || answerer == rawtcp::kNoSocket) fail("raw TCP: no connection");
      callers_.push_back(std::make_unique<rawtcp::Stream>(caller));
      answerers_.push_back(std::make_unique<rawtcp::Stream>(answerer));
    }
    rawtcp::closeSocket(listener);
    for (int t = 0; t < kThreads; ++t) echoes_.emplace_back([this, t] { echo(t); });
  }
  ~RawFleet() override { stopEchoes(); }
  void sendOn(int s, const uint8_t* data, uint16_t length) override {
    if (!callers_[s]->send(data, length)) fail("raw TCP: send");
  }
  uint32_t receiveOn(int s, uint8_t* data, uint32_t room) override {
    uint32_t received = 0;
    if (!callers_[s]->receive(data, room, &received)) fail("raw TCP: receive");
    return received;
  }

 private:
  void echo(int t) {
    std::vector<uint8_t> buffer(kLargest);
    for (bool running = true; running;) {
      for (int s = t * kPerThread; s < (t + 1) * kPerThread; ++s) {
        uint32_t received = 0;
        if (!answerers_[s]->receive(buffer.data(), kLargest, &received)) fail("raw TCP: the echo's receive");
        if (!answerers_[s]->send(buffer.data(), static_cast<uint16_t>(received))) fail("raw TCP: the echo's send");
        if (received == 0) running = false;  // every session of the thread gets its zero in the same round
      }
    }
  }
  std::vector<std::unique_ptr<rawtcp::Stream>> callers_, answerers_;
};

class GciFleet : public Fleet {
 public:
  explicit GciFleet(PlHandle event) : listeners_(kSessions), callers_(kSessions) {
    for (int s = 0; s < kSessions; ++s) openSession(&listeners_[s], &callers_[s], event);
    for (int t = 0; t < kThreads; ++t) {
      std::vector<GciBlock*> mine;
      for (int s = t * kPerThread; s < (t + 1) * kPerThread; ++s) mine.push_back(&listeners_[s]);
      echoes_.emplace_back([mine] { gciEcho(mine); });
    }
  }
  ~GciFleet() override {
    stopEchoes();
    for (int s = 0; s < kSessions; ++s) {
      check(gciHangup(&callers_[s], 0, 0), "gciHangup");
      gciHangup(&listeners_[s], 0, 0);
    }
  }
  void sendOn(int s, const uint8_t* data, uint16_t length) override {
    bool traced = s / kPerThread == tracedThread;
    if (traced)
      trcLine("Send Message gci=%p buffer=%p len=%u nowait=%u sem=%p\n", static_cast<void*>(&callers_[s]),
              static_cast<const void*>(data), length, 0u, static_cast<void*>(nullptr));
    uint16_t status = gciSend(&callers_[s], const_cast<uint8_t*>(data), length, 0, 0);
    if (traced) trcLine("Send Message = %u\n", status);
    check(status, "throughput: gciSend");
  }
  uint32_t receiveOn(int s, uint8_t* data, uint32_t room) override {
    bool traced = s / kPerThread == tracedThread;
    if (traced)
      trcLine("Receive Message gci=%p buffer=%p buflen=%u nowait=%u sem=%p\n", static_cast<void*>(&callers_[s]),
              static_cast<void*>(data), room, 0u, static_cast<void*>(nullptr));
    uint32_t received = 0;
    uint16_t status = gciReceive(&callers_[s], data, static_cast<uint16_t>(room), &received, 0, 0);
    if (traced) trcLine("Receive Message Status: %u\n", status);
    check(status, "throughput: gciReceive");
    return received;
  }
  // The trace level is the process's, so one thread cannot trace alone: with the level off, this
  // driver thread writes the lines its calls would trace, through the trace writer and its lock,
  // as a thread tracing alone would. -1: none.
  int tracedThread = -1;

 private:
  std::vector<GciBlock> listeners_, callers_;
};

// ---- Output ------------------------------------------------------------------------------------

std::string report;  // everything printed, for latency.txt
uint64_t descriptorLimit = 0;  // raised at the start as far as the hard limit allows

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  std::fputs(line, stdout);
  std::fflush(stdout);
  report += line;
}

std::string sizeLabel(uint32_t size) {
  char text[32];
  if (size >= 1024 && size % 1024 == 0)
    std::snprintf(text, sizeof text, "%u KiB", size / 1024);
  else if (size >= 10000)
    std::snprintf(text, sizeof text, "%u,%03u B", size / 1000, size % 1000);
  else
    std::snprintf(text, sizeof text, "%u B", size);
  return text;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void writeFile(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fail("cannot write an output file");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

bool parseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (option == "--quick") {
      options->runs = 3;
      options->count = 200;
      options->seconds = 0.2;
      options->turns = 2;
      options->servers = {1000};
    } else if (option == "--runs" && value != nullptr && std::atoi(value) > 0) {
      options->runs = std::atoi(value);
      ++i;
    } else if (option == "--count" && value != nullptr && std::atoi(value) > 0) {
      options->count = std::atoi(value);
      ++i;
    } else if (option == "--seconds" && value != nullptr && std::atof(value) > 0) {
      options->seconds = std::atof(value);
      ++i;
    } else if (option == "--only" && value != nullptr) {
      const char* names[kOnlyKinds] = {"raw",     "sync",    "nowait",  "zmq",      "rawpoll",  "rawspin",
                                       "rawunix", "local",   "handoff", "rawfleet", "gcifleet", "server",
                                       "tracing"};
      for (int k = 0; k < kOnlyKinds; ++k)
        if (std::strcmp(value, names[k]) == 0) options->only = k;
      if (options->only < 0) return false;
      ++i;
    } else if (option == "--server" && value != nullptr) {
      options->servers.clear();
      for (const char* p = value; *p != '\0';) {
        char* end = nullptr;
        unsigned long n = std::strtoul(p, &end, 10);
        if (end == p || n == 0 || n > 100000) return false;
        options->servers.push_back(static_cast<uint32_t>(n));
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') return false;
      }
      ++i;
    } else if (option == "--spin" && value != nullptr && std::atoi(value) > 0 && std::atoi(value) <= 10000) {
      options->spinUs = static_cast<uint32_t>(std::atoi(value));
      ++i;
    } else if (option == "--out" && value != nullptr) {
      options->out = value;
      ++i;
    } else {
      std::fprintf(stderr, "usage: net_bench [--runs N] [--count N] [--seconds S] [--spin US] [--server N[,N]] [--out DIR] "
                           "[--quick]\n"
                           "       net_bench --only raw|sync|nowait|zmq|rawpoll|rawspin|rawunix|local|handoff|rawfleet|gcifleet|server|tracing\n"
                           "                 [--runs N] [--count N] [--seconds S] [--spin US]\n");
      return false;
    }
  }
  return true;
}

// ---- A server: many sessions on one listener -------------------------------------------------------

// The listener's end of every session has a nowait receive outstanding; the notify function
// queues the session whose receive completed, and one server thread answers it (a synchronous
// send of the same bytes) and posts its next receive. A caller in the same process sends a
// 64-byte message on a session chosen at random and waits for the answer, again and again.
struct Completed {
  std::mutex lock;
  std::condition_variable ready;
  std::vector<uint32_t> sessions;
} completed;

void GCI_CALL serverNotify(uintptr_t sem) {
  {
    std::lock_guard<std::mutex> hold(completed.lock);
    completed.sessions.push_back(static_cast<uint32_t>(sem - 1));
  }
  completed.ready.notify_one();
}

uint32_t takeCompleted() {
  std::unique_lock<std::mutex> hold(completed.lock);
  if (!completed.ready.wait_for(hold, std::chrono::milliseconds(kTimeoutMs), [] { return !completed.sessions.empty(); }))
    fail("server: no receive completed in time");
  uint32_t session = completed.sessions.back();
  completed.sessions.pop_back();
  return session;
}

// The caller's side: messages round trips of kServerSize bytes, each on a stream chosen at
// random; p50 and p99, and the CPU of this process per message.
constexpr uint16_t kServerSize = 64;
Run driveCallers(std::vector<std::unique_ptr<rawtcp::Stream>>& callers, int messages) {
  std::vector<uint8_t> out(kServerSize), in(kLargest);
  std::vector<double> samples;
  uint64_t random = 0x9E3779B97F4A7C15ull;
  double cpuStart = rawtcp::processCpuMicroseconds();
  for (int m = 0; m < messages; ++m) {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    auto i = static_cast<uint32_t>(random % callers.size());
    stamp(out, static_cast<uint32_t>(m));
    uint32_t length = 0;
    Clock::time_point t0 = Clock::now();
    if (!callers[i]->send(out.data(), kServerSize) || !callers[i]->receive(in.data(), kLargest, &length))
      fail("server: the caller's round trip", i);
    Clock::time_point t1 = Clock::now();
    checkEcho(out, in, kServerSize, length, m % 256 == 0);
    samples.push_back(microseconds(t0, t1));
  }
  Run run = summarise(samples);
  run.cpu = (rawtcp::processCpuMicroseconds() - cpuStart) / messages;
  return run;
}

// net_bench --caller PORT SESSIONS MESSAGES: the server case's caller as a process of its own,
// as a server's callers are. It connects its sessions, writes "ready", waits for "go", drives
// them, writes "result P50 P99 CPU" and ends when its input does.
int callerMain(uint16_t port, uint32_t sessions, int messages) {
  rawtcp::raiseDescriptorLimit();
  if (!rawtcp::start()) fail("caller: the system's sockets did not start");
  std::vector<std::unique_ptr<rawtcp::Stream>> callers;
  for (uint32_t i = 0; i < sessions; ++i) {
    rawtcp::Socket socket = rawtcp::connectLoopback(port, kTimeoutMs);
    if (socket == rawtcp::kNoSocket) fail("server: a caller could not connect", i);
    callers.push_back(std::make_unique<rawtcp::Stream>(socket));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr || std::strcmp(line, "go\n") != 0) return 1;
  Run run = driveCallers(callers, messages);
  std::printf("result %.3f %.3f %.3f\n", run.p50, run.p99, run.cpu);
  std::fflush(stdout);
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  rawtcp::stop();
  return 0;
}

void serverCase(uint32_t wanted, int messages, uint64_t descriptorLimit) {
  uint16_t port = static_cast<uint16_t>(std::atoi(std::strchr(gciName.text, ':') + 1));
  // The caller runs as a process of its own where it can, so this one holds three descriptors a
  // session (tcpnet's socket and wake, and the event of the worker its receive waits on); in one
  // process (Windows) four, with the caller's socket.
  auto fitting = [&](uint64_t each) {
    return descriptorLimit > 0 && descriptorLimit < 64 + each * wanted ? static_cast<uint32_t>((descriptorLimit - 64) / each)
                                                                        : wanted;
  };
  uint32_t sessions = fitting(3);
  rawtcp::Child child;
  bool apart = rawtcp::startSelf({"--caller", std::to_string(port), std::to_string(sessions), std::to_string(messages)},
                                 &child);
  if (!apart) sessions = fitting(4);
  say("\nserver: %u sessions on one listener, the caller %s%s", sessions,
      apart ? "a process of its own" : "in the same process", sessions < wanted ? "" : "\n");
  if (sessions < wanted)
    say(" (of %u: the descriptor limit, %llu, allows no more at %d a session)\n", wanted,
        static_cast<unsigned long long>(descriptorLimit), apart ? 3 : 4);
  rawtcp::Holdings before = rawtcp::processHoldings();
  std::vector<GciBlock> blocks(sessions);
  std::vector<uint8_t> buffers(static_cast<size_t>(sessions) * kServerSize);
  std::vector<uint32_t> received(sessions);
  std::vector<std::unique_ptr<rawtcp::Stream>> callers;
  char line[128];
  Clock::time_point opening = Clock::now();
  for (uint32_t i = 0; i < sessions; ++i) {
    if (!apart) {
      rawtcp::Socket socket = rawtcp::connectLoopback(port, kTimeoutMs);
      if (socket == rawtcp::kNoSocket) fail("server: a caller could not connect", i);
      callers.push_back(std::make_unique<rawtcp::Stream>(socket));
    }
    check(gciListen(&blocks[i], kProtocol, 0, &gciName, 0, 0), "server: gciListen");
  }
  if (apart && (std::fgets(line, sizeof line, child.output) == nullptr || std::strcmp(line, "ready\n") != 0))
    fail("server: the caller process did not connect");
  double openMs = std::chrono::duration<double, std::milli>(Clock::now() - opening).count();
  gciSetNotifyFunc(serverNotify);
  auto post = [&](uint32_t i) {
    uint16_t status = gciReceive(&blocks[i], buffers.data() + static_cast<size_t>(i) * kServerSize, kServerSize,
                                 &received[i], 1, static_cast<uintptr_t>(i) + 1);
    if (status != GCI_PENDING) fail("server: gciReceive nowait", status);
  };
  for (uint32_t i = 0; i < sessions; ++i) post(i);
  plSleep(200);  // every receive inside tcpnet, past its first short reads
  rawtcp::Holdings held = rawtcp::processHoldings();
  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> ended{0};
  std::thread server([&] {
    while (ended.load() < sessions) {
      uint32_t i = takeCompleted();
      uint16_t status = gciTest(&blocks[i]);
      if (stopping.load()) {
        ended.fetch_add(1);
        continue;
      }
      check(status, "server: a receive");
      check(gciSend(&blocks[i], buffers.data() + static_cast<size_t>(i) * kServerSize, static_cast<uint16_t>(received[i]),
                    0, 0),
            "server: gciSend");
      post(i);
    }
    vadevevThreadEnd();
  });
  Run run;
  if (apart) {
    double cpuStart = rawtcp::processCpuMicroseconds();
    std::fputs("go\n", child.input);
    std::fflush(child.input);
    if (std::fgets(line, sizeof line, child.output) == nullptr ||
        std::sscanf(line, "result %lf %lf %lf", &run.p50, &run.p99, &run.cpu) != 3)
      fail("server: the caller process gave no result");
    run.cpu += (rawtcp::processCpuMicroseconds() - cpuStart) / messages;  // both processes'
  } else {
    double cpuStart = rawtcp::processCpuMicroseconds();
    run = driveCallers(callers, messages);
    run.cpu = (rawtcp::processCpuMicroseconds() - cpuStart) / messages;
  }
  // The callers hang up: every outstanding receive completes with the end of its session.
  stopping.store(true);
  if (apart && rawtcp::endChild(&child) != 0) fail("server: the caller process failed");
  callers.clear();
  server.join();
  for (GciBlock& block : blocks) gciHangup(&block, 0, 0);  // freed already by the end; nothing to do
  gciSetNotifyFunc(nullptr);
  say("  opened in %.0f ms; %d messages to sessions chosen at random: p50 %.1f us, p99 %.1f us (at most 5 ms: %s), "
      "CPU %.1f us a message\n",
      openMs, messages, run.p50, run.p99, verdict(run.p99 <= 5000), run.cpu);
  if (held.threads > 0) {
    double perSession = static_cast<double>(held.residentKiB - before.residentKiB) / sessions;
    say("  held with every receive outstanding: %llu threads, %llu descriptors, resident %.1f MiB "
        "(%.1f KiB a session more than before)\n",
        static_cast<unsigned long long>(held.threads), static_cast<unsigned long long>(held.descriptors),
        static_cast<double>(held.residentKiB) / 1024, perSession);
  }
}

// ---- Tracing ----------------------------------------------------------------------------------

// What tracing at level 1 costs the fleet at 64 B, its lines going to a file of their own each
// turn. In each round, in turn: tracing off; one driver thread writing the lines its calls would
// trace (the level is the process's, so this stands for one thread tracing alone); and the level
// at 1 for the whole process (all eight drivers and their echo threads). Then one driver thread
// alone, off and at level 1: what a traced round trip adds with no other thread tracing, beside
// what it adds with eight, shows whether traced threads wait on one another for the trace lock.
void tracingCase(GciFleet& fleet, const Options& options) {
  constexpr uint32_t kSize = 64;
  const std::string path = configDirectory + plPathSeparator() + "trace.txt";
  auto traced = [&](auto turn) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fail("tracing: cannot write the trace file");
    trcSetStream(file);
    double rate = turn();
    trcSetStream(nullptr);
    std::fclose(file);
    return rate;
  };
  std::vector<double> others, alone, all, one, allRates, offRates, oneRates, oneOffRates;
  for (int turn = 0; turn < options.turns; ++turn) {
    std::vector<double> off, single, every;
    double offTotal = traced([&] { return fleet.turn(kSize, options.seconds, kThreads, &off); });
    fleet.tracedThread = 0;
    traced([&] { return fleet.turn(kSize, options.seconds, kThreads, &single); });
    fleet.tracedThread = -1;
    trcSetLevel(1);
    double allTotal = traced([&] { return fleet.turn(kSize, options.seconds, kThreads, &every); });
    trcSetLevel(0);
    double offOthers = 0, singleOthers = 0;
    for (int t = 1; t < kThreads; ++t) {
      offOthers += off[static_cast<size_t>(t)];
      singleOthers += single[static_cast<size_t>(t)];
    }
    others.push_back(singleOthers / offOthers);
    alone.push_back(single[0] / off[0]);
    all.push_back(allTotal / offTotal);
    offRates.push_back(offTotal);
    allRates.push_back(allTotal);
    double oneOff = traced([&] { return fleet.turn(kSize, options.seconds, 1); });
    trcSetLevel(1);
    double oneOn = traced([&] { return fleet.turn(kSize, options.seconds, 1); });
    trcSetLevel(0);
    one.push_back(oneOn / oneOff);
    oneOffRates.push_back(oneOff);
    oneRates.push_back(oneOn);
  }
  std::remove(path.c_str());
  // A thread's round trip takes threads / rate; what tracing adds to it, in microseconds. A traced
  // round trip is four traced commands (a send and a receive at each end), eight lines.
  auto added = [](double on, double off, int threads) { return threads * 1e6 / on - threads * 1e6 / off; };
  double addedEight = added(median(allRates), median(offRates), kThreads);
  double addedOne = added(median(oneRates), median(oneOffRates), 1);
  double othersRatio = median(others);
  say("\ntracing at level 1, %u B, %d threads on %d sessions, lines to a file; median of %d rounds of %.1f s turns\n",
      kSize, kThreads, kSessions, options.turns, options.seconds);
  say("  off: %.0f round trips/s (%.0f a thread)\n", median(offRates), median(offRates) / kThreads);
  say("  one thread tracing (its calls' lines written by itself, the level off): the other seven %.2f of their rate "
      "with tracing off (at least 0.90: %s); the tracing thread %.2f of its own\n",
      othersRatio, verdict(othersRatio >= 0.9), median(alone));
  say("  every thread tracing (level 1): %.0f round trips/s, %.2f of off; a round trip %.1f us longer "
      "(%.1f us a traced command)\n",
      median(allRates), median(all), addedEight, addedEight / 4);
  say("  one thread alone, level 1: %.0f round trips/s against %.0f off, %.2f; a round trip %.1f us longer "
      "(%.1f us a traced command); with eight threads tracing it is %.1f times that\n",
      median(oneRates), median(oneOffRates), median(one), addedOne, addedOne / 4, addedEight / addedOne);
}

// --only: one kind's round trips, run after run, with nothing else in the process to profile.
void measureOnly(const Options& options, PlHandle event) {
  if (options.only == kServer) {
    for (uint32_t sessions : options.servers) serverCase(sessions, options.count * 4, descriptorLimit);
    return;
  }
  if (options.only == kTracing) {
    GciFleet fleet(event);
    tracingCase(fleet, options);
    return;
  }
  if (options.only == kRawFleet || options.only == kGciFleet) {
    std::unique_ptr<Fleet> fleet;
    if (options.only == kRawFleet) fleet = std::make_unique<RawFleet>();
    else fleet = std::make_unique<GciFleet>(event);
    for (uint32_t size : {64u, 4096u})
      say("%s %9s  %.0f round trips/s\n", options.only == kRawFleet ? "raw TCP" : "gci+tcpnet", sizeLabel(size).c_str(),
          fleet->turn(size, options.seconds));
    return;
  }
  std::unique_ptr<Pair> pair;
  std::unique_ptr<HandOff> handOff;
  if (options.only == kRaw || options.only == kRawPoll || options.only == kRawSpin)
    pair = std::make_unique<RawPair>(options.only == kRawPoll ? RawKind::tcpPolling : RawKind::tcp,
                                     options.only == kRawSpin ? std::max(options.spinUs, 1u) : 0);
  if (options.only == kRawUnix && kHaveLocal) pair = std::make_unique<RawPair>(RawKind::unixPair);
  if (options.only == kLocal && kHaveLocal) pair = std::make_unique<GciPair>(event, true);
  if (options.only == kSync || options.only == kNowait) {
    auto gci = std::make_unique<GciPair>(event);
    gci->nowait = options.only == kNowait;
    pair = std::move(gci);
  }
#ifdef NET_BENCH_ZMQ
  if (options.only == kZmq) pair = std::make_unique<ZmqPair>();
#endif
  if (options.only == kHandOff) handOff = std::make_unique<HandOff>();
  if (!pair && !handOff) fail("--only: that kind is not in this build");
  std::vector<double> samples;
  for (uint32_t size : kSizes) {
    Series series;
    for (int run = 0; run < options.runs; ++run)
      series.add(pair ? measurePair(*pair, size, options.count, samples)
                      : measureHandOff(*handOff, options.count, samples));
    say("%-20s %9s  %9.1f / %7.1f us, CPU %7.1f us per trip\n", kKindNames[options.only],
        pair ? sizeLabel(size).c_str() : "", median(series.p50), median(series.p99), median(series.cpu));
    if (!pair) break;
  }
  if (auto* gci = dynamic_cast<GciPair*>(pair.get())) gci->nowait = false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--caller") == 0)
    return callerMain(static_cast<uint16_t>(std::atoi(argv[2])), static_cast<uint32_t>(std::atoi(argv[3])),
                      std::atoi(argv[4]));
  Options options;
  if (!parseOptions(argc, argv, &options)) return 2;
  if (options.spinUs > 0) plSetEnv("TCPNET_SPIN_US", std::to_string(options.spinUs).c_str());
  descriptorLimit = rawtcp::raiseDescriptorLimit();
  vadevevProcessAttach();
  {
    char cpus[256];
    int count = rawtcp::cpusAllowed(cpus, sizeof cpus);
    say("CPUs: %d allowed (%s) of %u; TCPNET_SPIN_US %u%s; descriptor limit %llu\n", count, cpus,
        std::thread::hardware_concurrency(), options.spinUs, options.spinUs > 0 ? " us" : " (off)",
        static_cast<unsigned long long>(descriptorLimit));
  }
  if (!rawtcp::start()) fail("the system's sockets did not start");
  configure();
  PlHandle event = plEventCreate();
  if (event == 0) fail("no event");
  addName();
  if (kHaveLocal) addLocalName();

#ifdef NET_BENCH_ZMQ
  const bool haveZmq = true;
  int major = 0, minor = 0, patch = 0;
  zmq_version(&major, &minor, &patch);
  say("ZeroMQ %d.%d.%d\n", major, minor, patch);
#else
  const bool haveZmq = false;
  say("ZeroMQ: not in this build (no libzmq found when it was configured); its column and targets are left out\n");
#endif
#ifdef _WIN32
  const bool haveRawPoll = false;  // the diagnostic row needs POSIX poll and eventfd
#else
  const bool haveRawPoll = true;
#endif
  const bool haveRawSpin = haveRawPoll && options.spinUs > 0;  // POSIX only, as the poll row
  auto haveKind = [&](int kind) {
    return (kind != kZmq || haveZmq) && (kind != kRawPoll || haveRawPoll) && (kind != kRawSpin || haveRawSpin) &&
           ((kind != kRawUnix && kind != kLocal) || kHaveLocal);
  };

  if (options.only >= 0) {
    measureOnly(options, event);
    check(gciDelName(&nameBlock, kProtocol, 0, &gciName, 0, 0), "gciDelName");
    if (kHaveLocal) check(gciDelName(&localNameBlock, kLocalProtocol, 0, &localName, 0, 0), "gciDelName localnet");
    plHandleClose(event);
    unconfigure();
    rawtcp::stop();
    return 0;
  }

  std::vector<SizeResults> results(std::size(kSizes));
  Series handOffs;
  {
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(options.count));
    for (int run = 0; run < options.runs; ++run) {
      // Every run has new connections and peer threads: where the system places a pair's two
      // threads changes a round trip by half, and each run then meets a placement of its own.
      RawPair raw;
      std::unique_ptr<RawPair> rawPoll, rawSpin, rawUnix;
      if (haveRawPoll) rawPoll = std::make_unique<RawPair>(RawKind::tcpPolling);
      if (haveRawSpin) rawSpin = std::make_unique<RawPair>(RawKind::tcp, options.spinUs);
      std::unique_ptr<GciPair> local;
      if (kHaveLocal) {
        rawUnix = std::make_unique<RawPair>(RawKind::unixPair);
        local = std::make_unique<GciPair>(event, true);
      }
      GciPair gci(event);
#ifdef NET_BENCH_ZMQ
      ZmqPair zmq;
#endif
      HandOff handOff;
      Run handOffRun = measureHandOff(handOff, options.count, samples);
      handOffs.add(handOffRun);
      for (size_t z = 0; z < std::size(kSizes); ++z) {
        uint32_t size = kSizes[z];
        Run runs[kKinds];
        for (int k = 0; k < kHandOff; ++k) {
          int kind = (k + run) % kHandOff;  // the order turns from run to run
          if (kind == kRaw) runs[kRaw] = measurePair(raw, size, options.count, samples);
          if (kind == kRawPoll && rawPoll) runs[kRawPoll] = measurePair(*rawPoll, size, options.count, samples);
          if (kind == kRawSpin && rawSpin) runs[kRawSpin] = measurePair(*rawSpin, size, options.count, samples);
          if (kind == kRawUnix && rawUnix) runs[kRawUnix] = measurePair(*rawUnix, size, options.count, samples);
          if (kind == kLocal && local) runs[kLocal] = measurePair(*local, size, options.count, samples);
          if (kind == kSync || kind == kNowait) {
            gci.nowait = kind == kNowait;
            runs[kind] = measurePair(gci, size, options.count, samples);
          }
#ifdef NET_BENCH_ZMQ
          if (kind == kZmq) runs[kZmq] = measurePair(zmq, size, options.count, samples);
#endif
        }
        SizeResults& r = results[z];
        for (int kind = 0; kind < kHandOff; ++kind)
          if (haveKind(kind)) r.kinds[kind].add(runs[kind]);
        if (haveRawSpin) r.syncToRawSpin.push_back(runs[kSync].p50 / runs[kRawSpin].p50);
        r.nowaitCpuToSync.push_back(runs[kNowait].cpu / runs[kSync].cpu);
        if (kHaveLocal) {
          r.localToRawUnix.push_back(runs[kLocal].p50 / runs[kRawUnix].p50);
          r.localToTcp.push_back(runs[kLocal].p50 / runs[kSync].p50);
        }
        r.syncToRaw.push_back(runs[kSync].p50 / runs[kRaw].p50);
        if (haveRawPoll) r.syncToRawPoll.push_back(runs[kSync].p50 / runs[kRawPoll].p50);
        if (haveZmq) r.syncToZmq.push_back(runs[kSync].p50 / runs[kZmq].p50);
        r.nowaitToBound.push_back(runs[kNowait].p50 / (runs[kRaw].p50 + handOffRun.p50));
      }
      gci.nowait = false;
      std::fprintf(stderr, "\rlatency run %d of %d", run + 1, options.runs);
    }
    std::fprintf(stderr, "\r%30s\r", "");
  }

  say("\nround trip over loopback, microseconds: median of %d runs of %d round trips each "
      "(p50 / p99 of each run)\n",
      options.runs, options.count);
  say("%-20s", "");
  for (uint32_t size : kSizes) say("  %19s", sizeLabel(size).c_str());
  say("\n");
  for (int kind = 0; kind < kHandOff; ++kind) {
    if (!haveKind(kind)) continue;
    say("%-20s", kKindNames[kind]);
    for (size_t z = 0; z < std::size(kSizes); ++z)
      say("  %9.1f / %7.1f", median(results[z].kinds[kind].p50), median(results[z].kinds[kind].p99));
    say("\n");
  }
  say("%-20s  %9.1f / %7.1f  (no message; the same at every size)\n", kKindNames[kHandOff], median(handOffs.p50),
      median(handOffs.p99));
  say("\nCPU time per round trip, microseconds (the whole process: both ends, every thread; median of the runs)\n");
  for (int kind = 0; kind < kHandOff; ++kind) {
    if (!haveKind(kind)) continue;
    say("%-20s", kKindNames[kind]);
    for (size_t z = 0; z < std::size(kSizes); ++z) say("  %19.1f", median(results[z].kinds[kind].cpu));
    say("\n");
  }
  say("%-20s  %19.1f\n", kKindNames[kHandOff], median(handOffs.cpu));
  if (haveRawPoll)
    say("(raw TCP, poll first: the raw pair on non-blocking sockets that poll the socket and a wake descriptor\n"
        " before each read, as tcpnet waits so that a cancel can wake it; a diagnostic row, no target)\n");

  say("\nratios of the medians (the median over runs of each run's ratio):\n");
  bool allMet = true;
  for (size_t z = 0; z < std::size(kSizes); ++z) {
    const SizeResults& r = results[z];
    double toRaw = median(r.syncToRaw), toBound = median(r.nowaitToBound);
    allMet = allMet && toRaw <= 1.05 && toBound <= 1.0;
    say("%9s  sync : raw TCP %5.2f (at most 1.05: %s)", sizeLabel(kSizes[z]).c_str(), toRaw, verdict(toRaw <= 1.05));
    if (haveRawPoll) say("   sync : poll first %5.2f", median(r.syncToRawPoll));
    if (haveZmq) {
      double toZmq = median(r.syncToZmq);
      allMet = allMet && toZmq <= 0.4;
      say("   sync : ZeroMQ %5.2f (at most 0.40: %s)", toZmq, verdict(toZmq <= 0.4));
    }
    say("   nowait : (raw TCP + hand-off) %5.2f (at most 1.00: %s)", toBound, verdict(toBound <= 1.0));
    double cpuToSync = median(r.nowaitCpuToSync);
    say("   CPU nowait : sync %5.2f (at most 2.00: %s)\n", cpuToSync, verdict(cpuToSync <= 2.0));
    if (haveRawSpin) {
      double toSpin = median(r.syncToRawSpin);
      say("%9s  spinning %u us: sync : raw TCP spinning %5.2f (at most 1.10: %s)   sync : raw TCP blocking %5.2f "
          "(at most 0.25: %s)\n",
          "", options.spinUs, toSpin, verdict(toSpin <= 1.1), toRaw, verdict(toRaw <= 0.25));
    }
  }
  if (kHaveLocal) {
    for (size_t z = 0; z < std::size(kSizes); ++z) {
      const SizeResults& r = results[z];
      double toRawUnix = median(r.localToRawUnix), toTcp = median(r.localToTcp);
      bool targeted = kSizes[z] <= 4096;  // the targets hold at 64 B and 4 KiB
      if (targeted) allMet = allMet && toRawUnix <= 1.05 && toTcp <= 0.7;
      say("%9s  localnet : raw AF_UNIX %5.2f (at most 1.05: %s)   localnet : tcpnet sync %5.2f (at most 0.70: %s)\n",
          sizeLabel(kSizes[z]).c_str(), toRawUnix, targeted ? verdict(toRawUnix <= 1.05) : "no target", toTcp,
          targeted ? verdict(toTcp <= 0.7) : "no target");
    }
  }

  std::string dat = "# size raw_p50 raw_p99 sync_p50 sync_p99 nowait_p50 nowait_p99 zmq_p50 zmq_p99 (microseconds)\n";
  for (size_t z = 0; z < std::size(kSizes); ++z) {
    char line[256];
    const SizeResults& r = results[z];
    auto p50 = [&](int k) { return r.kinds[k].empty() ? 0.0 : median(r.kinds[k].p50); };
    auto p99 = [&](int k) { return r.kinds[k].empty() ? 0.0 : median(r.kinds[k].p99); };
    std::snprintf(line, sizeof line, "%u %.2f %.2f %.2f %.2f %.2f %.2f ", kSizes[z], p50(kRaw), p99(kRaw), p50(kSync),
                  p99(kSync), p50(kNowait), p99(kNowait));
    dat += line;
    if (haveZmq)
      std::snprintf(line, sizeof line, "%.2f %.2f\n", p50(kZmq), p99(kZmq));
    else
      std::snprintf(line, sizeof line, "NaN NaN\n");
    dat += line;
  }

  say("\nthroughput: %d sessions, %d threads each driving %d (one message on each, then the %d answers), "
      "%d echo threads; median of %d turns of %.1f s\n",
      kSessions, kThreads, kPerThread, kPerThread, kThreads, options.turns, options.seconds);
  say("%9s  %18s  %18s  %8s\n", "size", "raw TCP trips/s", "gci+tcpnet trips/s", "ratio");
  {
    auto rawFleet = std::make_unique<RawFleet>();
    GciFleet gciFleet(event);
    for (uint32_t size : {64u, 4096u}) {
      std::vector<double> raws, gcis, ratios;
      for (int turn = 0; turn < options.turns; ++turn) {
        double r = rawFleet->turn(size, options.seconds);
        double g = gciFleet.turn(size, options.seconds);
        raws.push_back(r);
        gcis.push_back(g);
        ratios.push_back(g / r);
      }
      say("%9s  %18.0f  %18.0f  %8.2f\n", sizeLabel(size).c_str(), median(raws), median(gcis), median(ratios));
    }
    say("(a trip is one message each way; ratio: gci+tcpnet : raw TCP, the median of the turns' ratios)\n");
    rawFleet.reset();  // its echo threads' reads would time out while the library's fleet runs alone
    tracingCase(gciFleet, options);
  }
  for (uint32_t sessions : options.servers) serverCase(sessions, options.count * 4, descriptorLimit);
  say("\n%s\n", allMet ? "every latency target met" : "a latency target was MISSED");

  if (!options.out.empty()) {
    writeFile(options.out + plPathSeparator() + "latency.txt", report);
    writeFile(options.out + plPathSeparator() + "latency.dat", dat);
  }

  check(gciDelName(&nameBlock, kProtocol, 0, &gciName, 0, 0), "gciDelName");
  if (kHaveLocal) check(gciDelName(&localNameBlock, kLocalProtocol, 0, &localName, 0, 0), "gciDelName localnet");
  plHandleClose(event);
  unconfigure();
  rawtcp::stop();
  return 0;
}
