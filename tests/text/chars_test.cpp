// SPDX-License-Identifier: MIT
// Character tables and the counted string routines.
#include "text/chars.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks the class and case tables against rules spelled out for all 256 byte values, then the
// string routines against small fixed examples. The tests share no state and need no order.
// Searches that find nothing report the length they looked through, not a negative number.
TEST(CharTables, ClassesAndCaseMappingsOfEveryByte) {
  for (int c = 0; c < 256; ++c) {
    uint8_t expected = 0;
    if (c == 9 || c == 10 || c == 13 || c == 32) expected = CHR_WHITE;
    if (c >= '0' && c <= '9') expected = CHR_DIGIT;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) expected = CHR_LETTER;
    EXPECT_EQ(chrClass[c], expected) << c;
    EXPECT_EQ(chrLower[c], (c >= 'A' && c <= 'Z') ? c + 32 : c) << c;
    EXPECT_EQ(chrUpper[c], (c >= 'a' && c <= 'z') ? c - 32 : c) << c;
  }
}

TEST(StringRoutines, EqualNoCase) {
  struct Case {
    const char* a;
    const char* b;
    int n, result;
  } cases[] = {
      {"Comdll", "COMDLL", 6, 1}, {"abc", "abd", 3, 0}, {"abc", "abd", 2, 1}, {"x", "y", 0, 1},
      {"\xc8", "\xe8", 1, 0},  // no folding above 127
      {"a\0b", "A\0c", 3, 0},  // counted: the terminator does not stop it
      {"[]", "{}", 2, 0},
  };
  // Only the first n bytes count: "abc" and "abd" are equal for n = 2 but not for 3, and n = 0
  // makes any pair here equal.
  for (const Case& c : cases) EXPECT_EQ(strEqualNoCase(c.a, c.b, c.n), c.result) << c.a << "/" << c.b;
}

TEST(StringRoutines, IndexOfByteStaysInsideTheCount) {
  // The 'c' lies at index 2, just outside the count of 2, so this 2 means not found; with a count
  // of 3 the same 2 is a real hit.
  EXPECT_EQ(strIndexOfByte("abc", 2, 'c'), 2);
  EXPECT_EQ(strIndexOfByte("abc", 3, 'c'), 2);
  EXPECT_EQ(strIndexOfByte("a=b=c", 5, '='), 1);
  EXPECT_EQ(strIndexOfByte("a\0=", 3, '='), 2);
  EXPECT_EQ(strIndexOfByte("", 0, 'x'), 0);
}

TEST(StringRoutines, CopyUpperWritesExactlyTheCount) {
  char out[8];
  std::memset(out, '#', sizeof out);
  // The eighth byte must stay '#', which shows that no terminator is added.
  EXPECT_EQ(strCopyUpper(out, "tcp.n\xe9t", 7), 7);
  EXPECT_EQ(std::string(out, 8), "TCP.N\xe9T#");
}

TEST(StringRoutines, BlankSkippingAndTrimming) {
  EXPECT_EQ(strSpanBlanks("\t\r x", 4), 3);
  EXPECT_EQ(strSpanBlanks("\f x", 3), 0) << "form feed is no white space";
  EXPECT_EQ(strSpanBlanks("   ", 2), 2);
  const char* text = " \t\rx";
  EXPECT_EQ(strSkipBlanks(text), text + 2) << "stops at a carriage return";
  EXPECT_EQ(strTrimmedLength("ab \t"), 2);
  EXPECT_EQ(strTrimmedLength(" \r\n\t"), 0);
  EXPECT_EQ(strTrimmedLength(""), 0);
  EXPECT_EQ(strTrimmedLength(" a\x0b"), 3) << "vertical tab is kept";
}

TEST(StringRoutines, IndexOrEndAndFind) {
  EXPECT_EQ(strIndexOrEnd("C:\\a;D:\\b", ';'), 4);
  EXPECT_EQ(strIndexOrEnd("abc", ';'), 3);
  struct Case {
    const char* t;
    const char* s;
    int result;
  } cases[] = {{"abc", "cd", 3}, {"abc", "bc", 1}, {"aab", "ab", 1}, {"abc", "", 0},
               {"", "a", 0},      {"CHECK Failure x", "CHECK Failure", 0}, {"xxCHECK", "CHECK", 2}};
  // "cd" is absent from "abc", hence 3, the text's length. In "aab" the search for "ab" must start
  // again at index 1 after a partial match.
  for (const Case& c : cases) EXPECT_EQ(strFind(c.t, c.s), c.result) << c.t << "/" << c.s;
}

}  // namespace
