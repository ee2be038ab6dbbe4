// SPDX-License-Identifier: MIT
// Byte text for diagnostics and traces. No state; safe on any thread.
#pragma once

#include <cstdint>

// Copies the bytes [first, end) while out is before limit: bytes 32 to 126 as they are, any other
// byte as "<", its decimal value, ">". Writes at most 4 characters past limit; null first writes
// nothing. Returns the characters written.
int32_t txtEscape(char* out, const char* limit, const char* first, const char* end);
