// SPDX-License-Identifier: MIT
// The socket services beneath the socket transports, called directly: what a transport's entries
// cannot show, such as the options a socket carries at each step.
#include <gtest/gtest.h>

#include "../tcpnet/rawpeer.h"
#include "platform/platform.h"
#include "sockets.h"
#include "usertimeout.h"

namespace {

using namespace stream;

Address loopback(uint16_t port) {
  Address address{};
  int count = 0;
  EXPECT_EQ(sockResolve("127.0.0.1", port, false, true, &address, &count), ResolveError::None);
  return address;
}

// While a connect waits the user time-out is left unset, so the connect time-out alone bounds it
// (one set then would cut a connect time-out longer than it); once connected, either way, it is.
TEST(StreamSockets, TheUserTimeOutIsSetOnceConnectedNotWhileConnecting) {
  if (userTimeoutMs(kNoChannel) == -1) GTEST_SKIP() << "Windows has no user time-out: keep-alive alone";
  ASSERT_TRUE(RawPeer::startup());
  ASSERT_TRUE(sockStartup());
  {
    Unanswered unanswered;
    ASSERT_NE(unanswered.port(), 0);
    Channel connecting = kNoChannel;
    ASSERT_EQ(sockConnectStart(loopback(unanswered.port()), &connecting), IoError::WouldBlock);
    EXPECT_EQ(userTimeoutMs(connecting), 0);
    sockClose(connecting);
  }
  Channel listener = kNoChannel, caller = kNoChannel, accepted = kNoChannel;
  Address address = loopback(RawPeer::freePort());
  ASSERT_EQ(sockListen(address, &listener), IoError::None);
  IoError started = sockConnectStart(address, &caller);
  ASSERT_TRUE(started == IoError::None || started == IoError::WouldBlock);
  if (started == IoError::WouldBlock) {
    ASSERT_EQ(sockWait(&caller, 1, WaitFor::Connect, kNoWake, 5000), WaitResult::Ready);
    ASSERT_EQ(sockConnectResult(caller), IoError::None);
  }
  ASSERT_EQ(sockWait(&listener, 1, WaitFor::Read, kNoWake, 5000), WaitResult::Ready);
  ASSERT_EQ(sockAccept(listener, &accepted), IoError::None);
  EXPECT_EQ(userTimeoutMs(caller), 30000);
  EXPECT_EQ(userTimeoutMs(accepted), 30000);
  for (Channel socket : {accepted, caller, listener}) sockClose(socket);
}

}  // namespace
