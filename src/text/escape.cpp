// SPDX-License-Identifier: MIT
// Byte text: printable bytes as they are, any other byte as its decimal value in angle brackets.
#include "text/escape.h"

#include "text/numbers.h"

int32_t txtEscape(char* out, const char* limit, const char* first, const char* end) {
  if (first == nullptr) return 0;
  char* p = out;
  while (p < limit && first < end) {
    uint8_t byte = static_cast<uint8_t>(*first++);
    if (byte >= 32 && byte <= 126) {
      *p++ = static_cast<char>(byte);
    } else {
      *p++ = '<';
      p += numToDecimal(p, byte);
      *p++ = '>';
    }
  }
  return static_cast<int32_t>(p - out);
}
