// SPDX-License-Identifier: MIT
// localnet as the transport tests meet it: its statuses by name and its profile for the
// entry-level cases (tests/support/driver.h). Its names are relative: socket files in localnet's
// directory, one per process and serial.
#pragma once

#include <string>

#include "support/driver.h"
#include "../../../transports/localnet/localnet.h"

inline std::string localnetStatusName(uint32_t status) {
  switch (status) {
    case 0: return "0";
    case GCI_SESSION_GONE_A: return "GCI_SESSION_GONE_A";
    case GCI_SESSION_GONE_B: return "GCI_SESSION_GONE_B";
    case GCI_SESSION_GONE_C: return "GCI_SESSION_GONE_C";
    case LOCALNET_BAD_ARGUMENT: return "LOCALNET_BAD_ARGUMENT";
    case LOCALNET_BAD_NAME: return "LOCALNET_BAD_NAME";
    case LOCALNET_REFUSED: return "LOCALNET_REFUSED";
    case LOCALNET_TIMED_OUT: return "LOCALNET_TIMED_OUT";
    case LOCALNET_NOT_PERMITTED: return "LOCALNET_NOT_PERMITTED";
    case LOCALNET_CANCELLED: return "LOCALNET_CANCELLED";
    case LOCALNET_TOO_LONG: return "LOCALNET_TOO_LONG";
    case LOCALNET_NAME_IN_USE: return "LOCALNET_NAME_IN_USE";
    case LOCALNET_ADDRESS_IN_USE: return "LOCALNET_ADDRESS_IN_USE";
    case LOCALNET_BIND_FAILED: return "LOCALNET_BIND_FAILED";
    case LOCALNET_NAME_UNKNOWN: return "LOCALNET_NAME_UNKNOWN";
    case LOCALNET_NAME_DELETED: return "LOCALNET_NAME_DELETED";
    case LOCALNET_NOT_WAITING: return "LOCALNET_NOT_WAITING";
    case LOCALNET_BAD_FRAME: return "LOCALNET_BAD_FRAME";
    case LOCALNET_SHUT_DOWN: return "LOCALNET_SHUT_DOWN";
    case LOCALNET_NO_MEMORY: return "LOCALNET_NO_MEMORY";
    case LOCALNET_SYSTEM_ERROR: return "LOCALNET_SYSTEM_ERROR";
    case LOCALNET_UNSAFE_DIRECTORY: return "LOCALNET_UNSAFE_DIRECTORY";
    case LOCALNET_BAD_SETTING: return "LOCALNET_BAD_SETTING";
    case LOCALNET_NOT_A_SESSION: return "LOCALNET_NOT_A_SESSION";
    case Driver::kNeverWaited: return "(the command never waited)";
    default: return std::to_string(status);
  }
}

inline const TransportProfile kLocalnetProfile = {
    "localnet", LOCALNET_REFUSED, LOCALNET_TOO_LONG, LOCALNET_CANCELLED, LOCALNET_NOT_WAITING,
    LOCALNET_NAME_IN_USE, LOCALNET_ADDRESS_IN_USE, LOCALNET_NAME_UNKNOWN, LOCALNET_SHUT_DOWN,
    /*ownHangupWakes*/ GCI_SESSION_GONE_A, /*goneAfterwards*/ GCI_SESSION_GONE_A, /*hungUp*/ GCI_SESSION_GONE_A,
    /*callsWait*/ false,  // a local connect is taken at once or refused
    [](int serial) { return "conf-" + std::to_string(plProcessId()) + "-" + std::to_string(serial); },
    localnetStatusName, LOCALNET_BAD_ARGUMENT};
