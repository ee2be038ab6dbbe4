// tcpnet as the transport tests meet it: its statuses by name and its profile for the
// entry-level cases (tests/support/driver.h). Its names are loopback addresses on free ports.
#pragma once

#include <string>

#include "support/driver.h"
#include "rawpeer.h"
#include "../../../transports/tcpnet/tcpnet.h"

inline GciName tcpnetName(const std::string& text) { return transportName(text); }

// A status by its constant's name, for assertions that print names.
inline std::string tcpnetStatusName(uint32_t status) {
  switch (status) {
    case 0: return "0";
    case GCI_SESSION_GONE_A: return "GCI_SESSION_GONE_A";
    case GCI_SESSION_GONE_B: return "GCI_SESSION_GONE_B";
    case GCI_SESSION_GONE_C: return "GCI_SESSION_GONE_C";
    case GCI_NET_SKIPPED_B: return "GCI_NET_SKIPPED_B";
    case TCPNET_BAD_ARGUMENT: return "TCPNET_BAD_ARGUMENT";
    case TCPNET_BAD_NAME: return "TCPNET_BAD_NAME";
    case TCPNET_UNKNOWN_HOST: return "TCPNET_UNKNOWN_HOST";
    case TCPNET_REFUSED: return "TCPNET_REFUSED";
    case TCPNET_TIMED_OUT: return "TCPNET_TIMED_OUT";
    case TCPNET_UNREACHABLE: return "TCPNET_UNREACHABLE";
    case TCPNET_CANCELLED: return "TCPNET_CANCELLED";
    case TCPNET_TOO_LONG: return "TCPNET_TOO_LONG";
    case TCPNET_NAME_IN_USE: return "TCPNET_NAME_IN_USE";
    case TCPNET_ADDRESS_IN_USE: return "TCPNET_ADDRESS_IN_USE";
    case TCPNET_BIND_FAILED: return "TCPNET_BIND_FAILED";
    case TCPNET_NAME_UNKNOWN: return "TCPNET_NAME_UNKNOWN";
    case TCPNET_NAME_DELETED: return "TCPNET_NAME_DELETED";
    case TCPNET_NOT_WAITING: return "TCPNET_NOT_WAITING";
    case TCPNET_BAD_FRAME: return "TCPNET_BAD_FRAME";
    case TCPNET_SHUT_DOWN: return "TCPNET_SHUT_DOWN";
    case TCPNET_NO_MEMORY: return "TCPNET_NO_MEMORY";
    case TCPNET_SOCKET_ERROR: return "TCPNET_SOCKET_ERROR";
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
    tcpnetStatusName};
