// SPDX-License-Identifier: MIT
// Number text: integers in any base, zero-filled decimal fields and the scientific text of doubles.
// No state; safe on any thread.
#pragma once

#include <cstdint>

// Number text, no terminator; each returns the characters written.
// Digits of an unsigned value in a base of 2 to 16, most significant first, upper-case letters
// unless lowerCase (at most 64 characters).
int32_t numToUnsigned(char* out, uint64_t value, uint32_t base, bool lowerCase = false);
// Base 16: upper-case digits of the unsigned value; any other base: signed decimal.
int32_t numToText(int32_t value, char* out, int32_t base);
// Signed decimal, "-" for negatives (at most 11 characters).
int32_t numToDecimal(char* out, int32_t value);
// Exactly width characters: the decimal value right-aligned and zero-filled. A value too wide for
// the field writes width "*" instead. Returns the width (0 for a width of 0 or less).
int32_t numToPadded(char* out, int32_t width, int32_t value);

// Scientific text of exactly width characters ("2.5000000000E+02" at width 16, "-" first for
// negatives): the digits of the double's exact value, the last one raised when what follows is
// more than half a unit (exactly half leaves it). Returns the width, or -1 for a value that is not finite, an exponent beyond +-99 or
// a width with no room for a digit (what was written then is unspecified, at most width
// characters).
int32_t fltToText(char* out, int32_t width, double value);
