// tcpnet, the TCP/IP transport, over loopback: the conformance cases through each route in
// (tcpnet_driver.h), then what only its entries show (exports, names, the wire format against a
// plain socket). Both sides of a session live in this process, on their own threads; a watchdog
// ends every waiting command (done) if a test overruns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rawpeer.h"
#include "tcpnet_driver.h"

namespace {

constexpr uint32_t kWaitMs = 10000;      // a command that should finish does so within this
constexpr auto kWatchdog = std::chrono::seconds(60);

// Bytes that tell one message and position from another.
std::string pattern(size_t size, uint32_t seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return text;
}

// Ends every waiting command if the test has not finished in time, so no wait is unbounded.
class Watchdog {
 public:
  explicit Watchdog(Driver& driver) : thread_([this, &driver] {
    std::unique_lock<std::mutex> hold(lock_);
    if (!finished_.wait_for(hold, kWatchdog, [this] { return done_; })) {
      fired_ = true;
      driver.stop();
    }
  }) {}
  ~Watchdog() { finish(); }
  // Stops watching; whether it had to step in.
  bool finish() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    finished_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex lock_;
  std::condition_variable finished_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// A command on a thread of its own; join gives its status. One that has not finished within the
// bound is a failure, and the done entry releases it.
class Background {
 public:
  Background(Driver& driver, std::function<uint16_t()> work) : driver_(driver) {
    std::packaged_task<uint16_t()> task(std::move(work));
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~Background() {
    if (thread_.joinable()) join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  uint16_t join(uint32_t timeoutMs = kWaitMs) {
    if (result_.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the command is still waiting in tcpnet";
      driver_.stop();
    }
    thread_.join();
    return result_.get();
  }
  bool finished() { return result_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }

 private:
  Driver& driver_;
  std::thread thread_;
  std::future<uint16_t> result_;
};

std::unique_ptr<Driver> makeDriver(const std::string& route) {
  if (route == "entries") return std::make_unique<EntryDriver>();
  return nullptr;
}

std::string loopbackName(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A port whose connection requests get no answer: a listener with a full backlog drops them.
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

// ---- Fixture: a route, a watchdog, and the usual moves ------------------------------------------

class TcpnetTest : public testing::Test {
 protected:
  explicit TcpnetTest(const std::string& route = "entries") : driver(makeDriver(route)) {}

  void SetUp() override {
    ASSERT_TRUE(RawPeer::startup());
    ASSERT_NE(driver, nullptr);
    std::string failed = driver->start();
    ASSERT_EQ(failed, "");
    watchdog = std::make_unique<Watchdog>(*driver);
  }
  void TearDown() override {
    if (watchdog) {
      EXPECT_FALSE(watchdog->finish()) << "the test overran; done ended its commands";
    }
    driver->stop();
  }

  // Adds a loopback name on a free port (trying again when another program took the port).
  GciName addFreshName(uint16_t* port = nullptr) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      uint16_t free = RawPeer::freePort();
      GciName name = tcpnetName(loopbackName(free));
      Command c;
      uint16_t status = driver->addName(c, name);
      if (status == 0) {
        if (port != nullptr) *port = free;
        return name;
      }
      if (status != TCPNET_ADDRESS_IN_USE) {
        ADD_FAILURE() << "add name: " << tcpnetStatusName(status);
        break;
      }
    }
    return GciName{};
  }

  struct Pair {
    Session listener = 0;
    Session caller = 0;
    GciName name{};
  };
  // A session opened by a listen on a fresh name and a call to it.
  Pair open() {
    Pair pair;
    pair.name = addFreshName();
    Command listenCommand;
    Background listen(*driver, [&] { return driver->listen(listenCommand, pair.name, &pair.listener); });
    Command callCommand;
    EXPECT_TCPNET_STATUS(0, driver->call(callCommand, pair.name, &pair.caller));
    EXPECT_TCPNET_STATUS(0, listen.join());
    EXPECT_NE(pair.listener, 0u);
    EXPECT_NE(pair.caller, 0u);
    return pair;
  }

  uint16_t send(Session session, const std::string& message) {
    Command c;
    return driver->send(c, session, message.data(), static_cast<uint16_t>(message.size()));
  }
  // A whole message into *message; the received length is checked against what arrived.
  uint16_t receive(Session session, std::string* message, uint16_t buflen = 65535) {
    Command c;
    std::string buffer(buflen, '\0');
    uint32_t received = 0xdeadbeef;
    uint16_t status = driver->receive(c, session, buffer.data(), buflen, &received);
    if (status == 0) {
      EXPECT_LE(received, buflen);
      message->assign(buffer, 0, received);
    }
    return status;
  }
  // One message from one side to the other: sent on a thread, received here.
  void transfer(Session from, Session to, const std::string& message) {
    Background sender(*driver, [&] { return send(from, message); });
    std::string got;
    EXPECT_TCPNET_STATUS(0, receive(to, &got));
    EXPECT_TCPNET_STATUS(0, sender.join());
    EXPECT_EQ(got.size(), message.size());
    EXPECT_TRUE(got == message) << "the " << message.size() << "-byte message arrived changed";
  }

  // A tcpnet session whose partner is a plain socket (tcpnet listens, the socket calls).
  Session openToRawPeer(RawPeer* peer) {
    uint16_t port = 0;
    GciName name = addFreshName(&port);
    Session session = 0;
    Command c;
    Background listen(*driver, [&] { return driver->listen(c, name, &session); });
    EXPECT_TRUE(peer->connect(port, kWaitMs));
    EXPECT_TCPNET_STATUS(0, listen.join());
    return session;
  }

  std::unique_ptr<Driver> driver;
  std::unique_ptr<Watchdog> watchdog;
};

// The conformance cases, once per route.
class TcpnetConformance : public TcpnetTest, public testing::WithParamInterface<const char*> {
 protected:
  TcpnetConformance() : TcpnetTest(GetParam()) {}
};

// ---- Sessions and messages ----------------------------------------------------------------------

TEST_P(TcpnetConformance, MessagesOfEverySizeCrossBothWays) {
  Pair pair = open();
  // Around the 4-byte prefix, the 8 KiB read-ahead (8188 + 4 fills it) and the largest message.
  for (size_t size : {0, 1, 2, 3, 4, 5, 255, 256, 1000, 4095, 4096, 8187, 8188, 8189, 8192, 8193, 16384, 30000,
                      65534, 65535}) {
    SCOPED_TRACE(size);
    transfer(pair.caller, pair.listener, pattern(size, 1));
    transfer(pair.listener, pair.caller, pattern(size, 2));
  }
}

TEST_P(TcpnetConformance, ManyMessagesArriveWholeAndInOrder) {
  Pair pair = open();
  constexpr uint32_t kCount = 3000;
  // Sizes from 0 to 2999: many messages share one read, others straddle reads.
  auto message = [](uint32_t i) {
    size_t size = (i * 37) % 3000;
    std::string text = pattern(size, i);
    if (size >= 4) std::memcpy(text.data(), &i, 4);
    return text;
  };
  Background sender(*driver, [&]() -> uint16_t {
    for (uint32_t i = 0; i < kCount; ++i)
      if (uint16_t status = send(pair.caller, message(i))) return status;
    return 0;
  });
  for (uint32_t i = 0; i < kCount; ++i) {
    std::string got;
    ASSERT_TCPNET_STATUS(0, receive(pair.listener, &got)) << "message " << i;
    ASSERT_TRUE(got == message(i)) << "message " << i << " of " << got.size() << " bytes";
  }
  EXPECT_TCPNET_STATUS(0, sender.join(30000));
}

TEST_P(TcpnetConformance, SessionsAndDirectionsRunInParallel) {
  // Two sessions; on each, both sides send and receive at the same time, and each sending side
  // sends from two threads at once. Large messages make the sends wait for the receives.
  Pair pairs[2] = {open(), open()};
  constexpr uint32_t kPerThread = 150;
  auto message = [](uint32_t stream, uint32_t i) {
    std::string text = pattern(1000 + (i * 7919) % 60000, stream * 1000 + i);
    std::memcpy(text.data(), &stream, 4);
    std::memcpy(text.data() + 4, &i, 4);
    return text;
  };
  std::vector<std::unique_ptr<Background>> work;
  std::atomic<int> bad{0};
  for (int p = 0; p < 2; ++p) {
    for (int direction = 0; direction < 2; ++direction) {
      Session from = direction == 0 ? pairs[p].caller : pairs[p].listener;
      Session to = direction == 0 ? pairs[p].listener : pairs[p].caller;
      uint32_t base = static_cast<uint32_t>(p * 4 + direction * 2);
      for (uint32_t stream = base; stream < base + 2; ++stream) {
        work.push_back(std::make_unique<Background>(*driver, [&, from, stream]() -> uint16_t {
          for (uint32_t i = 0; i < kPerThread; ++i)
            if (uint16_t status = send(from, message(stream, i))) return status;
          return 0;
        }));
      }
      work.push_back(std::make_unique<Background>(*driver, [&, to, base]() -> uint16_t {
        uint32_t next[2] = {0, 0};  // each sending thread's messages arrive in its order
        plSleep(100);  // the sends fill the system's buffers and wait
        for (uint32_t n = 0; n < 2 * kPerThread; ++n) {
          std::string got;
          if (uint16_t status = receive(to, &got)) return status;
          uint32_t stream, i;
          std::memcpy(&stream, got.data(), 4);
          std::memcpy(&i, got.data() + 4, 4);
          if (stream < base || stream >= base + 2 || i != next[stream - base] || got != message(stream, i)) ++bad;
          else ++next[stream - base];
        }
        return 0;
      }));
    }
  }
  for (auto& w : work) EXPECT_TCPNET_STATUS(0, w->join(45000));
  EXPECT_EQ(bad.load(), 0) << "messages arrived mixed, changed or out of order";
}

TEST_P(TcpnetConformance, AMessageLongerThanTheBufferWaitsForALongerReceive) {
  Pair pair = open();
  std::string first = pattern(300, 3), second = pattern(10, 4);
  ASSERT_TCPNET_STATUS(0, send(pair.caller, first));
  ASSERT_TCPNET_STATUS(0, send(pair.caller, second));
  Command c;
  char small[299];
  uint32_t received = 0;
  EXPECT_TCPNET_STATUS(TCPNET_TOO_LONG, driver->receive(c, pair.listener, small, sizeof small, &received));
  EXPECT_EQ(received, 300u);
  EXPECT_TCPNET_STATUS(TCPNET_TOO_LONG, driver->receive(c, pair.listener, nullptr, 0, &received));
  std::string got;
  EXPECT_TCPNET_STATUS(0, receive(pair.listener, &got, 300));
  EXPECT_TRUE(got == first);
  EXPECT_TCPNET_STATUS(0, receive(pair.listener, &got, 10));
  EXPECT_TRUE(got == second);
}

// ---- Ends of sessions ---------------------------------------------------------------------------

TEST_P(TcpnetConformance, AHangupFromEitherSideEndsTheSessionAfterItsMessages) {
  for (bool callerHangsUp : {true, false}) {
    SCOPED_TRACE(callerHangsUp ? "the caller hangs up" : "the listener hangs up");
    Pair pair = open();
    Session leaving = callerHangsUp ? pair.caller : pair.listener;
    Session staying = callerHangsUp ? pair.listener : pair.caller;
    ASSERT_TCPNET_STATUS(0, send(leaving, "one"));
    ASSERT_TCPNET_STATUS(0, send(leaving, "two"));
    Command c;
    EXPECT_TCPNET_STATUS(0, driver->hangup(c, leaving));
    std::string got;
    EXPECT_TCPNET_STATUS(0, receive(staying, &got));
    EXPECT_EQ(got, "one");
    EXPECT_TCPNET_STATUS(0, receive(staying, &got));
    EXPECT_EQ(got, "two");
    EXPECT_TCPNET_STATUS(GCI_SESSION_GONE_B, receive(staying, &got));
    EXPECT_TCPNET_STATUS(driver->goneAfterwards(), receive(staying, &got));
    EXPECT_TCPNET_STATUS(driver->goneAfterwards(), send(staying, "late"));
    EXPECT_TCPNET_STATUS(driver->goneAfterwards(), send(leaving, "late"));
  }
}

TEST_P(TcpnetConformance, AHangupWakesTheReceivesWaitingOnEitherSide) {
  Pair pair = open();
  std::string gotListener, gotCaller;
  Background partner(*driver, [&] { return receive(pair.listener, &gotListener); });
  Background own(*driver, [&] { return receive(pair.caller, &gotCaller); });
  plSleep(50);  // both receives waiting (if not, they find the end at once: the same result)
  Command c;
  EXPECT_TCPNET_STATUS(0, driver->hangup(c, pair.caller));
  EXPECT_TCPNET_STATUS(GCI_SESSION_GONE_B, partner.join());
  EXPECT_TCPNET_STATUS(GCI_SESSION_GONE_A, own.join());
}

TEST_P(TcpnetConformance, APartnerThatStopsOrResetsGivesItsOwnStatus) {
  struct Case {
    const char* what;
    std::string bytes;  // what the partner sends before it closes
    uint16_t status;
  };
  const Case cases[] = {
      {"an orderly end after a whole message", std::string("\0\0\0\1x", 5), GCI_SESSION_GONE_B},
      {"an end inside the length", std::string("\0\0", 2), GCI_SESSION_GONE_C},
      {"an end inside the body", std::string("\0\0\0\x0ahalf", 8), GCI_SESSION_GONE_C},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    RawPeer peer;
    Session session = openToRawPeer(&peer);
    ASSERT_TRUE(peer.sendAll(test.bytes.data(), test.bytes.size()));
    std::string got;
    if (test.status == GCI_SESSION_GONE_B) {
      EXPECT_TCPNET_STATUS(0, receive(session, &got));  // the whole message comes first
    }
    Background waiting(*driver, [&] { return receive(session, &got); });
    plSleep(20);
    peer.close();
    EXPECT_TCPNET_STATUS(test.status, waiting.join());
    EXPECT_TCPNET_STATUS(driver->goneAfterwards(), receive(session, &got));
  }
  if (!RawPeer::canReset()) {
    std::printf("note: no reset case: Wine ends a closed socket in order, whatever its linger setting\n");
    return;
  }
  {
    SCOPED_TRACE("a reset");
    RawPeer peer;
    Session session = openToRawPeer(&peer);
    std::string got;
    Background waiting(*driver, [&] { return receive(session, &got); });
    plSleep(20);
    peer.reset();
    EXPECT_TCPNET_STATUS(GCI_SESSION_GONE_C, waiting.join());
    EXPECT_TCPNET_STATUS(driver->goneAfterwards(), receive(session, &got));
  }
}

TEST_P(TcpnetConformance, ALengthAboveTheLargestMessageEndsTheSession) {
  for (const char* prefix : {"\xff\xff\xff\xff", "\x00\x01\x00\x00"}) {
    RawPeer peer;
    Session session = openToRawPeer(&peer);
    ASSERT_TRUE(peer.sendAll(prefix, 4));
    std::string got;
    EXPECT_TCPNET_STATUS(TCPNET_BAD_FRAME, receive(session, &got));
    EXPECT_TRUE(peer.seesEnd(kWaitMs)) << "tcpnet closed its side";
    EXPECT_TCPNET_STATUS(driver->goneAfterwards(), receive(session, &got));
  }
}

// ---- Establishing sessions ----------------------------------------------------------------------

TEST_P(TcpnetConformance, ACallToAPortNobodyListensOnIsRefused) {
  Command c;
  Session session = 0;
  EXPECT_TCPNET_STATUS(TCPNET_REFUSED, driver->call(c, tcpnetName(loopbackName(RawPeer::freePort())), &session));
}

TEST_P(TcpnetConformance, ACallThatGetsNoAnswerTimesOut) {
  driver->stop();
  ASSERT_TRUE(plSetEnv("TCPNET_CONNECT_TIMEOUT", "300"));
  std::string failed = driver->start();
  plSetEnv("TCPNET_CONNECT_TIMEOUT", nullptr);
  ASSERT_EQ(failed, "");
  Unanswered unanswered;
  uint16_t port = unanswered.port();
  ASSERT_NE(port, 0);
  Command c;
  Session session = 0;
  EXPECT_TCPNET_STATUS(TCPNET_TIMED_OUT, driver->call(c, tcpnetName(loopbackName(port)), &session));
}

TEST_P(TcpnetConformance, NamesAreAddedOnceAndListenedOnByTheirText) {
  GciName name = addFreshName();
  Command c;
  EXPECT_TCPNET_STATUS(TCPNET_NAME_IN_USE, driver->addName(c, name));
  Session session = 0;
  GciName other = tcpnetName(loopbackName(RawPeer::freePort()));
  EXPECT_TCPNET_STATUS(TCPNET_NAME_UNKNOWN, driver->listen(c, other, &session));
  EXPECT_TCPNET_STATUS(TCPNET_NAME_UNKNOWN, driver->deleteName(c, other));
  EXPECT_TCPNET_STATUS(0, driver->deleteName(c, name));
  EXPECT_TCPNET_STATUS(TCPNET_NAME_UNKNOWN, driver->deleteName(c, name));
  // Deleted, the port is free again at once.
  EXPECT_TCPNET_STATUS(0, driver->addName(c, name));
  // A port another socket listens on.
  RawPeer holder;
  uint16_t held = holder.listen(0, 4);
  ASSERT_NE(held, 0);
  EXPECT_TCPNET_STATUS(TCPNET_ADDRESS_IN_USE, driver->addName(c, tcpnetName(loopbackName(held))));
}

TEST_P(TcpnetConformance, DeletingANameEndsItsListensAndFreesThePort) {
  GciName name = addFreshName();
  Command first, second;
  Session a = 0, b = 0;
  Background one(*driver, [&] { return driver->listen(first, name, &a); });
  Background two(*driver, [&] { return driver->listen(second, name, &b); });
  // Both wait on the network before the name goes.
  for (int i = 0; i < 200 && (__atomic_load_n(&first.transport.progress, __ATOMIC_SEQ_CST) == 0 ||
                              __atomic_load_n(&second.transport.progress, __ATOMIC_SEQ_CST) == 0);
       ++i)
    plSleep(5);
  Command c;
  EXPECT_TCPNET_STATUS(0, driver->deleteName(c, name));
  EXPECT_TCPNET_STATUS(TCPNET_NAME_DELETED, one.join());
  EXPECT_TCPNET_STATUS(TCPNET_NAME_DELETED, two.join());
  Session session = 0;
  EXPECT_TCPNET_STATUS(TCPNET_REFUSED, driver->call(c, name, &session));
  ASSERT_TCPNET_STATUS(0, driver->addName(c, name));
  Command listenCommand;
  Background listen(*driver, [&] { return driver->listen(listenCommand, name, &a); });
  EXPECT_TCPNET_STATUS(0, driver->call(c, name, &session));
  EXPECT_TCPNET_STATUS(0, listen.join());
}

TEST_P(TcpnetConformance, ListensOnOneNameTakeTurnsAndCancelledOnesLeaveTheLine) {
  // Five listens wait on one name; two are cancelled (one may be the listen whose turn it is);
  // three calls then open sessions with the other three.
  GciName name = addFreshName();
  constexpr int kListens = 5;
  Command commands[kListens];
  Session sessions[kListens] = {};
  std::vector<std::unique_ptr<Background>> listens;
  for (int i = 0; i < kListens; ++i)
    listens.push_back(std::make_unique<Background>(*driver, [&, i] { return driver->listen(commands[i], name, &sessions[i]); }));
  for (int i : {0, 3}) EXPECT_TCPNET_STATUS(0, driver->cancel(commands[i], kWaitMs));
  for (int i : {0, 3}) EXPECT_TCPNET_STATUS(TCPNET_CANCELLED, listens[static_cast<size_t>(i)]->join());
  for (int call = 0; call < 3; ++call) {
    Command c;
    Session session = 0;
    EXPECT_TCPNET_STATUS(0, driver->call(c, name, &session));
  }
  for (int i : {1, 2, 4}) {
    EXPECT_TCPNET_STATUS(0, listens[static_cast<size_t>(i)]->join());
    EXPECT_NE(sessions[i], 0u);
  }
}

// ---- Cancel -------------------------------------------------------------------------------------

TEST_P(TcpnetConformance, CancelWakesAWaitingListenCallOrReceiveAndKeepsWhatItWaitedOn) {
  Pair pair = open();
  {
    SCOPED_TRACE("listen");
    Command c;
    Session session = 0;
    Background listen(*driver, [&] { return driver->listen(c, pair.name, &session); });
    EXPECT_TCPNET_STATUS(0, driver->cancel(c, kWaitMs));
    EXPECT_TCPNET_STATUS(TCPNET_CANCELLED, listen.join());
    // The listener still takes the next call.
    Command again, callCommand;
    Background next(*driver, [&] { return driver->listen(again, pair.name, &session); });
    Session called = 0;
    EXPECT_TCPNET_STATUS(0, driver->call(callCommand, pair.name, &called));
    EXPECT_TCPNET_STATUS(0, next.join());
  }
  {
    SCOPED_TRACE("receive");
    Command c;
    char buffer[16];
    uint32_t received = 0;
    Background receive(*driver, [&] { return driver->receive(c, pair.listener, buffer, sizeof buffer, &received); });
    EXPECT_TCPNET_STATUS(0, driver->cancel(c, kWaitMs));
    EXPECT_TCPNET_STATUS(TCPNET_CANCELLED, receive.join());
    transfer(pair.caller, pair.listener, "still whole");
  }
  {
    SCOPED_TRACE("call");
    Unanswered unanswered;
    uint16_t port = unanswered.port();
    ASSERT_NE(port, 0);
    Command c;
    Session session = 0;
    Background call(*driver, [&] { return driver->call(c, tcpnetName(loopbackName(port)), &session); });
    EXPECT_TCPNET_STATUS(0, driver->cancel(c, kWaitMs));
    EXPECT_TCPNET_STATUS(TCPNET_CANCELLED, call.join(3000));
  }
}

// A receive first waits in the read itself, looking at its reason between short rounds, then in
// a wait that a cancel ends at once: either way a cancel ends it, a message completes it, and the
// stream stays whole.
TEST_P(TcpnetConformance, AReceiveIsWokenTheSameEarlyInItsWaitAndLate) {
  Pair pair = open();
  for (uint32_t waitedMs : {0u, 40u, 400u}) {
    SCOPED_TRACE("after " + std::to_string(waitedMs) + " ms");
    {
      Command c;
      char buffer[16];
      uint32_t received = 0;
      Background receive(*driver, [&] { return driver->receive(c, pair.listener, buffer, sizeof buffer, &received); });
      plSleep(waitedMs);
      EXPECT_TCPNET_STATUS(0, driver->cancel(c, kWaitMs));
      EXPECT_TCPNET_STATUS(TCPNET_CANCELLED, receive.join(2000));
    }
    std::string got;
    Background receive(*driver, [&] { return this->receive(pair.listener, &got); });
    plSleep(waitedMs);
    EXPECT_TCPNET_STATUS(0, send(pair.caller, "late " + std::to_string(waitedMs)));
    EXPECT_TCPNET_STATUS(0, receive.join(2000));
    EXPECT_EQ(got, "late " + std::to_string(waitedMs));
  }
}

TEST_P(TcpnetConformance, CancelOfAReceiveThatTookPartOfAMessageEndsTheSession) {
  RawPeer peer;
  Session session = openToRawPeer(&peer);
  ASSERT_TRUE(peer.sendAll("\0\0\0\x64partial", 11));  // 100 bytes announced, 7 sent
  Command c;
  char buffer[100];
  uint32_t received = 0;
  Background waiting(*driver, [&] { return driver->receive(c, session, buffer, sizeof buffer, &received); });
  EXPECT_TCPNET_STATUS(0, driver->cancel(c, kWaitMs));
  EXPECT_TCPNET_STATUS(TCPNET_CANCELLED, waiting.join());
  EXPECT_TRUE(peer.seesEnd(kWaitMs)) << "tcpnet closed its side";
  std::string got;
  EXPECT_TCPNET_STATUS(driver->goneAfterwards(), receive(session, &got));
}

TEST_P(TcpnetConformance, DoneEndsWaitingCommandsAndTcpnetStartsAgain) {
  Pair pair = open();
  Command listenCommand;
  Session session = 0;
  std::string got;
  Background listen(*driver, [&] { return driver->listen(listenCommand, pair.name, &session); });
  Background waiting(*driver, [&] { return receive(pair.listener, &got); });
  plSleep(50);
  driver->stop();
  EXPECT_TCPNET_STATUS(TCPNET_SHUT_DOWN, listen.join());
  uint16_t ended = waiting.join();
  EXPECT_TRUE(ended == TCPNET_SHUT_DOWN || ended == GCI_SESSION_GONE_A) << tcpnetStatusName(ended);
  ASSERT_EQ(driver->start(), "");
  Pair again = open();
  transfer(again.caller, again.listener, "after a restart");
}

INSTANTIATE_TEST_SUITE_P(Routes, TcpnetConformance, testing::Values("entries"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- What only the entries show -----------------------------------------------------------------

using TcpnetEntries = TcpnetTest;

TEST_F(TcpnetEntries, AnswerTheLoaderAsATransportMust) {
  const EntryDriver::Entries& e = EntryDriver::entries();
  uint8_t area[GCI_CAPABILITY_SIZE];
  std::memset(area, 0xee, sizeof area);
  EXPECT_EQ(e.capabilities(area), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area), sizeof area), std::string("TCPNET\0\0\0\0", 10));
  EXPECT_EQ(e.isThreadSafe(), 1);
  EXPECT_EQ(e.reserved(), 0);
  // Null pointers where one is needed.
  TransportBlock block{};
  GciName name = tcpnetName("127.0.0.1:1");
  uint32_t received = 0;
  EXPECT_TCPNET_STATUS(TCPNET_BAD_ARGUMENT, e.version(nullptr));
  EXPECT_TCPNET_STATUS(TCPNET_BAD_ARGUMENT, e.capabilities(nullptr));
  EXPECT_TCPNET_STATUS(TCPNET_BAD_ARGUMENT, e.call(nullptr, 0, &name));
  EXPECT_TCPNET_STATUS(TCPNET_BAD_ARGUMENT, e.call(&block, 0, nullptr));
  EXPECT_TCPNET_STATUS(TCPNET_BAD_ARGUMENT, e.send(&block, nullptr, 1));
  EXPECT_TCPNET_STATUS(TCPNET_BAD_ARGUMENT, e.receive(&block, nullptr, 1, &received));
  EXPECT_TCPNET_STATUS(TCPNET_BAD_ARGUMENT, e.receive(&block, &received, 4, nullptr));
  EXPECT_TCPNET_STATUS(TCPNET_BAD_ARGUMENT, e.hangup(nullptr));
  EXPECT_TCPNET_STATUS(TCPNET_BAD_ARGUMENT, e.cancel(nullptr));
  // Handles that name no session: gone for send and receive, closed already for hangup.
  block.handle = 12345;
  EXPECT_TCPNET_STATUS(GCI_SESSION_GONE_A, e.send(&block, nullptr, 0));
  EXPECT_EQ(block.handle, 0u);
  block.handle = 12345;
  EXPECT_TCPNET_STATUS(GCI_SESSION_GONE_A, e.receive(&block, nullptr, 0, &received));
  block.handle = 12345;
  EXPECT_TCPNET_STATUS(0, e.hangup(&block));
  EXPECT_TCPNET_STATUS(TCPNET_NOT_WAITING, e.cancel(&block));
}

TEST_F(TcpnetEntries, ReadNamesOfEveryFormAndNothingPastTheirLength) {
  const EntryDriver::Entries& e = EntryDriver::entries();
  // Each name in a heap block of exactly its size, so that a read past the length is caught.
  auto exact = [](const std::string& text) {
    auto* name = static_cast<GciName*>(std::malloc(2 + text.size()));
    name->length = static_cast<int16_t>(text.size());
    std::memcpy(name->text, text.data(), text.size());
    return std::unique_ptr<GciName, void (*)(void*)>(name, std::free);
  };
  struct Case {
    std::string text;
    uint16_t status;
  };
  const Case bad[] = {
      {"127.0.0.1", TCPNET_BAD_NAME},        {"127.0.0.1:", TCPNET_BAD_NAME},     {":0", TCPNET_BAD_NAME},
      {":65536", TCPNET_BAD_NAME},           {":123456", TCPNET_BAD_NAME},        {"host:12a", TCPNET_BAD_NAME},
      {"::1:80", TCPNET_BAD_NAME},           {"[::1:80", TCPNET_BAD_NAME},        {"[]:80", TCPNET_BAD_NAME},
      {"[::1]80", TCPNET_BAD_NAME},          {"a b:80", TCPNET_BAD_NAME},         {"host\n:80", TCPNET_BAD_NAME},
      {"x[y]:80", TCPNET_BAD_NAME},          {"no-such-host.invalid:80", TCPNET_UNKNOWN_HOST},
      {"[no-such-host]:80", TCPNET_UNKNOWN_HOST},
  };
  for (const Case& test : bad) {
    SCOPED_TRACE(test.text);
    auto name = exact(test.text);
    TransportBlock block{};
    EXPECT_TCPNET_STATUS(test.status, e.call(&block, 0, name.get()));
    EXPECT_TCPNET_STATUS(test.status, e.addName(&block, 0, name.get()));
  }
  for (int16_t length : {0, -1, 31}) {
    GciName name = tcpnetName("127.0.0.1:80");
    name.length = length;
    TransportBlock block{};
    EXPECT_TCPNET_STATUS(TCPNET_BAD_NAME, e.call(&block, 0, &name)) << length;
  }
  // ":port" listens on every local address; a call reaches it by either loopback address or by
  // the host's name; "[::1]" only where the system has IPv6.
  // A port free on IPv4 may be taken on IPv6, or by a test running beside this one: try others.
  std::string digits;
  auto any = exact(":1");
  TransportBlock block{};
  uint16_t added = TCPNET_ADDRESS_IN_USE;
  for (int attempt = 0; attempt < 20 && added == TCPNET_ADDRESS_IN_USE; ++attempt) {
    digits = std::to_string(RawPeer::freePort());
    any = exact(":" + digits);
    added = e.addName(&block, 1, any.get());
  }
  ASSERT_TCPNET_STATUS(0, added);
  for (const std::string& target : {"127.0.0.1:" + digits, "localhost:" + digits, ":" + digits, "[::1]:" + digits}) {
    SCOPED_TRACE(target);
    TransportBlock listenBlock{}, callBlock{};
    Background listen(*driver, [&] { return e.listen(&listenBlock, 2, any.get()); });
    auto name = exact(target);
    uint16_t status = e.call(&callBlock, 0, name.get());
    if (target[0] == '[' && status != 0) {
      // No IPv6 loopback here: the listen is released by a call over IPv4.
      std::printf("note: no IPv6 loopback (%s)\n", tcpnetStatusName(status).c_str());
      auto v4 = exact("127.0.0.1:" + digits);
      status = e.call(&callBlock, 0, v4.get());
    }
    EXPECT_TCPNET_STATUS(0, status);
    EXPECT_TCPNET_STATUS(0, listen.join());
    e.hangup(&callBlock);
    e.hangup(&listenBlock);
  }
}

TEST_F(TcpnetEntries, FrameEachMessageWithItsLengthInNetworkOrder) {
  // The wire format, against a plain socket on the other end: a 4-byte big-endian length, then
  // the body; two frames in one write are two messages.
  RawPeer peer;
  Session session = openToRawPeer(&peer);
  ASSERT_TCPNET_STATUS(0, send(session, "abc"));
  ASSERT_TCPNET_STATUS(0, send(session, ""));
  char wire[11];
  ASSERT_TRUE(peer.receiveAll(wire, sizeof wire, kWaitMs));
  EXPECT_EQ(std::string(wire, sizeof wire), std::string("\0\0\0\3abc\0\0\0\0", 11));
  std::string big = pattern(0x1234, 9);
  ASSERT_TCPNET_STATUS(0, send(session, big));
  std::string frame(4 + big.size(), '\0');
  ASSERT_TRUE(peer.receiveAll(frame.data(), frame.size(), kWaitMs));
  EXPECT_EQ(frame.substr(0, 4), std::string("\0\0\x12\x34", 4));
  EXPECT_TRUE(frame.substr(4) == big);
  ASSERT_TRUE(peer.sendAll("\0\0\0\2hi\0\0\0\0\0\0\0\5there", 19));
  std::string got;
  EXPECT_TCPNET_STATUS(0, receive(session, &got));
  EXPECT_EQ(got, "hi");
  EXPECT_TCPNET_STATUS(0, receive(session, &got));
  EXPECT_EQ(got, "");
  EXPECT_TCPNET_STATUS(0, receive(session, &got));
  EXPECT_EQ(got, "there");
  // Frames split across reads: a whole frame with the start of the next length, the rest of that
  // length with part of its body, then the last byte.
  const std::string first = pattern(0x103, 5);
  const std::string pieces[] = {std::string("\0\0\1\3", 4) + first + std::string("\0\0\0", 3), "\2d", "e"};
  Background sender(*driver, [&]() -> uint16_t {
    for (const std::string& piece : pieces) {
      if (!peer.sendAll(piece.data(), piece.size())) return 1;
      plSleep(20);
    }
    return 0;
  });
  EXPECT_TCPNET_STATUS(0, receive(session, &got));
  EXPECT_TRUE(got == first);
  EXPECT_TCPNET_STATUS(0, receive(session, &got));
  EXPECT_EQ(got, "de");
  EXPECT_EQ(sender.join(), 0);
}

TEST_F(TcpnetEntries, ACancelledSendLeavesOnlyWholeMessagesOrEndsTheSession) {
  // The partner reads nothing until a send waits for room; that send is cancelled.
  RawPeer peer;
  Session session = openToRawPeer(&peer);
  std::vector<std::string> sent;
  Command blocked;
  std::unique_ptr<Background> waiting;
  for (uint32_t i = 0; i < 2000 && !waiting; ++i) {
    std::string message = pattern(65535, i);
    Command c;
    auto send = std::make_unique<Background>(*driver, [&, session] {
      return driver->send(c, session, message.data(), static_cast<uint16_t>(message.size()));
    });
    while (!send->finished() && __atomic_load_n(&c.transport.progress, __ATOMIC_SEQ_CST) == 0) plSleep(1);
    if (send->finished()) {
      ASSERT_TCPNET_STATUS(0, send->join());
      sent.push_back(message);
      continue;
    }
    EXPECT_TCPNET_STATUS(0, EntryDriver::entries().cancel(&c.transport));
    EXPECT_TCPNET_STATUS(TCPNET_CANCELLED, send->join());
    waiting = std::move(send);
  }
  ASSERT_TRUE(waiting) << "no send ever waited";
  // Nothing of the cancelled message went out, and the session carries on; or part of it did,
  // and the session is gone.
  uint16_t after = this->send(session, "after");
  ASSERT_TRUE(after == 0 || after == GCI_SESSION_GONE_A) << tcpnetStatusName(after);
  if (after == 0) sent.push_back("after");
  std::string frame;
  for (const std::string& message : sent) {
    frame.assign(4 + message.size(), '\0');
    ASSERT_TRUE(peer.receiveAll(frame.data(), frame.size(), kWaitMs)) << "a message is missing";
    ASSERT_TRUE(frame.substr(4) == message) << "a message arrived changed";
  }
  if (after != 0) {
    char rest[4 + 65535];
    EXPECT_FALSE(peer.receiveAll(rest, sizeof rest, kWaitMs)) << "the cancelled message came whole";
  }
}

}  // namespace
