// SPDX-License-Identifier: MIT
// Internal check failures: a failed check raises its code to the caller's frame. (A failure of the
// per-thread context itself ends the process through errDie, context.h.)
#pragma once

[[noreturn]] void errCheckFailed(int code, const char* format, const char* sourcePath, int line);
