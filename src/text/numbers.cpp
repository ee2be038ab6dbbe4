// SPDX-License-Identifier: MIT
// Number text: integers in any base, zero-filled fields and the scientific text of doubles.
#include "text/numbers.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

constexpr char upperDigits[] = "0123456789ABCDEF";
constexpr char lowerDigits[] = "0123456789abcdef";

}  // namespace

int32_t numToUnsigned(char* out, uint64_t value, uint32_t base, bool lowerCase) {
  const char* digitSet = lowerCase ? lowerDigits : upperDigits;
  char reversed[64];
  int32_t n = 0;
  do {
    reversed[n++] = digitSet[value % base];
    value /= base;
  } while (value != 0);
  for (int32_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

int32_t numToText(int32_t value, char* out, int32_t base) {
  if (base == 16) return numToUnsigned(out, static_cast<uint32_t>(value), 16);
  int32_t n = 0;
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0) {
    out[n++] = '-';
    magnitude = 0u - magnitude;  // the most negative value too
  }
  return n + numToUnsigned(out + n, magnitude, 10);
}

int32_t numToDecimal(char* out, int32_t value) { return numToText(value, out, 10); }

int32_t numToPadded(char* out, int32_t width, int32_t value) {
  if (width <= 0) return 0;
  char text[12];
  int32_t n = numToDecimal(text, value);
  if (n > width) {
    // The field has no room for the value: show that rather than write past it.
    std::memset(out, '*', static_cast<size_t>(width));
    return width;
  }
  std::memset(out, '0', static_cast<size_t>(width - n));
  std::memcpy(out + (width - n), text, static_cast<size_t>(n));
  return width;
}

int32_t fltToText(char* out, int32_t width, double value) {
  if (std::isnan(value) || std::isinf(value)) return -1;
  const bool negative = value < 0;  // negative zero compares equal to zero: no sign
  const int32_t digitCount = width - (negative ? 1 : 0) - 5;
  if (digitCount < 1) return -1;
  char* p = out;
  if (negative) {
    *p++ = '-';
    value = -value;
  }
  if (value == 0.0) value = 0.0;  // negative zero: no sign in the digits either

  // The digits come from the exact decimal expansion of the double, so every shown digit is
  // right at any width (repeated multiplying by ten loses digits past the sixteenth). A double
  // has at most 767 significant digits: with 770 places after the first, the expansion is exact.
  constexpr int32_t kPlaces = 770;
  char exact[kPlaces + 16];
  const auto converted =
      std::to_chars(exact, exact + sizeof exact, value, std::chars_format::scientific, kPlaces);
  if (converted.ec != std::errc()) return -1;
  // "d.ddd...e+XX": the first digit, the places, then the exponent.
  const char* places = exact + 2;
  int32_t exponent = 0;
  std::from_chars(places + kPlaces + 1 + (places[kPlaces + 1] == '+' ? 1 : 0), converted.ptr, exponent);
  auto digitAt = [&](int32_t i) { return i == 0 ? exact[0] : i <= kPlaces ? places[i - 1] : '0'; };

  char* first = p;
  for (int32_t i = 0; i < digitCount; ++i) {
    *p++ = digitAt(i);
    if (i == 0) *p++ = '.';
  }

  // Round on the digits left after the last one shown: more than half raises the last digit;
  // exactly half leaves the digits as they are.
  bool raise = false;
  if (digitCount <= kPlaces) {
    const char next = digitAt(digitCount);
    raise = next > '5';
    for (int32_t i = digitCount + 1; next == '5' && !raise && i <= kPlaces; ++i) raise = digitAt(i) != '0';
  }
  if (raise) {
    char* q = p - 1;
    for (;;) {
      if (*q == '.') {
        --q;
        continue;
      }
      if (*q < '9') {
        ++*q;
        break;
      }
      *q = '0';
      if (q == first) {
        *q = '1';
        ++exponent;
        break;
      }
      --q;
    }
  }

  if (exponent <= -100 || exponent >= 100) return -1;
  *p++ = 'E';
  *p++ = exponent < 0 ? '-' : '+';
  int32_t magnitude = exponent < 0 ? -exponent : exponent;
  *p++ = static_cast<char>('0' + magnitude / 10);
  *p++ = static_cast<char>('0' + magnitude % 10);
  return width;
}
