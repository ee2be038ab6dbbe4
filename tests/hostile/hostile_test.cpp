// SPDX-License-Identifier: MIT
// tcpnet against hostile peers, through the library's exports: a server loop (hostile.h) serves a
// loopback name while plain sockets misbehave against it (lengths above any message, a byte a
// second, silence, connections dropped inside a message, a thousand at once). Each case checks
// that the misbehaving session ends alone, that a well-behaved caller is still served, and that
// cancels still work; the fixture checks that no library block or session is left.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "hostile.h"
#include "probe.h"
#include "rawpeer.h"
#include "support/child.h"

// Resident memory is measured here, so freed blocks go back to the allocator soon rather than
// into a large sanitizer quarantine (a small one still catches a use after free).
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=2"; }

namespace {

using namespace hostile;

std::string bytes(const char* data, size_t size) { return std::string(data, size); }

// One misbehaviour that ends its session by itself: what the peer sends (and how it leaves),
// and the status the server's receive ends with.
struct Attack {
  const char* what;
  std::string sent;
  bool reset;  // leaves with a reset instead of an orderly end
  uint16_t status;
};

const Attack kAttacks[] = {
    {"length 0xFFFFFFFF", bytes("\xff\xff\xff\xff" "garbage", 11), false, TCPNET_BAD_FRAME},
    {"length 65536", bytes("\x00\x01\x00\x00" "garbage", 11), false, TCPNET_BAD_FRAME},
    {"length 0x7FFFFFFF, left open", bytes("\x7f\xff\xff\xff", 4), false, TCPNET_BAD_FRAME},
    {"an end inside the length", bytes("\x00\x00", 2), false, GCI_SESSION_GONE_C},
    {"an end inside the body", frame("a whole message").substr(0, 9), false, GCI_SESSION_GONE_C},
    {"a reset inside the body", frame("a whole message").substr(0, 9), true, GCI_SESSION_GONE_C},
};

class Hostile : public TcpnetServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RawPeer::startup());
    TcpnetServerTest::SetUp();
    if (HasFatalFailure()) return;
    text = addName("127.0.0.1", RawPeer::freePort);
    ASSERT_NE("", text);
    server = std::make_unique<EchoServer>(text);
  }
  void TearDown() override {
    if (server) server->stop();
    TcpnetServerTest::TearDown();
  }

  void attack(const Attack& a, bool* checked);

  // A plain socket connected to the name, and the server's session for it.
  EchoServer::Session* connect(RawPeer* peer) {
    size_t index = server->accepted();
    EXPECT_TRUE(peer->connect(port, kWaitMs));
    return server->session(index);
  }
  // The server's next session after a well-behaved caller served by it.
  void expectServed() {
    size_t index = server->accepted();
    EXPECT_TRUE(served(text));
    EXPECT_GCI(GCI_SESSION_GONE_B, EchoServer::endOf(server->session(index))) << "the caller hung up in order";
  }

  std::string text;
  std::unique_ptr<EchoServer> server;
};

// Makes the attack on a fresh connection; whether its session ended as it should, alone.
void Hostile::attack(const Attack& a, bool* checked) {
  *checked = false;
  if (a.reset && !RawPeer::canReset()) return;  // Wine ends a closed socket in order
  RawPeer peer;
  EchoServer::Session* s = connect(&peer);
  ASSERT_NE(nullptr, s);
  ASSERT_TRUE(peer.sendAll(a.sent.data(), a.sent.size()));
  if (a.status != TCPNET_BAD_FRAME) {
    plSleep(20);
    if (a.reset) peer.reset();
    else peer.close();
  }
  EXPECT_GCI(a.status, EchoServer::endOf(s));
  if (peer.open()) {
    EXPECT_TRUE(peer.seesEnd(kWaitMs)) << "the server closed the session";
  }
  EXPECT_EQ(0, s->echoed.load());
  *checked = true;
}

TEST_F(Hostile, LengthsAboveAnyMessageAndDroppedConnectionsEndOnlyTheirOwnSession) {
  for (const Attack& a : kAttacks) {
    SCOPED_TRACE(a.what);
    bool checked = false;
    attack(a, &checked);
    if (!checked && !HasFailure()) std::printf("note: %s not tried: Wine ends a closed socket in order\n", a.what);
    expectServed();
  }
}

TEST_F(Hostile, RepeatedAttacksLeaveNoMemoryOrDescriptorBehind) {
  // Warm-up rounds first: the allocator's and the library's pools settle before the baseline.
  constexpr int kWarmUp = 30, kRounds = 300;
  uint64_t residentAtStart = 0;
  int descriptorsAtStart = 0;
  for (int round = 0; round < kWarmUp + kRounds && !HasFailure(); ++round) {
    if (round == kWarmUp) {
      residentAtStart = probeResidentBytes();
      descriptorsAtStart = probeOpenDescriptors();
    }
    bool checked = false;
    attack(kAttacks[static_cast<size_t>(round) % (sizeof kAttacks / sizeof kAttacks[0])], &checked);
  }
  expectServed();
  int descriptors = probeOpenDescriptors();
  if (descriptors >= 0) {
    EXPECT_LE(descriptors, descriptorsAtStart + 4) << "descriptors left open";
  }
  uint64_t resident = probeResidentBytes();
  // A 64 KiB buffer kept or allocated per attack would be 19 MB here. (Under qemu-user the
  // emulator's growing translation cache is resident too: only the descriptors are checked.)
  if (resident != 0 && !testUnderEmulator()) {
    EXPECT_LT(resident, residentAtStart + (8u << 20)) << "resident memory grew";
  }
}

TEST_F(Hostile, AMessageDeclaredLongAndLeftUnfinishedWaitsAloneAndIsCancelled) {
  RawPeer peer;
  EchoServer::Session* s = connect(&peer);
  ASSERT_NE(nullptr, s);
  std::string part = frame(std::string(65535, 'x')).substr(0, 4 + 100);
  ASSERT_TRUE(peer.sendAll(part.data(), part.size()));
  expectServed();
  EXPECT_FALSE(s->done.load()) << "the unfinished message still waits";
  EXPECT_GCI(0, EchoServer::cancel(s));
  EXPECT_GCI(TCPNET_CANCELLED, EchoServer::endOf(s));
  EXPECT_TRUE(peer.seesEnd(kWaitMs)) << "a receive cancelled inside a body ends the session";
  expectServed();
}

TEST_F(Hostile, APeerSendingOneByteASecondHoldsOnlyItsOwnSession) {
  RawPeer peer;
  EchoServer::Session* s = connect(&peer);
  ASSERT_NE(nullptr, s);
  const std::string message = frame("hi");
  std::thread trickle([&] {
    for (char c : message) {
      if (!peer.sendAll(&c, 1)) return;
      plSleep(1000);
    }
  });
  // Others are served while the slow message is still coming.
  for (int i = 0; i < 3; ++i) expectServed();
  EXPECT_FALSE(s->done.load());
  EXPECT_EQ(0, s->echoed.load());
  char echo[6] = {};
  EXPECT_TRUE(peer.receiveAll(echo, sizeof echo, kWaitMs)) << "the slow message was served in the end";
  EXPECT_EQ(message, std::string(echo, sizeof echo));
  trickle.join();
  EXPECT_EQ(1, s->echoed.load());
  peer.close();
  EXPECT_GCI(GCI_SESSION_GONE_B, EchoServer::endOf(s));
}

TEST_F(Hostile, PeersThatConnectAndNeverSendWaitAloneAndTheirReceivesAreCancelled) {
  constexpr int kSilent = 20;
  std::vector<RawPeer> peers(kSilent);
  std::vector<EchoServer::Session*> sessions;
  for (RawPeer& peer : peers) {
    sessions.push_back(connect(&peer));
    ASSERT_NE(nullptr, sessions.back());
  }
  expectServed();
  for (EchoServer::Session* s : sessions) {
    EXPECT_FALSE(s->done.load());
    EXPECT_GCI(0, EchoServer::cancel(s));
    EXPECT_GCI(TCPNET_CANCELLED, EchoServer::endOf(s));
  }
  for (RawPeer& peer : peers) EXPECT_TRUE(peer.seesEnd(kWaitMs)) << "the server hung up";
  expectServed();
}

// A thousand partners connect at once, each sends one message and reads its echo; the server
// accepts and serves them from one thread, with all of them open together.
class ThousandPeers : public TcpnetServerTest {};

TEST_F(ThousandPeers, AreAllAcceptedAndServedWithMemoryBounded) {
  ASSERT_TRUE(RawPeer::startup());
  std::string text = addName("127.0.0.1", RawPeer::freePort);
  ASSERT_NE("", text);
  GciName name = nameOf(text);
  // Each connection is two descriptors here (both ends), plus what the process holds already.
  int count = 1000;
  uint64_t limit = probeRaiseDescriptorLimit(2 * 1000 + 256);
  if (limit != 0 && limit < 2 * 1000 + 256) {
    count = static_cast<int>((limit - 256) / 2);
    std::printf("note: %d connections: the descriptor limit is %llu and cannot be raised\n", count,
                static_cast<unsigned long long>(limit));
  }
  const uint64_t residentAtStart = probeResidentBytes();
  const int descriptorsAtStart = probeOpenDescriptors();

  constexpr int kThreads = 8;
  std::atomic<int> echoed{0};
  std::vector<RawPeer> peers(static_cast<size_t>(count));
  std::vector<std::thread> partners;
  std::atomic<bool> release{false};
  for (int t = 0; t < kThreads; ++t) {
    partners.emplace_back([&, t] {
      // All of this thread's partners connect and send first; the server answers once all are in.
      for (int i = t; i < count; i += kThreads) {
        RawPeer& peer = peers[static_cast<size_t>(i)];
        std::string message = frame("partner " + std::to_string(i));
        if (!peer.connect(port, 30000) || !peer.sendAll(message.data(), message.size())) peer.close();
      }
      for (int i = t; i < count; i += kThreads) {
        RawPeer& peer = peers[static_cast<size_t>(i)];
        std::string message = frame("partner " + std::to_string(i));
        std::string echo(message.size(), '\0');
        if (peer.open() && peer.receiveAll(echo.data(), echo.size(), 30000) && echo == message) echoed.fetch_add(1);
      }
      for (int waited = 0; !release.load() && waited < 60000; ++waited) plSleep(1);
    });
  }

  std::vector<GciBlock> sessions(static_cast<size_t>(count));
  int opened = 0;
  for (GciBlock& block : sessions) {
    if (settled(&block, gciListen(&block, "tcpnet", 0, &name, 1, 0), 30000) != 0) break;
    ++opened;
  }
  EXPECT_EQ(count, opened);
  std::vector<char> buffer(64);
  int answered = 0;
  for (int i = 0; i < opened; ++i) {
    uint32_t got = 0;
    GciBlock* block = &sessions[static_cast<size_t>(i)];
    if (settled(block, gciReceive(block, buffer.data(), 64, &got, 1, 0)) == 0 &&
        gciSend(block, buffer.data(), static_cast<uint16_t>(got), 0, 0) == 0)
      ++answered;
  }
  EXPECT_EQ(count, answered);
  for (int waited = 0; echoed.load() < answered && waited < 30000; ++waited) plSleep(1);
  EXPECT_EQ(answered, echoed.load()) << "every partner got its own message back";

  // With all of them open, one more caller is served.
  {
    GciBlock listen, caller;
    ASSERT_GCI(GCI_PENDING, gciListen(&listen, "tcpnet", 0, &name, 1, 0));
    ASSERT_GCI(0, gciCall(&caller, "tcpnet", 0, &name, 0, 0));
    ASSERT_GCI(0, finish(&listen));
    char in[64] = {};
    uint32_t got = 0;
    EXPECT_GCI(0, gciSend(&caller, const_cast<char*>("one more"), 8, 0, 0));
    ASSERT_GCI(0, settled(&listen, gciReceive(&listen, in, sizeof in, &got, 1, 0)));
    EXPECT_EQ("one more", std::string(in, got));
    gciHangup(&caller, 0, 0);
    gciHangup(&listen, 0, 0);
  }
  // Each connection costs tcpnet a fixed read-ahead buffer and the library a session record (and
  // the worker of its receive); under ThreadSanitizer each of those threads carries the
  // sanitizer's own state as well.
#if defined(__SANITIZE_THREAD__)
  constexpr uint64_t kPerConnection = 128 * 1024;
#else
  constexpr uint64_t kPerConnection = 64 * 1024;
#endif
  uint64_t resident = probeResidentBytes();
  if (resident != 0 && residentAtStart != 0) {
    EXPECT_LT(resident - std::min(resident, residentAtStart), static_cast<uint64_t>(count) * kPerConnection)
        << "more than " << kPerConnection / 1024 << " KiB per connection";
  }

  for (int i = 0; i < opened; ++i) gciHangup(&sessions[static_cast<size_t>(i)], 0, 0);
  release.store(true);
  for (std::thread& partner : partners) partner.join();
  peers.clear();
  GciBlock block;
  EXPECT_GCI(0, gciDelName(&block, "tcpnet", 0, &name, 0, 0));
  int descriptors = probeOpenDescriptors();
  if (descriptors >= 0) {
    EXPECT_LE(descriptors, descriptorsAtStart + 4) << "descriptors left open";
  }
}

}  // namespace
