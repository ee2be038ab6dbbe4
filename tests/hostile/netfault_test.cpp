// SPDX-License-Identifier: MIT
// tcpnet across a real link: two network namespaces joined by a veth pair, a server in one (the
// server loop of hostile.h in a child process of this program, or gciping --listen), a caller in
// the other (a thread of this test moved into it, or gciping --call started from that thread).
// - The link is cut mid-session with an nftables drop: a receive waiting on the session ends with
//   a session-gone status within tcpnet's keep-alive bound, and once the link is back a new
//   session works.
// - The link loses packets at random (nftables): every echo comes back whole.
// - A link-local address with its zone, as the interface's index or its name, is called.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hostile.h"
#include "probe.h"

namespace {

using namespace hostile;

constexpr uint16_t kPort = 7000;  // the namespaces are this test's alone
// tcpnet's sessions: keep-alive after 10 idle seconds, a probe every 5, and unanswered data or
// probes end the session after 30 seconds; one more probe interval and some slack on top.
constexpr auto kKeepAliveBound = std::chrono::seconds(30 + 5 + 3);

// The server in the other namespace, until this test kills it (at most two minutes).
TEST_CHILD(netfault_server) {
  if (argc < 1 || gciSubInit("TEST") != 0) return 2;
  GciName name = nameOf(argv[0]);
  GciBlock block;
  if (gciAddName(&block, "tcpnet", 0, &name, 0, 0) != 0) return 3;
  EchoServer server(argv[0]);
  plSleep(120000);
  return 0;
}

class NetworkFault : public TcpnetServerTest {};

// A session to text from this thread, retried while the server is still starting.
uint16_t callWhileStarting(const std::string& text, GciBlock* caller) {
  GciName name = nameOf(text);
  uint16_t status = TCPNET_REFUSED;
  for (int i = 0; i < 100 && status == TCPNET_REFUSED; ++i) {
    status = gciCall(caller, "tcpnet", 0, &name, 0, 0);
    if (status == TCPNET_REFUSED) plSleep(100);
  }
  return status;
}

uint16_t roundTrip(GciBlock* caller, const std::string& out) {
  char in[64] = {};
  uint32_t got = 0;
  uint16_t status = gciSend(caller, const_cast<char*>(out.data()), static_cast<uint16_t>(out.size()), 0, 0);
  if (status == 0) status = settled(caller, gciReceive(caller, in, sizeof in, &got, 1, 0));
  if (status == 0 && std::string(in, got) != out) ADD_FAILURE() << "the echo came back changed";
  return status;
}

// gciping as a user runs it, from the calling thread (which may be in namespace A): its exit
// status and standard output.
struct ToolRun {
  int exitStatus;
  std::string output;
};

std::vector<std::string> gcipingWith(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {GCIPING_PATH, "--config", VADEVEV_SOURCE_DIR "/examples/DVR.INI"});
  return arguments;
}

ToolRun gciping(const std::vector<std::string>& arguments) {
  std::string output = testTempPath("gciping.out");
  int status = testRunProgram(gcipingWith(arguments), output.c_str(), 90000);
  return {status, testReadFile(output)};
}

// gciping --listen on every address of namespace B, and a session to it from this thread once it
// listens, hung up again at once.
bool gcipingServes(NetPair& pair, const std::string& text) {
  if (!pair.runInB(gcipingWith({"--listen", ":" + std::to_string(kPort)}))) return false;
  GciBlock probe;
  if (callWhileStarting(text, &probe) != 0) return false;
  gciHangup(&probe, 0, 0);
  return true;
}

bool roundTripsIn(const ToolRun& run, const std::string& count) {
  std::string trips = "\"roundTrips\": " + count + ",";
  size_t first = run.output.find(trips);
  return run.exitStatus == 0 && first != std::string::npos && run.output.find(trips, first + 1) != std::string::npos;
}

TEST_F(NetworkFault, ALinkThatLosesPacketsStillGivesEveryEchoWhole) {
  NetPair pair;
  std::string why = pair.create();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string text = pair.addressB() + ":" + std::to_string(kPort);
  std::thread side([&] {
    ASSERT_TRUE(pair.enterA());
    ASSERT_TRUE(gcipingServes(pair, text));
    ASSERT_TRUE(pair.loseInB(10));
    // gciping compares each echo with the message it sent.
    auto started = std::chrono::steady_clock::now();
    ToolRun run = gciping({"--call", text, "--count", "20", "--size", "1000", "--json"});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(roundTripsIn(run, "20")) << run.exitStatus << " " << run.output;
    long lost = pair.lostInB();
    EXPECT_GT(lost, 0) << "the rule dropped packets";
    std::printf("note: 56 round trips took %lld ms across the link, %ld packets lost\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), lost);
  });
  side.join();
}

TEST_F(NetworkFault, ALinkLocalAddressIsCalledWithItsZoneAsAnIndexOrAName) {
  NetPair pair;
  std::string why = pair.create();
  if (!why.empty()) GTEST_SKIP() << why;
  if (!pair.hasLinkLocal()) GTEST_SKIP() << "no IPv6 in the namespaces";
  int index = pair.indexInA();
  ASSERT_GT(index, 0);
  const std::string port = std::to_string(kPort);
  const std::string byIndex = "[" + std::string(NetPair::linkLocalB()) + "%" + std::to_string(index) + "]:" + port;
  const std::string byName = "[" + std::string(NetPair::linkLocalB()) + "%veth0]:" + port;
  std::thread side([&] {
    ASSERT_TRUE(pair.enterA());
    ASSERT_TRUE(gcipingServes(pair, byIndex));
    for (const std::string& text : {byIndex, byName}) {
      ToolRun run = gciping({"--call", text, "--count", "5", "--size", "100", "--json"});
      EXPECT_TRUE(roundTripsIn(run, "5")) << text << ": " << run.exitStatus << " " << run.output;
    }
  });
  side.join();
}

TEST_F(NetworkFault, ACutLinkEndsAWaitingReceiveWithinTheKeepAliveBoundAndANewSessionWorksAfter) {
  NetPair pair;  // removes the namespaces and ends the server however the test ends
  std::string why = pair.create();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string text = pair.addressB() + ":" + std::to_string(kPort);
  ASSERT_TRUE(pair.startInB("netfault_server", text));

  // Sync calls only: a call's socket is made by the calling thread, which is in namespace A.
  std::thread side([&] {
    ASSERT_TRUE(pair.enterA());
    GciBlock caller;
    ASSERT_GCI(0, callWhileStarting(text, &caller));
    ASSERT_GCI(0, roundTrip(&caller, "before the cut"));

    GciBlock receive = caller;
    char in[64];
    uint32_t got = 0;
    ASSERT_GCI(GCI_PENDING, gciReceive(&receive, in, sizeof in, &got, 1, 0));
    plSleep(200);
    ASSERT_TRUE(pair.cutB());
    auto cut = std::chrono::steady_clock::now();
    uint16_t status = finish(&receive, 60000);
    auto took = std::chrono::steady_clock::now() - cut;
    EXPECT_GCI(GCI_SESSION_GONE_A, status) << "the partner stopped answering";
    EXPECT_LT(took, kKeepAliveBound);
    std::printf("note: the receive ended %lld ms after the cut\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_GCI(GCI_NO_SESSION, gciSend(&caller, in, 1, 0, 0)) << "the lost session is freed";

    ASSERT_TRUE(pair.restoreB());
    GciBlock again;
    ASSERT_GCI(0, callWhileStarting(text, &again));
    EXPECT_GCI(0, roundTrip(&again, "after the link is back"));
    gciHangup(&again, 0, 0);
  });
  side.join();
}

}  // namespace
