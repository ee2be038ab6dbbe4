// SPDX-License-Identifier: MIT
// The user time-out (TCP_USER_TIMEOUT) a socket has, in milliseconds: 0 when unset, -1 where the
// system has none (Windows). One implementation per system.
#pragma once

#include "sockets.h"

int userTimeoutMs(stream::Channel socket);
