// SPDX-License-Identifier: MIT
// The product's decimal numbers and dates, and their text.
//
// A DecNumber is a byte string of base-100 digits behind a one-byte sign-and-exponent, ordered
// so that the bytes of two values compare like the values:
//   byte 0   positive or zero: 128 + E; negative: 127 - E (E is the exponent, bias 64)
//   byte 1.. digits 0 to 99, most significant first; a negative value stores 100 - d
//   last     a negative value ends with the terminator 101
// The value is 0.d1d2d3... (base 100) x 100^(E - 64); zero is the single byte 128. Packed values
// hold at most 11 digits (10 when negative) and are padded to a multiple of 4 bytes: positive
// values with 0 bytes, negative ones with 100 bytes before the terminator.
//
// A date value is a DecNumber counting days from day 0 = 30 December 1899; the fraction is the
// time of day.
//
// Every routine works in small fixed buffers of its own frame: nothing allocates, nothing keeps
// state, any thread may call. Nothing fails with a status; values beyond the exponent range are
// clamped when packed.
#pragma once

#include <cstdint>

constexpr int32_t DEC_MAX_BYTES = 12;   // longest packed value
constexpr int32_t DEC_MAX_DIGITS = 22;  // digits kept when unpacking; later ones are ignored

// A packed value and its padded length (4, 8 or 12).
struct DecNumber {
  uint8_t bytes[DEC_MAX_BYTES];
  int32_t length;
};

// An unpacked value: digits 0 to 99 without trailing zeros; count 0 is zero.
struct DecDigits {
  bool negative;
  int32_t exponent;  // 0 to 127, bias 64
  int32_t count;
  uint8_t digits[DEC_MAX_DIGITS];
};

// Splits a value of the given length (0 or less reads as zero). Padding and trailing zero digits
// are dropped; a digit byte outside 0 to 99 reads as 0.
DecDigits decUnpack(const uint8_t* value, int32_t length);

// Packs count digits (0 to 99 each): leading zeros lower the exponent, digits beyond 11 (10 for
// a negative value) are rounded half up, the exponent is clamped to 0..127, the result padded.
// A count of 0 or less gives zero.
DecNumber decPack(const uint8_t* digits, int32_t count, bool negative, int32_t exponent);

// a + b, or a - b when subtract is nonzero. The operand of smaller magnitude is aligned to the
// other and keeps at most 11 digit places (12 when magnitudes are subtracted).
DecNumber decAdd(const uint8_t* a, int32_t aLength, const uint8_t* b, int32_t bLength,
                 int32_t subtract);

// a x b: the full base-100 product, packed.
DecNumber decMultiply(const uint8_t* a, int32_t aLength, const uint8_t* b, int32_t bLength);

// The digits before the point as an integer with the value's sign, truncated toward zero.
// Values beyond 32 bits wrap modulo 2^32 (no overflow indication).
int32_t decToInteger(const uint8_t* value, int32_t length);

// The packed value of a signed 32-bit integer.
DecNumber decFromInteger(int32_t value);

// Writes the value as text of at most width characters, no terminator: fixed form (".5", "1500",
// "-1.25") or, when the value does not fit or option is nonzero, scientific form
// ("1.000E-10", width - 1 characters). Returns the number of characters written; 0 when the width
// leaves no digit (a negative value's "-" may then have been written; a width of 0 or less writes
// nothing). An exponent beyond +-99 shows as "9.999...E+99" / "E-99".
int32_t decToText(char* out, int32_t width, const uint8_t* value, int32_t length, int32_t option);

// Broken-down date and time of a date value.
struct DateParts {
  int32_t month;
  int32_t day;
  int32_t year;
  int32_t hours;
  int32_t minutes;
  int32_t seconds;
  int32_t microseconds;
};

// Splits a date value, rounded to the microsecond. A value whose day number does not fit in 32
// bits gives the year INT32_MAX (or INT32_MIN when negative) and every other part 0.
void dateSplit(const uint8_t* value, int32_t length, DateParts* parts);

// Calendar date of a Julian day number (2415019 is 30 December 1899).
void julianToCalendar(int32_t julianDay, int32_t* month, int32_t* day, int32_t* year);

// Type codes of date values.
constexpr int32_t DATE_TYPE_DATETIME = 3;  // "1899-12-30-00.00.00.000000", 26 characters
constexpr int32_t DATE_TYPE_DATE = 5;      // "1899-12-30", 10 characters
constexpr int32_t DATE_TYPE_TIME = 6;      // "00.00.00.000000", 15 characters

// Writes the date, the time or both by type; a year outside 0..9999 shows as "****-**-**" and
// "**.**.**.******". Other types write nothing. Returns the characters written, no terminator.
int32_t dateToText(char* out, const uint8_t* value, int32_t length, int32_t type);
