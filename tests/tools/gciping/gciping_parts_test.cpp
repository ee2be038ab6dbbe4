// SPDX-License-Identifier: MIT
// gciping's parts in this process over loopnet, where a test can place a message or a failure at
// an exact moment: an answer that comes while the watchdog's cancel is under way, a listen of the
// echo server that fails and is issued again; and the addresses that cannot be names.
#include <atomic>
#include <thread>

#include "commands.h"
#include "gci/gci_fixture.h"
#include "gci/loopnet_handle.h"
#include "gci/process.h"
#include "names.h"
#include "server.h"

namespace {

using namespace gciping;

class GcipingParts : public GciTest {
 protected:
  void SetUp() override {
    GciTest::SetUp();
    config({"COMDLL=loopnet"});
    ASSERT_GCI(0, gciSubInit("TEST"));
  }
};

// Bounded: true once done() holds.
template <typename Done>
bool within(uint32_t ms, Done done) {
  for (uint32_t waited = 0; !done(); ++waited) {
    if (waited >= ms) return false;
    plSleep(1);
  }
  return true;
}

// The watchdog cancels a receive whose answer then comes while the cancel is still on its way to
// loopnet (its cancel entry held by a gate): the receive has its message, and that is a success.
TEST_F(GcipingParts, AnAnswerThatComesDuringTheCancelIsASuccess) {
  LoopnetInstance net;
  GciName name = loopnetName("PARTS");
  GciBlock listener{}, caller{};
  ASSERT_GCI(GCI_PENDING, gciListen(&listener, "loopnet", 0, &name, 1, 0));
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_LISTEN, 1, 5000));
  ASSERT_GCI(0, gciCall(&caller, "loopnet", 0, &name, 0, 0));
  ASSERT_TRUE(gciSettle(&listener));
  ASSERT_GCI(0, gciTest(&listener));

  gciping::Watchdog watchdog(200, 200);
  Commands commands(watchdog);
  ASSERT_TRUE(commands.ready());
  net.setGate(GCI_ENTRY_CANCEL, 1);
  std::thread answer([&] {
    EXPECT_TRUE(net.waitInside(GCI_ENTRY_CANCEL, 1, 10000)) << "the watchdog cancels";
    char late[] = "late";
    EXPECT_GCI(0, gciSend(&caller, late, 4, 0, 0));
    EXPECT_TRUE(within(5000, [&] { return gciTest(&listener) != GCI_PENDING; }));
    net.setGate(GCI_ENTRY_CANCEL, 0);
  });
  char in[16] = {};
  uint32_t received = 0;
  Outcome got = commands.receive(&listener, in, sizeof in, &received, false);
  answer.join();
  EXPECT_TRUE(got.ok()) << got.status;
  EXPECT_FALSE(got.timedOut);
  EXPECT_EQ(std::string(in, received), "late");

  // With no answer at all it is a time-out, with the transport's status.
  Outcome none = commands.receive(&listener, in, sizeof in, &received, true);
  EXPECT_GCI(LOOPNET_CANCELLED, none.status);
  EXPECT_TRUE(none.timedOut);
  EXPECT_EQ(none.boundMs, 200u);
  gciHangup(&caller, 0, 0);
  gciHangup(&listener, 0, 0);
}

// The echo server's listens fail for a while: it issues them again after a pause and then serves.
TEST_F(GcipingParts, TheEchoServerListensAgainAfterAFailedListen) {
  LoopnetInstance net;
  net.setResult(GCI_ENTRY_LISTEN, LOOPNET_NO_MEMORY);
  GciName name = loopnetName("ECHO");
  ServerOptions options;
  options.protocol = "loopnet";
  options.sessions = 1;
  int exitStatus = -1;
  std::thread server([&] {
    exitStatus = serveEchoes(options, &name);
    vadevevThreadEnd();
  });
  EXPECT_TRUE(within(5000, [&] { return net.calls(GCI_ENTRY_LISTEN) >= 3; })) << "listened again";
  net.setResult(GCI_ENTRY_LISTEN, LOOPNET_NORMAL);
  GciBlock caller{};
  uint16_t called = LOOPNET_NO_LISTENER;
  EXPECT_TRUE(within(10000, [&] {
    called = gciCall(&caller, "loopnet", 0, &name, 0, 0);
    return called != LOOPNET_NO_LISTENER;
  }));
  ASSERT_GCI(0, called);
  char out[] = "echo me", in[16] = {};
  uint32_t received = 0;
  EXPECT_GCI(0, gciSend(&caller, out, 7, 0, 0));
  EXPECT_GCI(0, gciReceive(&caller, in, sizeof in, &received, 0, 0));
  EXPECT_EQ(std::string(in, received), "echo me");
  gciHangup(&caller, 0, 0);
  server.join();
  EXPECT_EQ(exitStatus, 0);
}

TEST(GcipingNames, AnAddressThatCannotBeANameSaysWhy) {
  struct Case {
    std::string address;
    const char* problem;  // a part of the message; null: a name
  };
  const Case cases[] = {
      {"[fe80::1%eth0]:7480", nullptr},
      {std::string(30, 'x'), nullptr},
      {"", "1 to 30 bytes"},
      {std::string(31, 'x'), "is 31 bytes; a name holds at most 30"},
      // The zone as an index makes it fit.
      {"[fe80::1234:1234%enp0s31f6]:7480", "is 32 bytes; a name holds at most 30. Give the zone as the interface's index"},
      // An address derived from the hardware address does not fit even so.
      {"[fe80::21c:42ff:fe00:1234%eth0]:7480", "is 36 bytes; a name holds at most 30 even with the zone as the interface's index"},
      {"[fe80::21c:42ff:fe00:1234%2]:7480", "is 33 bytes; a name holds at most 30 even with the zone"},
  };
  for (const Case& c : cases) {
    std::string problem = addressProblem(c.address);
    GciName name;
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, "") << c.address;
      ASSERT_TRUE(makeName(c.address, &name)) << c.address;
      EXPECT_EQ(std::string(name.text, static_cast<size_t>(name.length)), c.address);
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      EXPECT_FALSE(makeName(c.address, &name)) << c.address;
    }
  }
}

}  // namespace
