// SPDX-License-Identifier: MIT
// Byte text: printable bytes and escapes, and the limit.
#include "text/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TxtEscape, PrintableBytesAndEscapes) {
  char out[64] = {};
  const char bytes[] = "a\tb\xC8 ~\x7F\x00z";
  int32_t n = txtEscape(out, out + 60, bytes, bytes + sizeof bytes - 1);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "a<9>b<200> ~<127><0>z");
  EXPECT_EQ(txtEscape(out, out + 60, nullptr, bytes + 3), 0);
  // Stops at the limit; an escape begun before it is written whole.
  const char letters[] = "abcdef";
  EXPECT_EQ(txtEscape(out, out + 3, letters, letters + 6), 3);
  const char high[] = "\xFF\xFF";
  n = txtEscape(out, out + 1, high, high + 2);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "<255>");
}

}  // namespace
