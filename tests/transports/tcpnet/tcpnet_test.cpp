// SPDX-License-Identifier: MIT
// tcpnet, the TCP/IP transport, over loopback: what only tcpnet shows beside the conformance
// cases that every transport passes (tests/transports/transport_conformance_test.cpp): its
// exports, its names, the wire format and the partner's ends against a plain socket, calls that
// wait, names bound to ports. Both sides of a session live in this process, on their own threads;
// a watchdog ends every waiting command (done) if a test overruns.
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

#include "nameservice.h"
#include "rawpeer.h"
#include "support/child.h"
#include "tcpnet_profile.h"

namespace {

constexpr uint32_t kWaitMs = Background::kWaitMs;

std::string pattern(size_t size, uint32_t seed) { return transportPattern(size, seed); }
std::string loopbackName(uint16_t port) { return tcpnetLoopbackName(port); }

// ---- Fixture: tcpnet through its entries, and a plain-socket partner -------------------------------

class TcpnetTest : public TransportTest {
 protected:
  TcpnetTest() : TransportTest(kTcpnetProfile) {}

  void SetUp() override {
    ASSERT_TRUE(RawPeer::startup());
    TransportTest::SetUp();
  }

  const TransportEntries& entries() const { return static_cast<const EntryDriver&>(*driver).entries(); }

  // A fresh loopback name, added; its port in *port.
  GciName addFreshName(uint16_t* port = nullptr) {
    std::string text;
    GciName name = TransportTest::addFreshName(&text);
    if (port != nullptr) *port = static_cast<uint16_t>(std::stoi(text.substr(text.find(':') + 1)));
    return name;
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
};

// ---- Ends of sessions that a plain-socket partner makes ------------------------------------------

TEST_F(TcpnetTest, APartnerThatStopsOrResetsGivesItsOwnStatus) {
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

TEST_F(TcpnetTest, ALengthAboveTheLargestMessageEndsTheSession) {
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

TEST_F(TcpnetTest, ACallThatGetsNoAnswerTimesOut) {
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

TEST_F(TcpnetTest, NamesAreListenedOnByTheirTextAndBindTheirPort) {
  Command c;
  Session session = 0;
  GciName other = tcpnetName(loopbackName(RawPeer::freePort()));
  EXPECT_TCPNET_STATUS(TCPNET_NAME_UNKNOWN, driver->listen(c, other, &session));
  EXPECT_TCPNET_STATUS(TCPNET_NAME_UNKNOWN, driver->deleteName(c, other));
  // A port another socket listens on.
  RawPeer holder;
  uint16_t held = holder.listen(0, 4);
  ASSERT_NE(held, 0);
  EXPECT_TCPNET_STATUS(TCPNET_ADDRESS_IN_USE, driver->addName(c, tcpnetName(loopbackName(held))));
}

TEST_F(TcpnetTest, DeletingANameEndsItsListensAndFreesThePort) {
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

TEST_F(TcpnetTest, ALinkLocalAddressWithoutItsZoneIsNotValidHere) {
  Command c;
  Session session = 0;
  uint16_t status = driver->call(c, tcpnetName("[fe80::1]:7480"), &session);
  if (status == TCPNET_UNREACHABLE) GTEST_SKIP() << "no IPv6 here";
  EXPECT_TCPNET_STATUS(TCPNET_ADDRESS_NOT_VALID, status);
}

// ---- Cancel -------------------------------------------------------------------------------------

TEST_F(TcpnetTest, CancelWakesAWaitingCall) {
  Unanswered unanswered;
  uint16_t port = unanswered.port();
  ASSERT_NE(port, 0);
  Command c;
  Session session = 0;
  Background call(*driver, [&] { return driver->call(c, tcpnetName(loopbackName(port)), &session); });
  EXPECT_TCPNET_STATUS(0, driver->cancel(c, kWaitMs));
  EXPECT_TCPNET_STATUS(TCPNET_CANCELLED, call.join(3000));
}

// With TCPNET_SPIN_US a receive first reads in a loop without waiting: a message that comes
// during the spin or after it is taken whole, and a cancel reaches the receive while it spins.
TEST_F(TcpnetTest, ASpinningReceiveTakesMessagesAndIsCancellable) {
  driver->stop();
  ASSERT_TRUE(plSetEnv("TCPNET_SPIN_US", "10000"));
  std::string failed = driver->start();
  plSetEnv("TCPNET_SPIN_US", nullptr);
  ASSERT_EQ(failed, "");
  RawPeer peer;
  Session session = openToRawPeer(&peer);
  for (uint32_t delayMs : {0u, 2u, 40u}) {  // at once, inside the 10 ms spin, after it
    SCOPED_TRACE(delayMs);
    std::string got;
    Background waiting(*driver, [&] { return receive(session, &got); });
    plSleep(delayMs);
    ASSERT_TRUE(peer.sendAll("\0\0\0\3abc", 7));
    EXPECT_TCPNET_STATUS(0, waiting.join());
    EXPECT_EQ(got, "abc");
  }
  Command c;
  char buffer[16];
  uint32_t received = 0;
  Background spinning(*driver, [&] { return driver->receive(c, session, buffer, sizeof buffer, &received); });
  EXPECT_TCPNET_STATUS(0, driver->cancel(c, kWaitMs));
  EXPECT_TCPNET_STATUS(TCPNET_CANCELLED, spinning.join());
  ASSERT_TRUE(peer.sendAll("\0\0\0\2ok", 6));
  std::string got;
  EXPECT_TCPNET_STATUS(0, receive(session, &got));  // the session stayed whole
  EXPECT_EQ(got, "ok");
}

TEST_F(TcpnetTest, CancelOfAReceiveThatTookPartOfAMessageEndsTheSession) {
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

// ---- Name lookups ------------------------------------------------------------------------------

// In a child with a name service of its own (argv[0]: silent, absent or nosuchname) and a connect
// time-out of 600 ms: a call to a name that only the name service could answer, and with the
// silent one a call that is cancelled while it waits for the lookup. Prints each status and how
// long it took.
TEST_CHILD(tcpnetLookup) {
  std::string kind = argv[0];
  NameServer server = kind == "silent" ? NameServer::Silent : kind == "absent" ? NameServer::Absent : NameServer::NoSuchName;
  std::string detail;
  if (!nameServiceOfOurOwn(server, &detail)) {
    std::printf("no name service of our own: %s\n", detail.c_str());
    return 0;
  }
  plSetEnv("TCPNET_CONNECT_TIMEOUT", "600");
  EntryDriver driver(kTcpnetProfile);
  if (!driver.start().empty()) return 2;
  GciName name = tcpnetName("lookup.test:7480");
  Command c;
  Session session = 0;
  uint32_t start = plTickCount();
  uint16_t status = driver.call(c, name, &session);
  std::printf("call: %s in %u ms\n", tcpnetStatusName(status).c_str(), plTickCount() - start);
  if (server == NameServer::Silent) {
    Command waiting;
    Background call(driver, [&] { return driver.call(waiting, name, &session); });
    plSleep(100);
    start = plTickCount();
    uint16_t cancel = driver.cancel(waiting, kWaitMs);
    uint16_t ended = call.join();
    std::printf("cancel: %s, the call: %s in %u ms\n", tcpnetStatusName(cancel).c_str(),
                tcpnetStatusName(ended).c_str(), plTickCount() - start);
  }
  driver.stop();
  return 0;
}

TEST(TcpnetLookups, ANameServiceThatDoesNotAnswerIsBoundedCancellableAndNotAnUnknownHost) {
  struct Case {
    const char* server;
    const char* expected;  // in the child's output
  } const cases[] = {
      {"silent", "call: TCPNET_LOOKUP_TIMED_OUT in "},
      {"absent", "call: TCPNET_LOOKUP_TIMED_OUT in "},
      {"nosuchname", "call: TCPNET_UNKNOWN_HOST in "},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.server);
    ChildResult r = runChild("tcpnetLookup", {test.server});
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    if (r.output.find("no name service of our own") == 0) GTEST_SKIP() << r.output;
    size_t at = r.output.find(test.expected);
    ASSERT_NE(at, std::string::npos) << r.output;
    unsigned ms = static_cast<unsigned>(std::atoi(r.output.c_str() + at + std::strlen(test.expected)));
    EXPECT_LT(ms, 3000u) << "the 600 ms connect time-out bounds the lookup: " << r.output;
    if (std::string(test.server) == "silent") {
      at = r.output.find("cancel: 0, the call: TCPNET_CANCELLED in ");
      ASSERT_NE(at, std::string::npos) << r.output;
      ms = static_cast<unsigned>(std::atoi(r.output.c_str() + at + std::strlen("cancel: 0, the call: TCPNET_CANCELLED in ")));
      EXPECT_LT(ms, 1000u) << r.output;
    }
  }
}

// ---- Descriptors -------------------------------------------------------------------------------

// In a child whose descriptor limit is lowered: sessions are opened until the descriptors run out,
// then a receive waits on each session past its first short rounds, and a message completes it.
// Prints how the descriptors ran out and how many receives came through.
TEST_CHILD(tcpnetAtTheDescriptorLimit) {
  EntryDriver driver(kTcpnetProfile);
  if (!driver.start().empty()) return 2;
  Command c;
  std::string text = tcpnetLoopbackName(RawPeer::freePort());
  GciName name = tcpnetName(text);
  if (driver.addName(c, name) != 0) return 3;
  if (!RawPeer::limitDescriptors(24)) return 4;
  std::vector<std::pair<Session, Session>> sessions;  // listener side, caller side
  uint16_t ranOut = 0;
  for (int i = 0; i < 64 && ranOut == 0; ++i) {
    Command listenCommand, callCommand;
    Session listener = 0, caller = 0;
    Background listen(driver, [&] { return driver.listen(listenCommand, name, &listener); });
    uint16_t called = driver.call(callCommand, name, &caller);
    if (called != 0) {
      ranOut = called;
      driver.cancel(listenCommand, kWaitMs);
    }
    uint16_t listened = listen.join();
    if (ranOut == 0 && listened != 0) ranOut = listened;
    if (ranOut == 0) sessions.emplace_back(listener, caller);
  }
  std::printf("ran out: %s after %zu sessions\n", tcpnetStatusName(ranOut).c_str(), sessions.size());
  std::vector<std::unique_ptr<Background>> receives;
  std::vector<std::string> got(sessions.size());
  for (size_t i = 0; i < sessions.size(); ++i) {
    receives.push_back(std::make_unique<Background>(driver, [&, i] {
      Command r;
      char buffer[16];
      uint32_t received = 0;
      uint16_t status = driver.receive(r, sessions[i].first, buffer, sizeof buffer, &received);
      if (status == 0) got[i].assign(buffer, received);
      return status;
    }));
  }
  plSleep(300);  // past the receives' timed rounds: each now waits on the network
  size_t whole = 0;
  for (size_t i = 0; i < sessions.size(); ++i) {
    Command s;
    driver.send(s, sessions[i].second, "late", 4);
  }
  for (size_t i = 0; i < sessions.size(); ++i) {
    uint16_t status = receives[i]->join();
    if (status == 0 && got[i] == "late") ++whole;
    else std::printf("receive %zu: %s\n", i, tcpnetStatusName(status).c_str());
  }
  std::printf("receives: %zu of %zu whole\n", whole, sessions.size());
  driver.stop();
  return 0;
}

TEST(TcpnetDescriptors, RunningOutIsAStatusOfItsOwnAndWaitingReceivesNeedNone) {
  if (!RawPeer::canLimitDescriptors()) GTEST_SKIP() << "Windows has no per-process limit on sockets to lower";
  ChildResult r = runChild("tcpnetAtTheDescriptorLimit");
  ASSERT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_NE(r.output.find("ran out: TCPNET_TOO_MANY_FILES"), std::string::npos) << r.output;
  size_t count = r.output.find("receives: ");
  ASSERT_NE(count, std::string::npos) << r.output;
  unsigned whole = 0, all = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str() + count, "receives: %u of %u whole", &whole, &all), 2) << r.output;
  EXPECT_GE(all, 2u) << r.output;
  EXPECT_EQ(whole, all) << r.output;
}

// ---- What only the entries show -----------------------------------------------------------------

using TcpnetEntries = TcpnetTest;

TEST_F(TcpnetEntries, AnswerTheLoaderAsATransportMust) {
  const TransportEntries& e = entries();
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
  const TransportEntries& e = entries();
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
    EXPECT_TCPNET_STATUS(0, entries().cancel(&c.transport));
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
