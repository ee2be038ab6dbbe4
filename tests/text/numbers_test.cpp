// SPDX-License-Identifier: MIT
// Number text: integers, zero-filled fields and the scientific text of doubles.
#include "text/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// ---- Number text ------------------------------------------------------------------------------

TEST(NumToText, DecimalAndHexadecimal) {
  // Base 16 shows the 32 bits as unsigned, so -1 becomes FFFFFFFF; only base 10 writes a minus
  // sign. INT32_MIN has no positive counterpart in 32 bits, which makes it the case to keep when
  // the conversion changes.
  const struct {
    int32_t value, base;
    const char* expected;
  } cases[] = {{0, 10, "0"},           {7, 10, "7"},           {-1, 10, "-1"},
               {INT32_MIN, 10, "-2147483648"}, {INT32_MAX, 10, "2147483647"}, {0, 16, "0"},
               {10, 16, "A"},          {255, 16, "FF"},        {-1, 16, "FFFFFFFF"},
               {INT32_MIN, 16, "80000000"}, {0x1234ABCD, 16, "1234ABCD"}};
  for (const auto& c : cases) {
    char out[16];
    int32_t n = numToText(c.value, out, c.base);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.expected) << c.value << " base " << c.base;
  }
  char out[16];
  EXPECT_EQ(std::string(out, static_cast<size_t>(numToDecimal(out, -42))), "-42");
  EXPECT_EQ(std::string(out, static_cast<size_t>(numToDecimal(out, INT32_MIN))), "-2147483648");
}

TEST(NumToPadded, ZeroFilledToTheWidthAndNeverWider) {
  // A value that does not fit becomes stars over the whole width, as 12345 does in 4. A minus sign
  // takes up a place, so -1 just fits in 2.
  const struct {
    int32_t width, value;
    const char* expected;
  } cases[] = {{5, 42, "00042"}, {5, 0, "00000"}, {5, 99999, "99999"}, {2, 7, "07"},
               {6, 123456, "123456"}, {1, 0, "0"}, {4, 12345, "****"}, {2, -1, "-1"}, {0, 5, ""}};
  for (const auto& c : cases) {
    char out[16];
    std::memset(out, '#', sizeof out);
    int32_t n = numToPadded(out, c.width, c.value);
    EXPECT_EQ(n, c.width < 0 ? 0 : c.width);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.expected);
    EXPECT_EQ(out[n], '#') << "wrote past the width for " << c.value;
  }
}

// ---- fltToText --------------------------------------------------------------------------------

std::string flt(double value, int32_t width = 16) {
  char out[64];
  std::memset(out, '#', sizeof out);
  int32_t n = fltToText(out, width, value);
  // A negative length means the value has no text at this width. It has to be caught before out[n]
  // and the cast to size_t, both of which need a length of zero or more.
  if (n < 0) return "FAILED";
  EXPECT_EQ(out[n], '#');
  return std::string(out, static_cast<size_t>(n));
}

TEST(FltToText, Examples) {
  // At width 16 the point and the four exponent characters leave eleven digits, or ten after a
  // minus sign. Twelve nines therefore round up and carry into 1.0000000000E+12. Zero prints
  // without a sign even when it is -0.0.
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {0.0, "0.0000000000E+00"},
      {-0.0, "0.0000000000E+00"},
      {250.0, "2.5000000000E+02"},
      {-2.5, "-2.500000000E+00"},
      {2.0 / 3.0, "6.6666666667E-01"},
      {9.99999999999, "1.0000000000E+01"},
      {0.1, "1.0000000000E-01"},
      {1.0, "1.0000000000E+00"},
      {123456789.0, "1.2345678900E+08"},
      {999999999999.0, "1.0000000000E+12"},
      {1e22, "1.0000000000E+22"},
      {7e10, "7.0000000000E+10"},
      {-1234.5, "-1.234500000E+03"},
      {1e99, "1.0000000000E+99"},
      {1e-99, "1.0000000000E-99"},
      {1e100, "FAILED"},
      {9.99999999999e99, "FAILED"},  // rounds to an exponent of 100
      {1e-100, "FAILED"},
      {std::numeric_limits<double>::max(), "FAILED"},
      {std::numeric_limits<double>::infinity(), "FAILED"},
      {-std::numeric_limits<double>::infinity(), "FAILED"},
      {std::numeric_limits<double>::quiet_NaN(), "FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(flt(c.value), c.expected) << c.value;
  EXPECT_EQ(flt(2.5, 8), "2.50E+00");
  // Point and exponent already take five places; the minus sign below makes it six.
  EXPECT_EQ(flt(2.5, 5), "FAILED");   // no room for a digit
  EXPECT_EQ(flt(-2.5, 6), "FAILED");
}

// Parsed back, the text is within half a unit of its last digit (plus the half unit in the last
// place of the parse itself), at every width: a carry into a middle digit or a digit past the
// sixteenth that drifted would show here.
TEST(FltToText, ReadsBackWithinHalfALastDigitAtEveryWidth) {
  std::mt19937_64 random(31);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  // Staying within 95 keeps the exponent at two digits even after a carry, so none of these values
  // may fail.
  std::uniform_int_distribution<int> exponent(-95, 95);
  std::uniform_int_distribution<uint64_t> wholeNumber(1, uint64_t{1} << 53);
  for (int i = 0; i < 40000; ++i) {
    double v = i % 4 == 3 ? static_cast<double>(wholeNumber(random)) : mantissa(random) * std::pow(10.0, exponent(random));
    if (i % 2) v = -v;
    // Runs through the widths 8 to 30.
    const int32_t width = 8 + i % 23;
    std::string t = flt(v, width);
    ASSERT_EQ(t.size(), static_cast<size_t>(width)) << v;
    ASSERT_EQ(t[t.size() - 4], 'E') << t;
    const int shownExponent = std::atoi(t.c_str() + t.size() - 3);
    // For example, width 16 and a positive value give 11 digits; with a shown exponent of 2 the
    // last digit is then worth 10^(2 - 10).
    const int digits = width - (v < 0 ? 1 : 0) - 5;
    const double unit = std::pow(10.0, shownExponent - (digits - 1));
    const double back = std::strtod(t.c_str(), nullptr);
    const double ulp = std::nextafter(std::fabs(v), INFINITY) - std::fabs(v);
    // The factor 1 + 1e-12 allows for the rounding of unit itself, which comes from pow.
    ASSERT_LE(std::fabs(back - v), 0.5 * unit * (1 + 1e-12) + 0.5 * ulp) << t << " for " << v << " at width " << width;
  }
}

TEST(FltToText, WideTextsKeepEveryDigit) {
  EXPECT_EQ(flt(-1.244849578330546e+50, 24), "-1.24484957833054597E+50");
  EXPECT_EQ(flt(7891412389287151.0, 24), "7.891412389287151000E+15");
  // Width 30 shows 25 digits, more than are needed to identify a double, so the exact value of the
  // double nearest to 0.1 becomes visible.
  EXPECT_EQ(flt(0.1, 30), "1.000000000000000055511151E-01");
  // Width 6 leaves one digit, and the point stays although nothing follows it.
  EXPECT_EQ(flt(9.5, 6), "9.E+00");   // exactly half: the digits stay
  EXPECT_EQ(flt(9.75, 6), "1.E+01");  // a carry out of the first digit
}

}  // namespace
