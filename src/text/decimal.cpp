// SPDX-License-Identifier: MIT
// The product's decimal numbers and dates.
//
// Sections: unpacking and packing, arithmetic (decAdd, decMultiply, integers), number text
// (decToText), dates (dateSplit, julianToCalendar, dateToText).
#include "text/decimal.h"

#include <cstring>

#include "text/numbers.h"

namespace {

// A value is 0.d1d2d3... in base 100, times 100 to the power (exponent - 64). Exponent 65
// therefore puts one base-100 digit before the point, and the number 1 is stored with head byte
// 128 + 65 = 193 followed by digit 1.
constexpr int32_t EXPONENT_BIAS = 64;
constexpr int32_t POSITIVE_DIGITS = 11;
// One digit fewer than a positive value, because the end byte needs room: head, 10 digits and
// terminator make 12 bytes, the same as head and 11 digits.
constexpr int32_t NEGATIVE_DIGITS = 10;
constexpr uint8_t NEGATIVE_PAD = 100;
constexpr uint8_t NEGATIVE_END = 101;

// Leading zero digits moved into the exponent, for comparing and aligning magnitudes.
void normalize(DecDigits& d) {
  int32_t first = 0;
  while (first < d.count && d.digits[first] == 0) ++first;
  if (first == 0) return;
  d.count -= first;
  std::memmove(d.digits, d.digits + first, static_cast<size_t>(d.count));
  d.exponent -= first;
}

// -1, 0 or 1 as |x| is below, equal to or above |y| (both normalized).
int compareMagnitude(const DecDigits& x, const DecDigits& y) {
  // Zero has to be settled before the exponents are compared, since its exponent says nothing
  // about its size.
  if (x.count == 0 || y.count == 0) return (x.count != 0) - (y.count != 0);
  if (x.exponent != y.exponent) return x.exponent < y.exponent ? -1 : 1;
  const int32_t n = x.count > y.count ? x.count : y.count;
  for (int32_t i = 0; i < n; ++i) {
    const int a = i < x.count ? x.digits[i] : 0;
    const int b = i < y.count ? y.digits[i] : 0;
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

DecNumber pack(const DecDigits& d) { return decPack(d.digits, d.count, d.negative, d.exponent); }

}  // namespace

// ---- Unpacking and packing ---------------------------------------------------------------------

DecDigits decUnpack(const uint8_t* value, int32_t length) {
  DecDigits d{};
  if (value == nullptr || length <= 0) return d;
  const uint8_t head = value[0];
  d.negative = (head & 0x80) == 0;
  int32_t end = length;
  if (d.negative) {
    d.exponent = (127 - head) & 0x7F;
    end = length - 1;  // the terminator
  } else {
    d.exponent = head & 0x7F;
  }
  int32_t n = 0;
  for (int32_t i = 1; i < end && n < DEC_MAX_DIGITS; ++i) {
    const int digit = d.negative ? 100 - value[i] : value[i];
    // A byte that does not yield a base-100 digit reads as 0, so later code can rely on digits
    // from 0 to 99.
    d.digits[n++] = static_cast<uint8_t>(digit >= 0 && digit < 100 ? digit : 0);
  }
  while (n > 0 && d.digits[n - 1] == 0) --n;  // padding reads as trailing zeros
  d.count = n;
  return d;
}

DecNumber decPack(const uint8_t* digits, int32_t count, bool negative, int32_t exponent) {
  DecNumber r{};
  int32_t first = 0;
  // Callers may pass leading zeros freely: decAdd leaves a place for a carry and decFromInteger
  // passes 12 fixed places. Each zero skipped lowers the exponent by one, which keeps the value
  // the same.
  while (first < count && digits[first] == 0) {
    ++first;
    --exponent;
  }
  const int32_t available = count - first;
  const int32_t most = negative ? NEGATIVE_DIGITS : POSITIVE_DIGITS;
  uint8_t kept[POSITIVE_DIGITS];
  int32_t n = available < most ? available : most;
  for (int32_t i = 0; i < n; ++i) kept[i] = digits[first + i];
  // Only the first dropped digit decides the rounding. A 99 that is raised becomes 0 and carries
  // left; if every kept digit was 99, the result is a single 1 one place higher, hence the
  // exponent step.
  if (available > most && digits[first + most] >= 50) {  // half up in base 100
    int32_t i = n - 1;
    while (i >= 0 && ++kept[i] == 100) kept[i--] = 0;
    if (i < 0) {
      kept[0] = 1;
      n = 1;
      ++exponent;
    }
  }
  while (n > 0 && kept[n - 1] == 0) --n;
  if (n <= 0) {  // no digits, or a count below zero: zero
    r.bytes[0] = 128;
    r.length = 4;
    return r;
  }
  // The exponent is limited to the head byte's seven bits so that it cannot run into the sign bit;
  // the digits stay as they are.
  if (exponent < 0) exponent = 0;
  if (exponent > 127) exponent = 127;
  if (!negative) {
    r.bytes[0] = static_cast<uint8_t>(128 + exponent);
    std::memcpy(r.bytes + 1, kept, static_cast<size_t>(n));
    // Lengths are rounded up to a multiple of 4. Three digits with their head fill 4 bytes, four
    // digits take 8, and the spare bytes are already zero from the initialisation of r.
    r.length = (1 + n + 3) / 4 * 4;
  } else {
    r.bytes[0] = static_cast<uint8_t>(127 - exponent);
    for (int32_t i = 0; i < n; ++i) r.bytes[1 + i] = static_cast<uint8_t>(100 - kept[i]);
    // The extra 1 is the terminator, which must be the last byte because decUnpack drops that byte
    // unread. Padding with 100 decodes to digit 0.
    r.length = (1 + n + 1 + 3) / 4 * 4;
    for (int32_t i = 1 + n; i < r.length - 1; ++i) r.bytes[i] = NEGATIVE_PAD;
    r.bytes[r.length - 1] = NEGATIVE_END;
  }
  return r;
}

// ---- Arithmetic --------------------------------------------------------------------------------

DecNumber decAdd(const uint8_t* a, int32_t aLength, const uint8_t* b, int32_t bLength,
                 int32_t subtract) {
  DecDigits x = decUnpack(a, aLength);
  DecDigits y = decUnpack(b, bLength);
  // Subtraction is addition with the second sign flipped. From here the signs decide whether
  // magnitudes are added or subtracted, and the result takes the sign of the larger one.
  if (subtract != 0) y.negative = !y.negative;
  normalize(x);
  normalize(y);
  const bool addMagnitudes = x.negative == y.negative;
  const bool xLarger = compareMagnitude(x, y) >= 0;
  const DecDigits& large = xLarger ? x : y;
  const DecDigits& small = xLarger ? y : x;
  if (small.count == 0) return pack(large);

  // Place 0 of the work string takes a carry; the large operand's digits start at place 1.
  const int32_t places = addMagnitudes ? POSITIVE_DIGITS : POSITIVE_DIGITS + 1;
  // Not negative, because both operands are normalized and nonzero here and large has the greater
  // or equal exponent.
  const int32_t shift = large.exponent - small.exponent;
  int32_t reach = shift + small.count;  // places the aligned small operand would cover
  if (reach > places) reach = places;
  const int32_t width = large.count > reach ? large.count : reach;
  uint8_t work[1 + DEC_MAX_DIGITS + 2] = {};
  std::memcpy(work + 1, large.digits, static_cast<size_t>(large.count));
  int carry = 0;
  for (int32_t place = width - 1; place >= 0; --place) {
    const int32_t i = place - shift;
    const int other = i >= 0 && i < small.count && place < places ? small.digits[i] : 0;
    int digit = work[1 + place] + (addMagnitudes ? other + carry : -other - carry);
    carry = 0;
    if (digit >= 100) {
      digit -= 100;
      carry = 1;
    } else if (digit < 0) {
      digit += 100;
      carry = 1;
    }
    work[1 + place] = static_cast<uint8_t>(digit);
  }
  work[0] = static_cast<uint8_t>(addMagnitudes ? carry : 0);  // large >= small: no borrow out
  // The carry place in front raises the exponent by one, and decPack takes it back if the place is
  // 0. For 99 + 1 the work digits are 1, 0 with exponent 66, which is 100. Equal magnitudes of
  // opposite sign leave only zeros, packed as plain zero without a sign.
  return decPack(work, 1 + width, large.negative, large.exponent + 1);
}

DecNumber decMultiply(const uint8_t* a, int32_t aLength, const uint8_t* b, int32_t bLength) {
  const DecDigits x = decUnpack(a, aLength);
  const DecDigits y = decUnpack(b, bLength);
  // Digit i of one fraction times digit j of the other belongs at place i + j + 1, leaving place 0
  // for the carry. For 2 * 3 the product is 0, 6 with exponent 65 + 65 - 64 = 66; decPack drops
  // the zero, giving 6 with exponent 65. Carries wait until all columns are summed.
  uint32_t sums[2 * DEC_MAX_DIGITS] = {};
  for (int32_t i = 0; i < x.count; ++i)
    for (int32_t j = 0; j < y.count; ++j) sums[i + j + 1] += uint32_t{x.digits[i]} * y.digits[j];
  const int32_t n = x.count + y.count;
  uint8_t product[2 * DEC_MAX_DIGITS];
  uint32_t carry = 0;
  for (int32_t k = n - 1; k >= 0; --k) {
    const uint32_t total = sums[k] + carry;
    product[k] = static_cast<uint8_t>(total % 100);
    carry = total / 100;
  }
  return decPack(product, n, x.negative != y.negative, x.exponent + y.exponent - EXPONENT_BIAS);
}

// Takes only the places before the point, so fractions are cut toward zero. Trailing zeros that
// were trimmed are put back as the loop runs past count: 100 is digit 1 with exponent 66, read as
// 1 * 100 + 0.
int32_t decToInteger(const uint8_t* value, int32_t length) {
  const DecDigits d = decUnpack(value, length);
  uint32_t magnitude = 0;  // wraps modulo 2^32 beyond 32 bits
  for (int32_t i = 0; i < d.exponent - EXPONENT_BIAS; ++i)
    magnitude = magnitude * 100u + (i < d.count ? d.digits[i] : 0u);
  if (d.negative) magnitude = 0u - magnitude;
  return static_cast<int32_t>(magnitude);
}

DecNumber decFromInteger(int32_t value) {
  uint32_t magnitude = static_cast<uint32_t>(value);
  // Negating as unsigned is defined for the lowest int32_t as well, whose magnitude does not fit
  // the signed type.
  if (value < 0) magnitude = 0u - magnitude;
  uint8_t digits[12];  // 12 base-100 places before the point
  for (int32_t i = 11; i >= 0; --i) {
    digits[i] = static_cast<uint8_t>(magnitude % 100);
    magnitude /= 100;
  }
  return decPack(digits, 12, value < 0, EXPONENT_BIAS + 12);
}

// ---- Number text -------------------------------------------------------------------------------

int32_t decToText(char* out, int32_t width, const uint8_t* value, int32_t length, int32_t option) {
  // The text gets no terminator; the result is its length, or 0 when the value cannot be shown in
  // the width.
  if (width <= 0) return 0;
  const DecDigits d = decUnpack(value, length);
  char buffer[2 * DEC_MAX_DIGITS] = {};
  int32_t n = 0;
  for (int32_t i = 0; i < d.count; ++i) {
    buffer[n++] = static_cast<char>('0' + d.digits[i] / 10);
    buffer[n++] = static_cast<char>('0' + d.digits[i] % 10);
  }
  // point: where the decimal point stands in the text (zero counts as exponent 64).
  int32_t point = d.count == 0 ? 0 : 2 * (d.exponent - EXPONENT_BIAS);
  while (n > 1 && buffer[n - 1] == '0') --n;
  char* text = buffer;
  // A base-100 digit below 10 gives a leading '0'. Digit 5 with exponent 65 becomes "05" with the
  // point at 2, then "5" with the point at 1.
  if (n > 0 && text[0] == '0') {
    ++text;
    --n;
    --point;
  }

  int32_t w = width;
  bool negative = d.negative;
  if (negative) --w;

  // Layout: I integer digits, Z zeros after them, the point, L zeros after it, F fraction digits.
  int32_t integers = 0, zeros = 0, leading = 0, fraction = 0;
  bool hasPoint = true;
  // Three shapes: .005 is text "5" with point -2, so two zeros follow the point; 12.5 is "125"
  // with point 2; 1200 is "12" with point 4, so two zeros are appended.
  if (point <= 0) {
    leading = -point;
    fraction = n;
  } else if (point < n) {
    integers = point;
    fraction = n - point;
  } else {
    hasPoint = false;
    integers = n;
    zeros = point - n;
  }
  if (hasPoint && integers == 0 && leading == 0 && fraction == 0) {
    hasPoint = false;  // zero: "0", no sign
    negative = false;
  }
  char* p = out;
  if (negative) *p++ = '-';
  char* const digitsStart = p;

  bool scientific = option != 0 || (integers > 0 && integers + zeros > w) ||
                    (integers == 0 && n + leading + 1 >= w && leading >= 4);
  // In scientific form the exponent expresses these zeros, so they must not use up the budget.
  if (scientific) leading = 0;

  // The budget is the number of digit characters allowed. The point normally costs one, but not
  // when the integer digits already fill the width, since the fraction is then rounded away and
  // the point with it.
  int32_t budget;
  if (scientific)
    budget = w - 5;
  else if (integers > 0 && hasPoint && w == 1)
    budget = 1;
  else if (zeros == 0 && integers >= w)
    budget = integers;
  else
    budget = w - (hasPoint ? 1 : 0);
  if (budget <= 0) return 0;

  // 9.96 in width 3 has text "996" and budget 2. The dropped '6' turns both nines to zero and the
  // text becomes "100" with two integer digits; the fraction then shrinks to nothing and the
  // result is "10".
  const bool rounded = n + leading > budget;
  if (rounded) {
    // The first dropped character; before the text when the budget ends inside the L zeros,
    // which round to nothing.
    const int32_t at = budget - leading;
    if (at >= 0 && text[at] >= '5') {
      int32_t i = at - 1;
      while (i >= 0 && text[i] == '9') text[i--] = '0';
      if (i >= 0) {
        ++text[i];
      } else {
        text[0] = '1';
        for (int32_t j = 1; j < n; ++j) text[j] = '0';
        ++point;
        if (leading > 0) {
          --leading;
        } else {
          ++integers;
          if (fraction > 0) --fraction;
        }
      }
    }
    // Rounding may add an integer digit that no longer fits: 9999999.6 in width 7 becomes
    // 10000000, so it is written as 1.E+07 instead.
    if (!scientific && integers > budget) {
      scientific = true;
      budget = w - 5;
      leading = 0;
      if (budget <= 0) return 0;
    }
  }

  if (!scientific) {
    if (rounded) {
      fraction -= n + leading - budget;
      if (fraction < 0) fraction = 0;
    }
    while (fraction > 0 && text[integers + fraction - 1] == '0') --fraction;
    // No fraction digit left: the point goes; the L zeros stay ("00" for .001 in three places),
    // as many as the budget holds.
    if (fraction == 0) {
      hasPoint = false;
      if (leading > budget) leading = budget;
    }
    for (int32_t i = 0; i < integers; ++i) *p++ = text[i];
    for (int32_t i = 0; i < zeros; ++i) *p++ = '0';
    if (hasPoint) *p++ = '.';
    for (int32_t i = 0; i < leading; ++i) *p++ = '0';
    for (int32_t i = 0; i < fraction; ++i) *p++ = text[integers + i];
  } else {
    int32_t exponent = 0;
    // The mantissa has one digit before its point, so 12.5 with point 2 gets exponent 1.
    if (n > 0) exponent = point - 1;
    // Only two exponent digits are written; beyond them the output is all nines with exponent 99,
    // keeping the exponent's sign.
    const bool outOfRange = exponent < -99 || exponent > 99;
    *p++ = n == 0 ? '0' : outOfRange ? '9' : text[0];
    *p++ = '.';
    const int32_t places = w - 7;
    for (int32_t i = 0; i < places; ++i) *p++ = outOfRange ? '9' : 1 + i < n ? text[1 + i] : '0';
    *p++ = 'E';
    *p++ = exponent < 0 ? '-' : '+';
    const int32_t magnitude = outOfRange ? 99 : exponent < 0 ? -exponent : exponent;
    *p++ = static_cast<char>('0' + magnitude / 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
  }
  // digitsStart lies behind a possible minus, so a lone sign is caught too and overwritten by the
  // zero. Plain zero also takes this path.
  if (p == digitsStart) {
    p = out;  // nothing shown: the value is written as zero
    *p++ = '0';
  }
  return static_cast<int32_t>(p - out);
}

// ---- Dates -------------------------------------------------------------------------------------

namespace {

// Adding this turns a stored day count into a Julian day number, so day 0 is 30 December 1899. The
// packed constants below use the form decUnpack reads: 194, 10 has exponent 66, hence 10 * 100 =
// 1000.
constexpr int32_t JULIAN_DAY_ZERO = 2415019;                // 30 December 1899
constexpr uint8_t HALF_MICROSECOND[] = {187, 5, 78, 70};    // 5.787e-12 day
constexpr uint8_t MILLISECONDS_PER_DAY[] = {196, 86, 40, 0};  // 86,400,000
constexpr uint8_t THOUSAND[] = {194, 10, 0, 0};

// Whether the whole part of a packed value fits in a signed 32-bit integer.
bool wholeFitsInt32(const DecNumber& value) {
  const DecDigits d = decUnpack(value.bytes, value.length);
  const int32_t before = d.exponent - EXPONENT_BIAS;
  if (d.count == 0 || before <= 0) return true;
  if (before > 5) return false;  // at least 100^5
  int64_t whole = 0;
  for (int32_t i = 0; i < before; ++i) whole = whole * 100 + (i < d.count ? d.digits[i] : 0);
  // The negative side reaches one further, as int32_t does.
  return d.negative ? whole <= 2147483648LL : whole <= 2147483647LL;
}

}  // namespace

void dateSplit(const uint8_t* value, int32_t length, DateParts* parts) {
  const DecNumber zeroDay = decFromInteger(JULIAN_DAY_ZERO);
  DecNumber j = decAdd(value, length, zeroDay.bytes, zeroDay.length, 0);
  // Added before anything is split off, so the truncations below amount to rounding to the nearest
  // microsecond, and a time just short of midnight moves on to the next day as a whole.
  j = decAdd(j.bytes, j.length, HALF_MICROSECOND, 4, 0);
  *parts = DateParts{};
  // Must come before decToInteger, which would wrap silently on a larger day number.
  if (!wholeFitsInt32(j)) {
    // Far outside any calendar year: a year that shows as out of range.
    parts->year = (j.bytes[0] & 0x80) != 0 ? INT32_MAX : INT32_MIN;
    return;
  }
  const int32_t dayNumber = decToInteger(j.bytes, j.length);
  const DecNumber whole = decFromInteger(dayNumber);
  // Each stage removes the whole part and scales the rest. A stored 1.5 gives day 2415020 and a
  // remainder of about 0.5, then 43200000 ms, which is 12 hours.
  j = decAdd(j.bytes, j.length, whole.bytes, whole.length, 1);

  const DecNumber msValue = decMultiply(j.bytes, j.length, MILLISECONDS_PER_DAY, 4);
  const int32_t ms = decToInteger(msValue.bytes, msValue.length);
  const DecNumber msWhole = decFromInteger(ms);
  const DecNumber rest = decAdd(msValue.bytes, msValue.length, msWhole.bytes, msWhole.length, 1);
  const DecNumber usValue = decMultiply(rest.bytes, rest.length, THOUSAND, 4);
  const int32_t us = decToInteger(usValue.bytes, usValue.length);

  julianToCalendar(dayNumber, &parts->month, &parts->day, &parts->year);
  parts->hours = ms / 3600000;
  parts->minutes = ms % 3600000 / 60000;
  parts->seconds = ms % 60000 / 1000;
  parts->microseconds = ms % 1000 * 1000 + us;
}

void julianToCalendar(int32_t julianDay, int32_t* month, int32_t* day, int32_t* year) {
  // Double precision, each conversion to an integer truncating toward zero; 64-bit integers so
  // that no day number overflows the sums.
  const int64_t a = static_cast<int64_t>(julianDay / 36524.25 - 51.12264);
  // a - a / 4 puts back the century leap days the Gregorian calendar leaves out, so the steps
  // below can count plain years of 365.25 days.
  const int64_t big = int64_t{julianDay} + a - a / 4 + 1525;
  const int64_t k = static_cast<int64_t>(static_cast<double>(big) / 365.25 - 0.3343);
  const int64_t g = static_cast<int64_t>(static_cast<double>(k) * 365.25);
  const int64_t m = static_cast<int64_t>(static_cast<double>(big - g) / 30.61);
  const int64_t monthStart = static_cast<int64_t>(static_cast<double>(m) * 30.61);
  *day = static_cast<int32_t>(big - g - monthStart);
  // Months are counted from March as 4, so January and February come out as 14 and 15 and belong
  // to the following calendar year. Day 2415021 gives k 6615, g 2416128 and m 14, which is 1
  // January 1900; the day before gives m 13, 31 December 1899.
  const int64_t monthNumber = m > 13 ? m - 13 : m - 1;
  *month = static_cast<int32_t>(monthNumber);
  *year = static_cast<int32_t>(k - 4716 + (monthNumber < 3 ? 1 : 0));
}

int32_t dateToText(char* out, const uint8_t* value, int32_t length, int32_t type) {
  if (type != DATE_TYPE_DATETIME && type != DATE_TYPE_DATE && type != DATE_TYPE_TIME) return 0;
  DateParts t;
  dateSplit(value, length, &t);
  // Also catches the extreme years dateSplit sets for values too large to convert. The asterisk
  // patterns are as long as the normal text, and a time alone is masked as well.
  const bool outOfRange = t.year < 0 || t.year > 9999;
  char* p = out;
  if (type != DATE_TYPE_TIME) {
    if (outOfRange) {
      std::memcpy(p, "****-**-**", 10);
      p += 10;
    } else {
      p += numToPadded(p, 4, t.year);
      *p++ = '-';
      p += numToPadded(p, 2, t.month);
      *p++ = '-';
      p += numToPadded(p, 2, t.day);
    }
  }
  if (type == DATE_TYPE_DATETIME) *p++ = '-';
  if (type != DATE_TYPE_DATE) {
    if (outOfRange) {
      std::memcpy(p, "**.**.**.******", 15);
      p += 15;
    } else {
      p += numToPadded(p, 2, t.hours);
      *p++ = '.';
      p += numToPadded(p, 2, t.minutes);
      *p++ = '.';
      p += numToPadded(p, 2, t.seconds);
      *p++ = '.';
      p += numToPadded(p, 6, t.microseconds);
    }
  }
  return static_cast<int32_t>(p - out);
}
