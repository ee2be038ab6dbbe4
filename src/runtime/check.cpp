// SPDX-License-Identifier: MIT
// Internal check failures.
#include "runtime/check.h"

#include "runtime/context.h"

void errCheckFailed(int code, const char*, const char*, int) { errRaise(code); }
