// SPDX-License-Identifier: MIT
#include "text/decimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const DecNumber& d) { return Bytes(d.bytes, d.bytes + d.length); }

DecNumber fromInt(int32_t v) { return decFromInteger(v); }

// The default width of 25 leaves room for every 32-bit integer in fixed form; option 1 asks for
// scientific form.
std::string text(const Bytes& value, int32_t width = 25, int32_t option = 0) {
  char out[256];
  std::fill(std::begin(out), std::end(out), '#');
  int32_t n = decToText(out, width, value.data(), static_cast<int32_t>(value.size()), option);
  // The byte just behind the text must still hold the filler. For an empty result out[0] is
  // compared with itself, so that case passes whatever the byte holds.
  EXPECT_EQ(out[n > 0 ? n : 0], n > 0 ? '#' : out[0]) << "wrote past the returned length";
  return std::string(out, static_cast<size_t>(n));
}

std::string text(const DecNumber& d, int32_t width = 25) { return text(bytesOf(d), width); }

std::string dateText(const DecNumber& d, int32_t type) {
  char out[64];
  int32_t n = dateToText(out, d.bytes, d.length, type);
  return std::string(out, static_cast<size_t>(n));
}

// The right operand is plain packed bytes, so a constant such as {192, 50}, one half, can be
// written in place.
DecNumber multiply(const DecNumber& a, const Bytes& b) {
  return decMultiply(a.bytes, a.length, b.data(), static_cast<int32_t>(b.size()));
}

DecNumber add(const DecNumber& a, const DecNumber& b, bool subtract = false) {
  return decAdd(a.bytes, a.length, b.bytes, b.length, subtract ? 1 : 0);
}

// ---- Packing ----------------------------------------------------------------------------------

TEST(DecPack, LayoutPaddingRoundingAndClamping) {
  // Digits are base 100, and the first one is worth digit x 100^(exponent - 65): 15 with exponent
  // 66 is 1500. A positive value starts with 128 + exponent, here 194. A negative one starts with
  // 127 - exponent, stores 100 - digit and ends in 101, so -1 is 62, 99, then one padding byte
  // 100, then 101. In twelve bytes that leaves eleven digits for positive values and ten for
  // negative ones.
  struct Case {
    Bytes digits;
    bool negative;
    int32_t exponent;
    Bytes packed;
  } cases[] = {
      {{1}, false, 65, {193, 1, 0, 0}},
      {{15}, false, 66, {194, 15, 0, 0}},
      {{50}, false, 64, {192, 50, 0, 0}},
      {{1}, true, 65, {62, 99, 100, 101}},
      {{}, false, 70, {128, 0, 0, 0}},
      {{0, 0}, true, 70, {128, 0, 0, 0}},             // no digits: zero, never negative
      {{0, 0, 5}, false, 66, {192, 5, 0, 0}},         // leading zeros lower the exponent
      {{1, 2, 3, 0, 0}, false, 65, {193, 1, 2, 3}},   // trailing zeros are not stored
      {{1, 2, 3, 4}, false, 65, {193, 1, 2, 3, 4, 0, 0, 0}},
      {{1, 2, 3}, true, 65, {62, 99, 98, 97, 100, 100, 100, 101}},
      // 12 digits: the 12th (50) rounds the 11th up; a negative value keeps 10.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 50}, false, 65, {193, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 49}, false, 65, {193, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 60}, true, 65, {62, 99, 98, 97, 96, 95, 94, 93, 92, 91, 89, 101}},
      // A carry out of the first digit leaves the single digit 1 one place higher.
      {{99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99}, false, 65, {194, 1, 0, 0}},
      {{1, 98, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99}, false, 65, {193, 1, 99, 0}},
      {{7}, false, 300, {255, 7, 0, 0}},  // exponent clamped to 127
      {{7}, false, -5, {128, 7, 0, 0}},   // and to 0
      {{7}, true, 200, {0, 93, 100, 101}},
  };
  for (const Case& c : cases) {
    DecNumber packed = decPack(c.digits.data(), static_cast<int32_t>(c.digits.size()), c.negative, c.exponent);
    EXPECT_EQ(bytesOf(packed), c.packed) << "exponent " << c.exponent << " negative " << c.negative;
    // Padding fills up to a multiple of four: -1.0203 needs five bytes (62, 99, 98, 97, 101), so
    // three bytes of 100 go in before the 101.
    EXPECT_EQ(packed.length % 4, 0);
  }
  // A count below zero reads no digits: zero, never a copy of a negative size.
  const uint8_t digit[] = {5};
  EXPECT_EQ(bytesOf(decPack(digit, -1, false, 65)), (Bytes{128, 0, 0, 0}));
  EXPECT_EQ(bytesOf(decPack(digit, -3, true, 65)), (Bytes{128, 0, 0, 0}));
}

TEST(DecUnpack, IgnoresPaddingInBothSigns) {
  // The same -1 with no, one and five padding bytes; a stored 100 stands for digit 0, so it adds
  // nothing to the value.
  const Bytes forms[] = {{62, 99, 101}, {62, 99, 100, 101}, {62, 99, 100, 100, 100, 100, 100, 101}};
  for (const Bytes& b : forms) {
    DecDigits d = decUnpack(b.data(), static_cast<int32_t>(b.size()));
    EXPECT_TRUE(d.negative);
    EXPECT_EQ(d.exponent, 65);
    ASSERT_EQ(d.count, 1);
    EXPECT_EQ(d.digits[0], 1);
  }
  const Bytes positive = {194, 15, 0, 0, 0, 0, 0, 0};
  DecDigits d = decUnpack(positive.data(), 8);
  EXPECT_FALSE(d.negative);
  EXPECT_EQ(d.exponent, 66);
  EXPECT_EQ(d.count, 1);
  EXPECT_EQ(decUnpack(nullptr, 0).count, 0);
}

// The bytes of two values compare like the values, padding and sign included.
TEST(DecPack, BytesCompareLikeValues) {
  // The list must stay in ascending order, because only neighbours are compared. It gathers values
  // around powers of 100, where the exponent byte or the digit count changes. Complemented digits
  // make negatives sort properly: -101 is 61, 99, 99, 101 and -100 is 61, 99, 100, 101, so the
  // third byte decides.
  std::vector<int32_t> values = {INT32_MIN, -1000000000, -10001, -10000, -9999, -101, -100, -99, -2, -1,
                                 0, 1, 2, 99, 100, 101, 9999, 10000, 10001, 1000000000, INT32_MAX};
  for (size_t i = 1; i < values.size(); ++i) {
    Bytes lower = bytesOf(fromInt(values[i - 1]));
    Bytes higher = bytesOf(fromInt(values[i]));
    EXPECT_TRUE(std::lexicographical_compare(lower.begin(), lower.end(), higher.begin(), higher.end()))
        << values[i - 1] << " < " << values[i];
  }
}

// ---- Integers and arithmetic ------------------------------------------------------------------

TEST(DecInteger, RoundTripOverThe32BitEdges) {
  std::vector<int32_t> values = {INT32_MIN, INT32_MIN + 1, -2147483600, -1000000000, -99999999, -100,
                                 -99, -1, 0, 1, 9, 10, 99, 100, 101, 12345678, 2147483599, INT32_MAX - 1,
                                 INT32_MAX};
  // Adds six values spread over the whole range. The counter has 64 bits because the last step
  // goes past INT32_MAX.
  for (int64_t v = INT32_MIN; v <= INT32_MAX; v += 7919 * 104729LL) values.push_back(static_cast<int32_t>(v));
  for (int32_t v : values) {
    DecNumber d = fromInt(v);
    EXPECT_EQ(decToInteger(d.bytes, d.length), v);
    EXPECT_EQ(text(d), std::to_string(v));
  }
  // 2147483648 splits into 21, 47, 48, 36, 48 with exponent 69. Negated, that is 127 - 69 = 58,
  // then 79, 53, 52, 64, 52, one padding byte and the 101.
  EXPECT_EQ(bytesOf(fromInt(INT32_MIN)), (Bytes{58, 79, 53, 52, 64, 52, 100, 101}));
}

TEST(DecInteger, TruncatesTowardZero) {
  // The fraction is dropped, not rounded: -1.5 gives -1 and .99 gives 0. In {196, 1, 0, 0, 0, 7}
  // the 7 sits one place behind the point, so 1000000.07 gives 1000000.
  const struct {
    Bytes value;
    int32_t expected;
  } cases[] = {{{193, 1, 50}, 1},        {{192, 99}, 0},          {{62, 99, 50, 101}, -1},
               {{194, 12, 34, 56}, 1234}, {{128}, 0},             {{196, 1, 0, 0, 0, 7}, 1000000}};
  for (const auto& c : cases)
    EXPECT_EQ(decToInteger(c.value.data(), static_cast<int32_t>(c.value.size())), c.expected);
}

TEST(DecArithmetic, AgreesWithIntegerArithmeticForSmallWholeValues) {
  // The fixed seed repeats the same pairs on each run. With operands up to 30000 the largest
  // product is 900,000,000, so the expected values computed in int32_t cannot overflow.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int32_t> small(-30000, 30000);
  std::vector<std::pair<int32_t, int32_t>> pairs = {{0, 0}, {0, 5}, {5, 0}, {-5, 5}, {5, -5}, {99, 1},
                                                    {-99, -1}, {100, -1}, {1, -100}, {9999, 1}, {30000, 30000}};
  for (int i = 0; i < 4000; ++i) pairs.emplace_back(small(random), small(random));
  for (auto [a, b] : pairs) {
    DecNumber x = fromInt(a), y = fromInt(b);
    // Comparing bytes instead of text also demands the normal form: 99 + 1 must come out as {194,
    // 1, 0, 0}, with the carry moved into the exponent.
    EXPECT_EQ(bytesOf(add(x, y)), bytesOf(fromInt(a + b))) << a << " + " << b;
    EXPECT_EQ(bytesOf(add(x, y, true)), bytesOf(fromInt(a - b))) << a << " - " << b;
    EXPECT_EQ(bytesOf(decMultiply(x.bytes, x.length, y.bytes, y.length)), bytesOf(fromInt(a * b)))
        << a << " * " << b;
  }
}

TEST(DecArithmetic, FractionsAndAlignment) {
  const DecNumber half = decPack(Bytes{50}.data(), 1, false, 64);
  EXPECT_EQ(text(add(fromInt(1), half)), "1.5");
  EXPECT_EQ(text(add(half, fromInt(1), true)), "-.5");
  EXPECT_EQ(text(add(half, half)), "1");
  EXPECT_EQ(text(multiply(half, {192, 50})), ".25");
  EXPECT_EQ(text(multiply(fromInt(-3), {192, 50})), "-1.5");
  // The smaller operand keeps 11 places when added (10^22 + 1 loses the 1) and 12 when
  // subtracted (10^22 - 1 is exact).
  const DecNumber big = decPack(Bytes{1}.data(), 1, false, 76);
  // Exponent 76 makes big 100^11, so the 1 would be the twelfth digit of the sum. The difference
  // below is eleven digits of 99, and adding values of unlike sign comes out just as exact.
  EXPECT_EQ(bytesOf(add(big, fromInt(1))), bytesOf(big));
  EXPECT_EQ(text(add(big, fromInt(1), true)), std::string(22, '9'));
  EXPECT_EQ(text(add(fromInt(-1), big)), std::string(22, '9'));
}

// ---- Number text ------------------------------------------------------------------------------

TEST(DecToText, Examples) {
  // The width counts sign, point and exponent. Fixed form is used while it fits: 1234567890 fills
  // a width of 10 exactly, but at 8 it turns scientific. The scientific texts here stay one short
  // of the width, so width 10 gives the nine characters of 1.234E+00. At width 5 that leaves four
  // places, all taken by the exponent, and the result is empty.
  const struct {
    Bytes value;
    int32_t width;
    int32_t option;
    const char* expected;
  } cases[] = {
      {{193, 1}, 25, 0, "1"},
      {{194, 15}, 25, 0, "1500"},
      {{193, 1, 50}, 25, 0, "1.5"},
      {{192, 50}, 25, 0, ".5"},
      {{62, 99, 101}, 25, 0, "-1"},
      {{128}, 25, 0, "0"},
      {{188, 1}, 25, 0, ".0000000001"},
      {{188, 1}, 10, 0, "1.000E-10"},
      {{193, 1}, 25, 1, "1.000000000000000000E+00"},
      {{128}, 25, 1, "0.000000000000000000E+00"},
      {{62, 99, 50, 101}, 25, 1, "-1.50000000000000000E+00"},
      // Wider than the width: scientific.
      {{197, 12, 34, 56, 78, 90}, 8, 0, "1.2E+09"},
      {{197, 12, 34, 56, 78, 90}, 10, 0, "1234567890"},
      // Rounding in the fixed form, with carries that add an integer digit or remove a zero.
      {{193, 9, 96}, 3, 0, "10"},
      {{192, 96}, 2, 0, "1"},
      {{192, 96}, 3, 0, ".96"},
      {{191, 50}, 3, 0, ".01"},
      {{193, 1, 23, 45}, 4, 0, "1.23"},
      {{193, 1, 23, 55}, 4, 0, "1.24"},
      {{193, 1, 5}, 3, 0, "1.1"},
      {{193, 1, 4}, 3, 0, "1"},  // the fraction rounds to nothing: no point
      {{62, 99, 50, 101}, 2, 0, "-2"},
      // Every fraction digit rounded away: the point goes, the zeros after it and the sign stay.
      {{191, 10}, 3, 0, "00"},
      {{191, 1}, 4, 0, "000"},
      {{63, 99, 101}, 3, 0, "-0"},
      {{191, 40}, 2, 0, "0"},
      // Scientific rounding acts one digit beyond the last one shown.
      {{193, 1, 23, 45, 67, 89}, 10, 1, "1.234E+00"},
      {{193, 1, 99, 99, 60}, 10, 1, "2.000E+00"},
      // Exponents beyond +-99 show as nines.
      {{255, 1}, 25, 0, "9.999999999999999999E+99"},
      {{129, 1}, 25, 0, "9.999999999999999999E-99"},
      {{0, 99, 101}, 12, 0, "-9.9999E+99"},
      // No room for a digit.
      {{197, 12, 34, 56, 78, 90}, 5, 0, ""},
      {{193, 1}, 0, 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(c.value, c.width, c.option), c.expected) << "width " << c.width;
}

TEST(DecToText, NeverWiderThanTheWidth) {
  std::mt19937 random(99);
  std::uniform_int_distribution<int> byte(0, 99), exponent(0, 255), count(0, 11), width(1, 30);
  for (int i = 0; i < 20000; ++i) {
    Bytes digits(static_cast<size_t>(count(random)));
    for (auto& d : digits) d = static_cast<uint8_t>(byte(random));
    int e = exponent(random);
    // One number from 0 to 255 supplies both sign and exponent: 193 means negative with exponent
    // 65. Widths start at 1, so results with no room for a digit are covered too.
    DecNumber v = decPack(digits.data(), static_cast<int32_t>(digits.size()), e >= 128, e & 127);
    int32_t w = width(random);
    std::string t = text(bytesOf(v), w, i % 7 == 0);
    EXPECT_LE(static_cast<int32_t>(t.size()), w) << t;
  }
}

// Integers and short decimals in the fixed form agree with their plain decimal text.
TEST(DecToText, AgreesWithPlainDecimalText) {
  // scales[places] is 10 to the power -places in one base-100 digit: .1 is 10 hundredths, {192,
  // 10}, and .01 is {192, 1}. The order must match the index.
  const Bytes scales[] = {{193, 1}, {192, 10}, {192, 1}, {191, 10}, {191, 1}, {190, 10}, {190, 1}};
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> any(-999999999, 999999999);
  std::vector<int32_t> values = {0, 1, -1, 5, 9, 10, 99, 100, 101, 120, 1005, -1005, 999999999};
  // The shift varies the length of the numbers; without it nearly all would have eight or nine
  // digits.
  for (int i = 0; i < 3000; ++i) values.push_back(any(random) >> (i % 28));
  for (int32_t v : values) {
    for (int places = 0; places < 7; ++places) {
      DecNumber scaled = multiply(fromInt(v), scales[places]);
      // The plain text: digits with the point "places" from the right, trailing zeros of the
      // fraction and the zero before the point removed.
      std::string magnitude = std::to_string(v < 0 ? -int64_t{v} : int64_t{v});
      // Leaves at least one digit before the point: 5 with three places becomes "0005", which
      // splits into "0" and "005" and ends as ".005".
      if (static_cast<int>(magnitude.size()) <= places) magnitude.insert(0, places + 1 - magnitude.size(), '0');
      std::string whole = magnitude.substr(0, magnitude.size() - places);
      std::string fraction = magnitude.substr(magnitude.size() - places);
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      if (whole == "0" && !fraction.empty()) whole.clear();
      std::string expected = (v < 0 ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction);
      if (v == 0) expected = "0";
      EXPECT_EQ(text(scaled), expected) << v << " / 10^" << places;
    }
  }
}

// ---- Dates ------------------------------------------------------------------------------------

TEST(DateToText, Examples) {
  // A date is a count of days from 30 December 1899, with the time as a fraction of a day. So 1.5
  // is noon on the 31st, and .75 is 18:00.
  const DecNumber zero = fromInt(0);
  const DecNumber dayAndHalf = decPack(Bytes{1, 50}.data(), 2, false, 65);
  const DecNumber threeQuarters = decPack(Bytes{75}.data(), 1, false, 64);
  EXPECT_EQ(dateText(zero, DATE_TYPE_DATETIME), "1899-12-30-00.00.00.000000");
  EXPECT_EQ(dateText(dayAndHalf, DATE_TYPE_DATE), "1899-12-31");
  EXPECT_EQ(dateText(dayAndHalf, DATE_TYPE_DATETIME), "1899-12-31-12.00.00.000000");
  EXPECT_EQ(dateText(threeQuarters, DATE_TYPE_TIME), "18.00.00.000000");
  EXPECT_EQ(dateText(zero, 4), "");
  EXPECT_EQ(dateText(zero, 0), "");
  // -1 day: 29 December 1899, a negative value with a time of day.
  EXPECT_EQ(dateText(add(fromInt(-1), threeQuarters), DATE_TYPE_DATETIME), "1899-12-29-18.00.00.000000");
  // One second, truncated to 11 digits, still reads as one second: rounding to the microsecond.
  const Bytes second = {11, 57, 40, 74, 7, 40, 74, 7, 40, 74, 7};
  // Exponent 62 places the first digit at 100^-3, giving 0.0000115740..., a little under 1/86400
  // of a day. Cutting off instead of rounding would show 00.00.00.999999.
  EXPECT_EQ(dateText(decPack(second.data(), 11, false, 62), DATE_TYPE_TIME), "00.00.01.000000");
}

TEST(DateToText, YearsOutsideTheRangeShowAsStars) {
  const char* stars = "****-**-**-**.**.**.******";
  // 3,000,000 days after 1899 is past 9999; -700,000 days before is before year 0.
  EXPECT_EQ(dateText(fromInt(3000000), DATE_TYPE_DATETIME), stars);
  EXPECT_EQ(dateText(fromInt(-700000), DATE_TYPE_DATETIME), stars);
  EXPECT_EQ(dateText(fromInt(-700000), DATE_TYPE_DATE), "****-**-**");
  EXPECT_EQ(dateText(fromInt(-700000), DATE_TYPE_TIME), "**.**.**.******");
  // Day numbers beyond 32 bits do not wrap into an ordinary date.
  EXPECT_EQ(dateText(decPack(Bytes{1}.data(), 1, false, 70), DATE_TYPE_DATETIME), stars);   // 100^5 days
  // These digits are 4,294,967,300, which is 2^32 + 4. Cut to 32 bits it would be day 4 and read
  // as 3 January 1900.
  EXPECT_EQ(dateText(decPack(Bytes{42, 94, 96, 73}.data(), 4, false, 69), DATE_TYPE_DATETIME), stars);
  EXPECT_EQ(dateText(decPack(Bytes{1}.data(), 1, true, 127), DATE_TYPE_DATE), "****-**-**");
}

TEST(JulianToCalendar, KnownDays) {
  const struct {
    int32_t julian, month, day, year;
  } cases[] = {{2415019, 12, 30, 1899}, {2451545, 1, 1, 2000}, {2451604, 2, 29, 2000},
               {2305448, 1, 1, 1600}, {5373484, 12, 31, 9999}};
  for (const auto& c : cases) {
    int32_t month = 0, day = 0, year = 0;
    julianToCalendar(c.julian, &month, &day, &year);
    // Month, day and year are joined into one number, so a mismatch prints as a readable date such
    // as 18991230.
    EXPECT_EQ(year * 10000 + month * 100 + day, c.year * 10000 + c.month * 100 + c.day) << c.julian;
  }
}

// Every day from 1600-01-01 to 9999-12-31 against the civil calendar, in eight spans of 1050
// years so that each test stays short.
class DateCalendar : public testing::TestWithParam<int> {};

TEST_P(DateCalendar, AgreesWithTheCivilCalendar) {
  using namespace std::chrono;
  const sys_days epoch = year{1899} / December / 30;
  // Parameter 0 covers 1600 to 2649 and parameter 7 covers 8950 to 9999; end is exclusive, so the
  // spans neither overlap nor leave gaps.
  const int firstYear = 1600 + GetParam() * 1050;
  const sys_days first = year{firstYear} / January / 1;
  const sys_days end = year{firstYear + 1050} / January / 1;
  int mismatches = 0;
  // Five mismatches end a span, which keeps a general error from printing hundreds of thousands of
  // failures.
  for (sys_days d = first; d < end && mismatches < 5; d += days{1}) {
    const year_month_day ymd{d};
    char expected[16];
    std::snprintf(expected, sizeof expected, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    const DecNumber v = fromInt(static_cast<int32_t>((d - epoch).count()));
    char out[16];
    const int32_t n = dateToText(out, v.bytes, v.length, DATE_TYPE_DATE);
    // The length is tested first, because out starts uninitialised and its ten bytes mean
    // something only when ten were written.
    if (n != 10 || std::string(out, 10) != expected) {
      ++mismatches;
      ADD_FAILURE() << expected << " gave " << std::string(out, static_cast<size_t>(n));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Spans, DateCalendar, testing::Range(0, 8));

// Times of day that are exact multiples of 864 microseconds (k x 10^-8 day), with dates.
TEST(DateToText, TimesOfDayAgreeWithExactArithmetic) {
  using namespace std::chrono;
  const sys_days epoch = year{1899} / December / 30;
  std::mt19937 random(2024);
  // The day range runs from about 1601 to 9839, inside the years that have a text, so no result
  // turns into stars.
  std::uniform_int_distribution<int32_t> dayOf(-109000, 2900000), tickOf(0, 99999999);
  const Bytes tick = {189, 1};  // 10^-8 day = 864 microseconds
  for (int i = 0; i < 20000; ++i) {
    const int32_t day = i == 0 ? 0 : dayOf(random);
    // The second round pins the last tick of a day: 99999999 x 864 is 86,399,999,136 microseconds,
    // or 23.59.59.999136. That is beyond 32 bits, hence the int64_t below.
    const int32_t k = i == 1 ? 99999999 : tickOf(random);
    const int64_t us = int64_t{k} * 864;
    // The time is added forward even on negative days: day -1 with .75 gives -.25, which still
    // reads as 18:00 on 29 December.
    const DecNumber v = add(fromInt(day), multiply(fromInt(k), tick));
    const year_month_day ymd{epoch + days{day}};
    char expected[40];
    std::snprintf(expected, sizeof expected, "%04d-%02u-%02u-%02d.%02d.%02d.%06d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(us / 3600000000), static_cast<int>(us / 60000000 % 60),
                  static_cast<int>(us / 1000000 % 60), static_cast<int>(us % 1000000));
    ASSERT_EQ(dateText(v, DATE_TYPE_DATETIME), expected) << "day " << day << " tick " << k;
  }
}

}  // namespace
