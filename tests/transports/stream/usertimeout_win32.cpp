// SPDX-License-Identifier: MIT
#include "usertimeout.h"

int userTimeoutMs(stream::Channel /*socket*/) { return -1; }
