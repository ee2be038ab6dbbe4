// SPDX-License-Identifier: MIT
// loopnet's profile for the entry-level cases (tests/support/driver.h).
#pragma once

#include <string>

#include "support/driver.h"
#include "loopnet_control.h"

inline const TransportProfile kLoopnetProfile = {
    "loopnet", LOOPNET_NO_LISTENER, LOOPNET_TOO_LONG, LOOPNET_CANCELLED, LOOPNET_NOT_WAITING, LOOPNET_NAME_IN_USE,
    /*heldElsewhere*/ 0, LOOPNET_NAME_UNKNOWN, LOOPNET_SHUT_DOWN,
    /*ownHangupWakes*/ LOOPNET_SESSION_GONE, /*goneAfterwards*/ LOOPNET_SESSION_GONE, /*hungUp*/ LOOPNET_NO_SESSION,
    /*callsWait*/ false,
    [](int serial) { return "conformance-" + std::to_string(plProcessId() % 100000) + "-" + std::to_string(serial); },
    loopnetStatusName, LOOPNET_BAD_ARGUMENT};
