// Number text: integers in any base, zero-filled fields and the scientific text of doubles.
#include "text/numbers.h"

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

  double wholePart;
  const bool whole = std::modf(value, &wholePart) == 0.0;
  int32_t exponent = 0;
  while (value >= 10.0) {
    value /= 10.0;
    ++exponent;
  }
  // For a whole value the digit with countdown == trailingZeros is its last nonzero one; from there
  // on every digit is 0, which keeps representation noise of the divisions out of the text.
  int32_t trailingZeros = 0;
  int32_t countdown = 0;
  if (value != 0.0) {
    if (whole) {
      double copy = wholePart;
      for (;;) {
        double quotient = copy / 10.0;
        double ignored;
        if (std::modf(quotient, &ignored) != 0.0) break;
        ++trailingZeros;
        copy = quotient;
      }
      countdown = exponent;
    }
    while (value < 1.0) {
      value *= 10.0;
      --exponent;
    }
  }

  char* first = p;
  for (int32_t i = 0; i < digitCount; ++i) {
    int32_t digit = static_cast<int32_t>(value);  // whole part; truncates toward zero
    if (digit < 0) digit = 0;
    if (digit > 9) digit = 9;
    int32_t digitValue = digit;
    char shown;
    if (whole && countdown == trailingZeros && value - digit > 0.9) ++digitValue;
    if (digitValue == 10) {
      shown = '1';
      ++exponent;
    } else {
      shown = static_cast<char>('0' + digitValue);
    }
    *p++ = shown;
    if (i == 0) *p++ = '.';
    if (whole && (countdown == 0 || countdown < trailingZeros)) {
      value = 0.0;
    } else {
      if (whole) --countdown;
      value = (value - digitValue) * 10.0;
    }
  }

  // Round on what is left after the last digit; exactly 5.0 leaves the digits as they are.
  if (value > 5.0) {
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
