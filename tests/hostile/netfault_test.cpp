// tcpnet across a link that is cut: two network namespaces joined by a veth pair, the server loop
// of hostile.h in one (a child process of this program), a caller in the other (a thread of this
// test moved into it). The link is cut mid-session with an nftables drop: a receive waiting on
// the session ends with a session-gone status within tcpnet's keep-alive bound, and once the
// link is back a new session works.
#include <chrono>
#include <thread>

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
