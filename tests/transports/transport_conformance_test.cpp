// SPDX-License-Identifier: MIT
// The entry-level conformance cases, run over every transport through its entries by ordinal
// (tests/support/driver.h): sessions and messages, ends of sessions, names, cancels and done.
// What differs from one transport to another is its profile; a new transport passes these cases
// by joining the list at the end with its profile. What only one transport shows (a plain-socket
// partner, loopnet's scripts) is in that transport's own tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/driver.h"
#include "localnet/localnet_profile.h"
#include "loopnet/loopnet_profile.h"
#include "tcpnet/tcpnet_profile.h"
#ifdef VADEVEV_TLSNET_CONFORMANCE
#include "tlsnet/tlsnet_profile.h"
#endif

namespace {

class EntryConformance : public TransportTest, public testing::WithParamInterface<const TransportProfile*> {
 protected:
  EntryConformance() : TransportTest(*GetParam()) {}
};

// ---- Arguments ----------------------------------------------------------------------------------

TEST_P(EntryConformance, ANullPointerWhereAnEntryNeedsOneIsItsBadArgument) {
  const TransportEntries& e = static_cast<EntryDriver&>(*driver).entries();
  TransportBlock block{};
  GciName name = transportName(profile().freshName(0));
  uint32_t received = 0;
  uint8_t byte = 0;
  // loopnet needs no block to delete a name or to cancel, and no count to receive: it takes those.
  const bool lenient = std::string(profile().module) == "loopnet";
  const struct {
    const char* what;
    uint16_t status;
    bool loopnetTakesIt;
  } cases[] = {
      {"version", e.version(nullptr), false},
      {"capabilities", e.capabilities(nullptr), false},
      {"call, no block", e.call(nullptr, 0, &name), false},
      {"call, no name", e.call(&block, 0, nullptr), false},
      {"listen, no block", e.listen(nullptr, 0, &name), false},
      {"listen, no name", e.listen(&block, 0, nullptr), false},
      {"add name, no name", e.addName(&block, 0, nullptr), false},
      {"delete name, no block", e.deleteName(nullptr, 0, &name), true},
      {"send, no buffer", e.send(&block, nullptr, 1), false},
      {"receive, no buffer", e.receive(&block, nullptr, 1, &received), false},
      {"receive, no count", e.receive(&block, &byte, 1, nullptr), true},
      {"hangup", e.hangup(nullptr), false},
      {"cancel", e.cancel(nullptr), true},
  };
  for (const auto& c : cases) {
    if (lenient && c.loopnetTakesIt) continue;
    EXPECT_EQ(statusName(c.status), statusName(profile().badArgument)) << c.what;
  }
}

// ---- Sessions and messages ----------------------------------------------------------------------

TEST_P(EntryConformance, MessagesOfEverySizeCrossBothWays) {
  Pair pair = open();
  // Around the 4-byte prefix, the 8 KiB read-ahead (8188 + 4 fills it) and the largest message.
  for (size_t size : {0, 1, 2, 3, 4, 5, 255, 256, 1000, 4095, 4096, 8187, 8188, 8189, 8192, 8193, 16384, 30000,
                      65534, 65535}) {
    SCOPED_TRACE(size);
    transfer(pair.caller, pair.listener, transportPattern(size, 1));
    transfer(pair.listener, pair.caller, transportPattern(size, 2));
  }
}

TEST_P(EntryConformance, ManyMessagesArriveWholeAndInOrder) {
  Pair pair = open();
  constexpr uint32_t kCount = 3000;
  // Sizes from 0 to 2999: many messages share one read, others straddle reads.
  auto message = [](uint32_t i) {
    size_t size = (i * 37) % 3000;
    std::string text = transportPattern(size, i);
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
    ASSERT_TRANSPORT_STATUS(0, receive(pair.listener, &got)) << "message " << i;
    ASSERT_TRUE(got == message(i)) << "message " << i << " of " << got.size() << " bytes";
  }
  EXPECT_TRANSPORT_STATUS(0, sender.join(30000));
}

TEST_P(EntryConformance, SessionsAndDirectionsRunInParallel) {
  // Two sessions; on each, both sides send and receive at the same time, and each sending side
  // sends from two threads at once. Large messages make the sends wait for the receives.
  Pair pairs[2] = {open(), open()};
  constexpr uint32_t kPerThread = 150;
  auto message = [](uint32_t stream, uint32_t i) {
    std::string text = transportPattern(1000 + (i * 7919) % 60000, stream * 1000 + i);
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
  for (auto& w : work) EXPECT_TRANSPORT_STATUS(0, w->join(45000));
  EXPECT_EQ(bad.load(), 0) << "messages arrived mixed, changed or out of order";
}

TEST_P(EntryConformance, AMessageLongerThanTheBufferWaitsForALongerReceive) {
  Pair pair = open();
  std::string first = transportPattern(300, 3), second = transportPattern(10, 4);
  ASSERT_TRANSPORT_STATUS(0, send(pair.caller, first));
  ASSERT_TRANSPORT_STATUS(0, send(pair.caller, second));
  Command c;
  char small[299];
  std::memset(small, '#', sizeof small);
  uint32_t received = 0;
  EXPECT_TRANSPORT_STATUS(profile().tooLong, driver->receive(c, pair.listener, small, sizeof small, &received));
  EXPECT_EQ(received, 300u) << "the length it needs";
  EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, '#')) << "nothing copied";
  EXPECT_TRANSPORT_STATUS(profile().tooLong, driver->receive(c, pair.listener, nullptr, 0, &received));
  std::string got;
  EXPECT_TRANSPORT_STATUS(0, receive(pair.listener, &got, 300)) << "exactly the buffer's size fits";
  EXPECT_TRUE(got == first);
  EXPECT_TRANSPORT_STATUS(0, receive(pair.listener, &got, 10));
  EXPECT_TRUE(got == second);
}

// ---- Ends of sessions ---------------------------------------------------------------------------

TEST_P(EntryConformance, AHangupFromEitherSideEndsTheSessionAfterItsMessages) {
  for (bool callerHangsUp : {true, false}) {
    SCOPED_TRACE(callerHangsUp ? "the caller hangs up" : "the listener hangs up");
    Pair pair = open();
    Session leaving = callerHangsUp ? pair.caller : pair.listener;
    Session staying = callerHangsUp ? pair.listener : pair.caller;
    ASSERT_TRANSPORT_STATUS(0, send(leaving, "one"));
    ASSERT_TRANSPORT_STATUS(0, send(leaving, "two"));
    Command c;
    EXPECT_TRANSPORT_STATUS(0, driver->hangup(c, leaving));
    EXPECT_EQ(c.transport.handle, 0u) << "the hung-up side's handle is cleared";
    std::string got;
    EXPECT_TRANSPORT_STATUS(0, receive(staying, &got));
    EXPECT_EQ(got, "one");
    EXPECT_TRANSPORT_STATUS(0, receive(staying, &got));
    EXPECT_EQ(got, "two");
    EXPECT_TRANSPORT_STATUS(GCI_SESSION_GONE_B, receive(staying, &got));
    EXPECT_TRANSPORT_STATUS(driver->goneAfterwards(), receive(staying, &got));
    EXPECT_TRANSPORT_STATUS(driver->goneAfterwards(), send(staying, "late"));
    EXPECT_TRANSPORT_STATUS(profile().hungUp, send(leaving, "late"));
  }
}

TEST_P(EntryConformance, AHangupWakesTheReceivesWaitingOnEitherSide) {
  Pair pair = open();
  std::string gotListener, gotCaller;
  Background partner(*driver, [&] { return receive(pair.listener, &gotListener); });
  Background own(*driver, [&] { return receive(pair.caller, &gotCaller); });
  plSleep(50);  // both receives waiting (if not, they find the end at once: the same result)
  Command c;
  EXPECT_TRANSPORT_STATUS(0, driver->hangup(c, pair.caller));
  EXPECT_TRANSPORT_STATUS(GCI_SESSION_GONE_B, partner.join());
  EXPECT_TRANSPORT_STATUS(profile().ownHangupWakes, own.join());
}

// ---- Names and establishing sessions ------------------------------------------------------------

TEST_P(EntryConformance, ACallThatNobodyAnswersIsRefused) {
  Command c;
  Session session = 0;
  GciName name = transportName(profile().freshName(-1));
  EXPECT_TRANSPORT_STATUS(profile().refused, driver->call(c, name, &session));
  EXPECT_EQ(session, 0u);
}

TEST_P(EntryConformance, NamesAreAddedOnceAndDeletedOnce) {
  GciName name = addFreshName();
  Command c;
  EXPECT_TRANSPORT_STATUS(profile().nameInUse, driver->addName(c, name));
  EXPECT_TRANSPORT_STATUS(0, driver->deleteName(c, name));
  EXPECT_TRANSPORT_STATUS(profile().nameUnknown, driver->deleteName(c, name));
  // Deleted, the name can be added again at once.
  EXPECT_TRANSPORT_STATUS(0, driver->addName(c, name));
  EXPECT_TRANSPORT_STATUS(0, driver->deleteName(c, name));
}

TEST_P(EntryConformance, ListensOnOneNameTakeTurnsAndCancelledOnesLeaveTheLine) {
  // Five listens wait on one name; two are cancelled (one may be the listen whose turn it is);
  // three calls then open sessions with the other three.
  GciName name = addFreshName();
  constexpr int kListens = 5;
  Command commands[kListens];
  Session sessions[kListens] = {};
  std::vector<std::unique_ptr<Background>> listens;
  for (int i = 0; i < kListens; ++i)
    listens.push_back(std::make_unique<Background>(*driver, [&, i] { return driver->listen(commands[i], name, &sessions[i]); }));
  for (int i : {0, 3}) EXPECT_TRANSPORT_STATUS(0, driver->cancel(commands[i], Background::kWaitMs));
  for (int i : {0, 3}) EXPECT_TRANSPORT_STATUS(profile().cancelled, listens[static_cast<size_t>(i)]->join());
  for (int call = 0; call < 3; ++call) {
    Command c;
    Session session = 0;
    EXPECT_TRANSPORT_STATUS(0, callWhenListened(c, name, &session));
  }
  for (int i : {1, 2, 4}) {
    EXPECT_TRANSPORT_STATUS(0, listens[static_cast<size_t>(i)]->join());
    EXPECT_NE(sessions[i], 0u);
  }
}

// ---- Cancel and done ----------------------------------------------------------------------------

TEST_P(EntryConformance, CancelWakesAWaitingListenOrReceiveAndKeepsWhatItWaitedOn) {
  Pair pair = open();
  {
    SCOPED_TRACE("listen");
    Command c;
    Session session = 0;
    Background listen(*driver, [&] { return driver->listen(c, pair.name, &session); });
    EXPECT_TRANSPORT_STATUS(0, driver->cancel(c, Background::kWaitMs));
    EXPECT_TRANSPORT_STATUS(profile().cancelled, listen.join());
    EXPECT_TRANSPORT_STATUS(profile().notWaiting, driver->cancel(c, 0)) << "nothing is inside any more";
    // The name still takes the next call.
    Command again, callCommand;
    Background next(*driver, [&] { return driver->listen(again, pair.name, &session); });
    Session called = 0;
    EXPECT_TRANSPORT_STATUS(0, callWhenListened(callCommand, pair.name, &called));
    EXPECT_TRANSPORT_STATUS(0, next.join());
  }
  {
    SCOPED_TRACE("receive");
    Command c;
    char buffer[16];
    uint32_t received = 0;
    Background receive(*driver, [&] { return driver->receive(c, pair.listener, buffer, sizeof buffer, &received); });
    EXPECT_TRANSPORT_STATUS(0, driver->cancel(c, Background::kWaitMs));
    EXPECT_TRANSPORT_STATUS(profile().cancelled, receive.join());
    transfer(pair.caller, pair.listener, "still whole");
  }
}

// A receive may wait in stages (tcpnet first waits in the read itself, looking at its reason
// between short rounds, then in a wait that a cancel ends at once): at every stage a cancel ends
// it, a message completes it, and the stream stays whole.
TEST_P(EntryConformance, AReceiveIsWokenTheSameEarlyInItsWaitAndLate) {
  Pair pair = open();
  for (uint32_t waitedMs : {0u, 40u, 400u}) {
    SCOPED_TRACE("after " + std::to_string(waitedMs) + " ms");
    {
      Command c;
      char buffer[16];
      uint32_t received = 0;
      Background receive(*driver, [&] { return driver->receive(c, pair.listener, buffer, sizeof buffer, &received); });
      plSleep(waitedMs);
      EXPECT_TRANSPORT_STATUS(0, driver->cancel(c, Background::kWaitMs));
      EXPECT_TRANSPORT_STATUS(profile().cancelled, receive.join(2000));
    }
    std::string got;
    Background receive(*driver, [&] { return this->receive(pair.listener, &got); });
    plSleep(waitedMs);
    EXPECT_TRANSPORT_STATUS(0, send(pair.caller, "late " + std::to_string(waitedMs)));
    EXPECT_TRANSPORT_STATUS(0, receive.join(2000));
    EXPECT_EQ(got, "late " + std::to_string(waitedMs));
  }
}

TEST_P(EntryConformance, DoneEndsWaitingCommandsAndTheTransportStartsAgain) {
  Pair pair = open();
  Command listenCommand;
  Session session = 0;
  std::string got;
  Background listen(*driver, [&] { return driver->listen(listenCommand, pair.name, &session); });
  Background waiting(*driver, [&] { return receive(pair.listener, &got); });
  plSleep(50);
  driver->stop();
  EXPECT_TRANSPORT_STATUS(profile().shutDown, listen.join());
  // A receive ends as done says, or as the end of its session (which done ends) says.
  uint16_t ended = waiting.join();
  EXPECT_TRUE(ended == profile().shutDown || ended == profile().ownHangupWakes) << statusName(ended);
  ASSERT_EQ(driver->start(), "");
  Pair again = open();
  transfer(again.caller, again.listener, "after a restart");
}

// Every transport, one line each.
INSTANTIATE_TEST_SUITE_P(Transports, EntryConformance, testing::Values(&kLoopnetProfile, &kTcpnetProfile, &kLocalnetProfile
#ifdef VADEVEV_TLSNET_CONFORMANCE
                                                                          , &kTlsnetProfile  // native only: no Windows listener
#endif
                                                                          ),
                         [](const testing::TestParamInfo<const TransportProfile*>& info) {
                           return std::string(info.param->module);
                         });

}  // namespace
