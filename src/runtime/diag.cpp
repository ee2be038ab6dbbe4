// SPDX-License-Identifier: MIT
// Diagnostic output and the message formatter.
//
// Sections: the formatter (diaFormat) and the numbered line (diaPrint).
#include "runtime/diag.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "text/decimal.h"
#include "text/escape.h"
#include "text/numbers.h"

namespace {

// Process-wide count of numbered lines; advanced atomically, the only shared state here.
std::atomic<uint32_t> lineCounter{0};

}  // namespace

// ---- The formatter -----------------------------------------------------------------------------

namespace {

// Longest text txtEscape writes past its limit ("<255>" begun just before it).
constexpr int32_t ESCAPE_OVERRUN = 4;
// The room past the limit takes the longest single conversion, the line end and the terminator.
static_assert(DIA_LIMIT_ROOM >= 80, "the %o conversion needs its room past the limit");

// The output position of a line with a hard stop: every write is bounded by stop, which leaves
// room for the line end and the terminator before the buffer's end.
struct LineOut {
  char* pos;
  char* stop;

  bool full() const { return pos >= stop; }
  void put(char c) {
    if (pos < stop) *pos++ = c;
  }
  void put(const char* text, int32_t n) {
    int32_t room = static_cast<int32_t>(stop - pos);
    if (n > room) n = room;
    if (n <= 0) return;
    std::memcpy(pos, text, static_cast<size_t>(n));
    pos += n;
  }
  void putText(const char* text) {
    while (*text != '\0' && pos < stop) *pos++ = *text++;
  }
  void putDecimal(int32_t value) {
    char text[12];
    put(text, numToDecimal(text, value));
  }
  void putHex(int32_t value) {
    char text[12];
    put(text, numToText(value, text, 16));
  }
  void putLowerHex(uintptr_t value) {
    char text[24];
    put(text, numToUnsigned(text, value, 16, true));
  }
};

// Room before the limit, never negative.
int32_t roomBefore(const char* pos, const char* limit) {
  return pos < limit ? static_cast<int32_t>(limit - pos) : 0;
}

void formatOperand(LineOut& line, const DiaOperand* operand, const char* limit) {
  line.putText("ope [");
  line.putLowerHex(reinterpret_cast<uintptr_t>(operand));
  line.putText("] (opebfp=");
  line.putLowerHex(reinterpret_cast<uintptr_t>(operand->data));
  line.putText(") = ");
  if (operand->length == 0) {
    line.putText("(NULL)");
    return;
  }
  if (operand->data == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(operand->data);
  const int32_t length = operand->length > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(operand->length);
  char text[64];
  switch (operand->type) {
    case 2:
    case 8:
      line.put(text, decToText(text, 25, bytes, length, 0));
      return;
    case 3:
    case 5:
    case 6:
      line.put(text, dateToText(text, bytes, length, operand->type));
      return;
    case 7: {
      // A 16-bit value; a 1-byte record is read as that byte alone rather than past its end.
      uint16_t value = bytes[0];
      if (length >= 2) std::memcpy(&value, bytes, sizeof value);
      line.putDecimal(value);
      return;
    }
    default:
      if (roomBefore(line.pos, limit) > length) {
        const char* first = static_cast<const char*>(operand->data);
        line.pos += txtEscape(line.pos, limit, first, first + length);
      } else {
        line.putText("<string too long to print>");
      }
      return;
  }
}


// One helper per conversion; each takes its arguments from args. A text conversion writes no
// further than its room before limit; a list is cut at the line's hard stop.

void putString(LineOut& line, va_list* args, const char* limit) {  // %s
  const char* text = va_arg(*args, const char*);
  if (text == nullptr) return;
  // Each byte writes at least one character, so no more than the room can be taken.
  const int32_t room = roomBefore(line.pos, limit);
  int32_t n = 0;
  while (n < room && text[n] != '\0') ++n;
  line.pos += txtEscape(line.pos, limit, text, text + n);
}

void putBytes(LineOut& line, va_list* args, const char* limit) {  // %b
  const char* bytes = static_cast<const char*>(va_arg(*args, const void*));
  int32_t count = va_arg(*args, int32_t);
  if (bytes == nullptr || count <= 0) return;
  const int32_t room = roomBefore(line.pos, limit);
  if (count > room) count = room;
  line.pos += txtEscape(line.pos, limit, bytes, bytes + count);
}

void putByteList(LineOut& line, va_list* args) {  // %e
  const auto* bytes = static_cast<const uint8_t*>(va_arg(*args, const void*));
  const int32_t count = va_arg(*args, int32_t);
  if (bytes == nullptr) return;
  // Not bound by the end limit: the list is cut at the line's hard stop instead.
  for (int32_t i = 0; i < count && !line.full(); ++i) {
    if (i > 0) line.put(' ');
    const uint8_t b = bytes[i];
    const char digits[3] = {static_cast<char>('0' + b / 100), static_cast<char>('0' + b / 10 % 10),
                            static_cast<char>('0' + b % 10)};
    line.put(digits, 3);
  }
}

void putFloat(LineOut& line, va_list* args) {  // %f
  const double value = va_arg(*args, double);
  char text[24];
  if (fltToText(text, 16, value) == 16)
    line.put(text, 16);
  else
    line.putText("BADFLOAT");
}

void putBitNames(LineOut& line, va_list* args) {  // %g
  const auto* names = va_arg(*args, const char* const*);
  const uint32_t set = va_arg(*args, uint32_t);
  if (set == 0) {
    line.put('0');
    return;
  }
  if (names == nullptr) return;  // no table to name the bits: nothing
  bool any = false;
  // Not bound by the end limit: the names are cut at the line's hard stop instead.
  for (int32_t bit = 0; bit < 32 && !line.full(); ++bit) {
    if ((set & (1u << bit)) == 0) continue;
    if (any) line.put('|');
    any = true;
    if (names[bit] != nullptr) line.putText(names[bit]);
  }
}

void putPair(LineOut& line, va_list* args) {  // %l
  const auto* pair = va_arg(*args, const int32_t*);
  if (pair == nullptr) return;
  line.put('(');
  line.putDecimal(pair[0]);
  line.put(':');
  line.putDecimal(pair[1]);
  line.put(')');
}

void putDecimalNumber(LineOut& line, va_list* args) {  // %n
  const auto* number = static_cast<const uint8_t*>(va_arg(*args, const void*));
  const int32_t length = va_arg(*args, int32_t);
  if (number == nullptr || length <= 0) return;
  char text[32];
  line.put(text, decToText(text, 25, number, length, 0));
}

void putPosition(LineOut& line, va_list* args) {  // %p
  const uint32_t value = va_arg(*args, uint32_t);
  if (value & 0x80000000u) line.put('T');
  if (value & 0x20000000u) line.put('+');
  if (value & 0x40000000u) line.put('H');
  line.putDecimal(static_cast<int32_t>(value & 0x1FFFFFFFu));
}

void putStamp(LineOut& line, va_list* args) {  // %t
  const auto* stamp = static_cast<const uint8_t*>(va_arg(*args, const void*));
  if (stamp == nullptr) return;
  line.putDecimal(stamp[1]);
  line.put('/');
  line.putDecimal(stamp[2]);
  line.put('/');
  line.putDecimal(stamp[0]);
  line.put(' ');
  line.putDecimal(stamp[3]);
  line.put(':');
  line.putDecimal(stamp[4]);
  line.put(':');
  line.putDecimal(stamp[5]);
}

// The conversion of one letter; a letter that names none is dropped with its "%" and takes no
// argument.
void putConversion(LineOut& line, char letter, va_list* args, const char* limit) {
  switch (letter) {
    case '%': line.put('%'); break;
    case 'd':
    case 'D': line.putDecimal(va_arg(*args, int32_t)); break;
    case 'x':
    case 'X': line.putHex(va_arg(*args, int32_t)); break;
    case 'a':
    case 'A':
      line.put('[');
      line.putHex(va_arg(*args, int32_t));
      line.put(']');
      break;
    case 'c': line.put(static_cast<char>(va_arg(*args, int32_t))); break;
    case 's': putString(line, args, limit); break;
    case 'b': putBytes(line, args, limit); break;
    case 'e': putByteList(line, args); break;
    case 'f': putFloat(line, args); break;
    case 'g': putBitNames(line, args); break;
    case 'l': putPair(line, args); break;
    case 'n': putDecimalNumber(line, args); break;
    case 'o': {
      const auto* operand = va_arg(*args, const DiaOperand*);
      if (operand != nullptr) formatOperand(line, operand, limit);
      break;
    }
    case 'p': putPosition(line, args); break;
    case 't': putStamp(line, args); break;
    default: break;
  }
}

}  // namespace

int32_t diaFormat(const char* format, va_list args, char* out, const char* limit) {
  LineOut line{out, const_cast<char*>(limit) + DIA_LIMIT_ROOM - 2};
  static_assert(DIA_LIMIT_ROOM - 2 > ESCAPE_OVERRUN);
  va_list rest;  // a va_list of its own, so that the helpers can take arguments from it
  va_copy(rest, args);
  const char* f = format != nullptr ? format : "";
  while (*f != '\0') {
    if (*f != '%') {
      line.put(*f++);
    } else if (f[1] == '\0') {
      break;  // a "%" at the very end writes nothing
    } else {
      putConversion(line, f[1], &rest, limit);
      f += 2;
    }
    if (line.pos > limit) {
      *line.pos++ = '\n';  // the stop keeps room for it and the terminator
      break;
    }
  }
  va_end(rest);
  *line.pos = '\0';
  return static_cast<int32_t>(line.pos - out);
}

// ---- The numbered line -------------------------------------------------------------------------

void diaPrint(const char* format, ...) {
  char line[DIA_LINE_SIZE];
  const uint32_t number = lineCounter.fetch_add(1) + 1;
  char* p = line;
  // The first number names a process-wide record that nothing in this library creates: always 0.
  *p++ = '0';
  *p++ = '/';
  p += numToUnsigned(p, number, 10);
  *p++ = ':';
  *p++ = ' ';
  va_list args;
  va_start(args, format);
  diaFormat(format, args, p, line + DIA_LINE_LIMIT);
  va_end(args);
  std::printf("%s", line);
}
