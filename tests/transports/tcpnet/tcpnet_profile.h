// SPDX-License-Identifier: MIT
// tcpnet as the transport tests meet it: its statuses by name and its profile for the
// entry-level cases (tests/support/driver.h). Its names are loopback addresses on free ports.
#pragma once

#include <string>

#include "support/driver.h"
#include "support/status_names.h"
#include "rawpeer.h"
#include "../../../transports/tcpnet/tcpnet.h"

inline GciName tcpnetName(const std::string& text) { return transportName(text); }

// A status by its constant's name, for assertions that print names.
inline std::string tcpnetStatusName(uint32_t status) {
  switch (status) {
    case 0: return "0";
    GCI_STATUS_CODES(STATUS_NAME_CASE)
    TCPNET_STATUS_CODES(STATUS_NAME_CASE)
    case Driver::kNeverWaited: return "(the command never waited)";
    default: return std::to_string(status);
  }
}
#define EXPECT_TCPNET_STATUS(expected, status) EXPECT_EQ(tcpnetStatusName(status), tcpnetStatusName(expected))
#define ASSERT_TCPNET_STATUS(expected, status) ASSERT_EQ(tcpnetStatusName(status), tcpnetStatusName(expected))

inline std::string tcpnetLoopbackName(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

inline const TransportProfile kTcpnetProfile = {
    "tcpnet", TCPNET_REFUSED, TCPNET_TOO_LONG, TCPNET_CANCELLED, TCPNET_NOT_WAITING, TCPNET_NAME_IN_USE,
    TCPNET_ADDRESS_IN_USE, TCPNET_NAME_UNKNOWN, TCPNET_SHUT_DOWN,
    /*ownHangupWakes*/ GCI_SESSION_GONE_A, /*goneAfterwards*/ GCI_SESSION_GONE_A, /*hungUp*/ GCI_SESSION_GONE_A,
    /*callsWait*/ true,
    [](int) {
      RawPeer::startup();
      return tcpnetLoopbackName(RawPeer::freePort());
    },
    tcpnetStatusName, TCPNET_BAD_ARGUMENT};
