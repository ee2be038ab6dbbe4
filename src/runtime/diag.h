// SPDX-License-Identifier: MIT
// Diagnostic output and the run-time's message formatter.
//
// diaPrint writes one numbered line, "0/n: " and the formatted text, to standard output. The
// formatter knows the product's values: besides numbers and texts it prints byte lists, fixed-width
// floating-point text, flag-name sets, operand records with typed values and time stamps.
//
// Conversions of diaFormat (arguments are read from the list as each conversion needs them:
// 32-bit values as int32_t, pointers as pointers, a double for %f):
//   %%          "%"
//   %d %D       int32_t, signed decimal
//   %x %X       int32_t, upper-case hexadecimal of the unsigned value, no prefix
//   %a %A       int32_t, "[" hexadecimal "]"
//   %c          int32_t, its low byte as one character
//   %s          const char* text, escaped (txtEscape) up to the end limit; null: nothing
//   %b          const void* bytes, int32_t count, escaped up to the end limit; null: nothing
//   %e          const void* bytes, int32_t count, each byte as three digits, blank-separated
//   %f          double, fltToText at width 16, or "BADFLOAT"
//   %g          const char* const* names, uint32_t set: names of the set bits joined by "|", "0"
//   %l          const int32_t* pair: "(first:second)"
//   %n          const void* number, int32_t length: the number's text (decToText, width 25)
//   %o          const DiaOperand*: "ope [addr] (opebfp=data) = " and the typed value
//   %p          int32_t: "T" (bit 31), "+" (bit 29), "H" (bit 30), decimal of the low 29 bits
//   %t          const void* stamp of 6 bytes: "month/day/year hour:minute:second"
// Any other letter is dropped with its "%" and takes no argument; a "%" at the end writes nothing.
//
// Nothing here allocates or keeps state besides the line counter; any thread may call.
#pragma once

#include <cstdarg>
#include <cstdint>

// The formatter's number and byte text.
#include "text/escape.h"
#include "text/numbers.h"

constexpr int32_t DIA_LINE_SIZE = 300;   // the line buffer of diaPrint
constexpr int32_t DIA_LINE_LIMIT = 200;  // its end limit, counted from the line's start
constexpr int32_t DIA_LIMIT_ROOM = DIA_LINE_SIZE - DIA_LINE_LIMIT;

// The members of an operand record that the %o conversion reads; the rest of such a record
// belongs to the data layers that build it.
struct DiaOperand {
  const void* data;  // the value's bytes
  uint32_t length;   // the value's length in bytes
  uint8_t type;      // 2, 8 number; 3, 5, 6 date and time, date, time; 7 16-bit unsigned; else bytes
};

// Writes "0/n: " (n is the process-wide line count after advancing it) and the formatted text to
// standard output in one write; adds no line end (the format ends with "\n", a cut line gets one).
void diaPrint(const char* format, ...);

// Formats into out and writes a terminator; returns the characters before it. After each format
// character or conversion the position is compared with limit: once past it, "\n" is appended and
// formatting stops. Precondition: out <= limit and the buffer extends DIA_LIMIT_ROOM characters
// past limit; nothing is written beyond that, whatever the arguments (long %e byte lists and %g
// name sets are cut there).
int32_t diaFormat(const char* format, va_list args, char* out, const char* limit);
