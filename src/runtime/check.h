// Internal check failures: a failed check raises its code to the caller's frame; a failure of the
// per-thread context itself prints the code's text and ends the process.
#pragma once

#include <cstdint>

[[noreturn]] void errCheckFailed(int code, const char* format, const char* sourcePath, int line);
[[noreturn]] void errDie(int16_t code);
