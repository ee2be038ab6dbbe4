// SPDX-License-Identifier: MIT
// Keyword lines and parameter values, with the reports of syntax errors captured from the
// message box.
#include "config/keywords.h"

#include <cstring>

#include "config_fixture.h"

namespace {

// Each test starts with a zeroed captured box and no open reader, both set by ConfigTest, so a
// report count of 0 means that this test has raised no report so far.
class KeywordTest : public ConfigTest {
 protected:
  // Opens a section holding the given lines.
  void openLines(const std::string& lines) {
    ASSERT_STATUS(0, cfgOpen(file("[ABC.DLL]\n" + lines).c_str(), "ABC.DLL", 0));
  }
  // The last line of the captured report (the message), without its line end.
  static std::string reported() {
    const std::string& text = capturedBox().text;
    if (capturedBox().count == 0) return "<no report>";
    size_t end = text.size() - 1;
    // A report is a run of pieces that each start with the 10-character mark, and the last piece
    // is the message. For "\nVADEVEV: \nVADEVEV: invalid keyword\n" the size is 36, so end is 35,
    // the last mark is at 10, and 15 characters from 20 on are returned.
    size_t start = text.rfind("\nVADEVEV: ", end - 1);
    return text.substr(start + 10, end - start - 10);
  }
};

// The code is compared only when the status is 0, so the 0 in failing rows is a filler.
struct KeywordCase {
  const char* line;
  uint16_t status;
  uint16_t code;
  const char* report;  // null when none
};
// GoogleTest finds this by argument type and uses it to show a failing row. Going through
// std::string prints the line quoted, with a tab visible as \t.
void PrintTo(const KeywordCase& c, std::ostream* out) { *out << testing::PrintToString(std::string(c.line)); }

class Keywords : public KeywordTest, public testing::WithParamInterface<KeywordCase> {};

TEST_P(Keywords, CodeOrSyntaxError) {
  const KeywordCase& c = GetParam();
  openLines(std::string(c.line) + "\n");
  // No row expects 9999, so a successful call that leaves the code unset fails the comparison
  // below.
  uint16_t code = 9999;
  EXPECT_STATUS(c.status, cfgNextKeyword(&code));
  if (c.status == 0) {
    EXPECT_EQ(c.code, code);
  }
  EXPECT_EQ(c.report != nullptr ? c.report : "<no report>", reported());
  // The entry line stays available whole after a syntax error too, with its case, blanks and tabs
  // as written.
  EXPECT_EQ(c.line, std::string(state()->entryLine));
  EXPECT_EQ(static_cast<int>(std::strlen(c.line)), state()->entryLength);
}

// Case does not matter and blanks may stand before the equal sign, but a tab there or a leading
// blank spoils the keyword. The first equal sign ends the keyword, so "COMDLL=a=b" is accepted.
// The last row shows that a remark needs its equal sign as well: it is reported, not passed over.
INSTANTIATE_TEST_SUITE_P(
    Keywords, Keywords,
    testing::Values(KeywordCase{"comdll   =   abc.dll", 0, 64, nullptr},
                    KeywordCase{"Debug=1", 0, 63, nullptr},
                    KeywordCase{"DMACHECK=1", 0, 122, nullptr},
                    KeywordCase{"SETZEROLENGTHSTRINGSTONULL=x", 0, 179, nullptr},
                    KeywordCase{"COMDLL=a=b", 0, 64, nullptr},
                    KeywordCase{"COMDLL\t=abc", CFG_BAD_KEYWORD, 0, "invalid keyword"},
                    KeywordCase{" COMDLL=abc", CFG_BAD_KEYWORD, 0, "invalid keyword"},
                    KeywordCase{"COM DLL=abc", CFG_BAD_KEYWORD, 0, "invalid keyword"},
                    KeywordCase{"COMDL=abc", CFG_BAD_KEYWORD, 0, "invalid keyword"},
                    KeywordCase{"SESSIONLIMIT=4", CFG_BAD_KEYWORD, 0, "invalid keyword"},
                    KeywordCase{"=abc", CFG_BAD_KEYWORD, 0, "invalid keyword"},
                    KeywordCase{"DEBUG", CFG_MISSING_EQUAL, 0, "missing equal sign"},
                    KeywordCase{"REMARK no equal sign", CFG_MISSING_EQUAL, 0, "missing equal sign"}));

TEST_F(KeywordTest, RemarksArePassedOver) {
  openLines("REMARK=anything\nremark = more\n; comment\n\nDEBUG=ON\nREMARK=\n");
  uint16_t code = 0;
  // One call crosses two remarks, a comment and an empty line before it stops at DEBUG.
  ASSERT_STATUS(0, cfgNextKeyword(&code));
  EXPECT_EQ(63, code);
  EXPECT_STREQ("DEBUG=ON", state()->entryLine);
  EXPECT_STATUS(CFG_END_OF_SECTION, cfgNextKeyword(&code));
  // Reaching the end of the section empties the entry, so the length of DEBUG=ON does not linger.
  EXPECT_EQ(0, state()->entryLength);
  EXPECT_EQ(0, capturedBox().count);
}

TEST_F(KeywordTest, ReaderStatusesPassWithoutReport) {
  uint16_t code = 0;
  EXPECT_STATUS(CFG_END_OF_SECTION, cfgNextKeyword(&code));  // no reader open
  // "COMDLL=" is 7 characters, so the lines are 7 + 271 = 278 and 7 + 272 = 279 long: the longest
  // accepted entry and the first one refused.
  openLines("COMDLL=" + std::string(271, 'x') + "\nCOMDLL=" + std::string(272, 'x') + "\n");
  ASSERT_STATUS(0, cfgNextKeyword(&code));
  EXPECT_EQ(278, state()->entryLength);
  EXPECT_STATUS(CFG_LINE_TOO_LONG, cfgNextKeyword(&code));  // 279 characters
  EXPECT_EQ(0, capturedBox().count);
}

// For a failing row, expected is the value the destination was filled with beforehand, which
// proves that a failed call writes nothing.
struct ParameterCase {
  const char* value;  // what follows "COMDLL="
  uint16_t type;
  uint16_t status;
  std::string expected;  // text, or the number / boolean in decimal
};
void PrintTo(const ParameterCase& c, std::ostream* out) { *out << testing::PrintToString(std::string(c.value)); }

class Parameters : public KeywordTest, public testing::WithParamInterface<ParameterCase> {};

TEST_P(Parameters, ParsesTheValue) {
  const ParameterCase& c = GetParam();
  openLines(std::string("COMDLL=") + c.value + "\n");
  uint16_t code = 0;
  ASSERT_STATUS(0, cfgNextKeyword(&code));
  char text[300];
  std::memset(text, '#', sizeof text);
  int32_t number = -99;
  uint8_t flag = 99;
  // The type selects the variable that receives the value; the other two keep their fill.
  void* destination = c.type == CFG_PARAM_INTEGER ? static_cast<void*>(&number)
                      : c.type == CFG_PARAM_BOOLEAN ? static_cast<void*>(&flag)
                                                    : static_cast<void*>(text);
  EXPECT_STATUS(c.status, cfgGetParameter(c.type, destination, sizeof text));
  // The text may have no terminator when the call wrote nothing, so strnlen bounds the scan; an
  // untouched buffer then compares equal to noText.
  std::string got = c.type == CFG_PARAM_INTEGER   ? std::to_string(number)
                    : c.type == CFG_PARAM_BOOLEAN ? std::to_string(flag)
                                                  : std::string(text, strnlen(text, sizeof text));
  EXPECT_EQ(c.expected, got);
  // The message follows from the status alone, so the rows need not carry it.
  static const char* const reports[] = {"missing parameter value", "invalid integer parameter",
                                        "invalid boolean parameter"};
  const char* report = c.status == CFG_MISSING_VALUE ? reports[0]
                       : c.status == CFG_BAD_INTEGER ? reports[1]
                       : c.status == CFG_BAD_BOOLEAN ? reports[2]
                                                     : "<no report>";
  EXPECT_EQ(report, reported());
}

// The length must equal the size of the text buffer in ParsesTheValue, or the rows that expect an
// untouched buffer fail.
std::string noText(300, '#');

// A word ends at a blank but not at a tab, and quotes are ordinary characters. The rest form drops
// leading blanks and keeps trailing ones. Type 5 returns status 0 and leaves the destination
// alone.
INSTANTIATE_TEST_SUITE_P(
    Words, Parameters,
    testing::Values(ParameterCase{"abc def", CFG_PARAM_WORD, 0, "abc"},
                    ParameterCase{"abc def  ", CFG_PARAM_REST, 0, "abc def  "},
                    ParameterCase{"  Mixed\tCase", CFG_PARAM_WORD, 0, "Mixed\tCase"},
                    ParameterCase{"\"quoted text\"", CFG_PARAM_WORD, 0, "\"quoted"},
                    ParameterCase{"", CFG_PARAM_WORD, CFG_MISSING_VALUE, noText},
                    ParameterCase{"   ", CFG_PARAM_REST, CFG_MISSING_VALUE, noText},
                    ParameterCase{"x", 5, 0, noText}));

// The accepted range is symmetric: -2147483648 is refused although an int32_t could hold it. A
// blank may end the number, as in "007 rest", while a letter directly after the digits makes it
// invalid.
INSTANTIATE_TEST_SUITE_P(
    Integers, Parameters,
    testing::Values(ParameterCase{"12", CFG_PARAM_INTEGER, 0, "12"},
                    ParameterCase{"-12", CFG_PARAM_INTEGER, 0, "-12"},
                    ParameterCase{"+7", CFG_PARAM_INTEGER, 0, "7"},
                    ParameterCase{"007 rest", CFG_PARAM_INTEGER, 0, "7"},
                    ParameterCase{"2147483647", CFG_PARAM_INTEGER, 0, "2147483647"},
                    ParameterCase{"-2147483647", CFG_PARAM_INTEGER, 0, "-2147483647"},
                    ParameterCase{"-2147483648", CFG_PARAM_INTEGER, CFG_BAD_INTEGER, "-99"},
                    ParameterCase{"2147483648", CFG_PARAM_INTEGER, CFG_BAD_INTEGER, "-99"},
                    ParameterCase{"99999999999", CFG_PARAM_INTEGER, CFG_BAD_INTEGER, "-99"},
                    ParameterCase{"12a", CFG_PARAM_INTEGER, CFG_BAD_INTEGER, "-99"},
                    ParameterCase{"-", CFG_PARAM_INTEGER, CFG_BAD_INTEGER, "-99"},
                    ParameterCase{"", CFG_PARAM_INTEGER, CFG_MISSING_VALUE, "-99"}));

// A single first letter is enough, but a longer part of a word is not: "t" is true and "YE" is an
// error. The letter "o" alone reads as true, although OFF starts with it too.
INSTANTIATE_TEST_SUITE_P(
    Booleans, Parameters,
    testing::Values(ParameterCase{"yes", CFG_PARAM_BOOLEAN, 0, "1"}, ParameterCase{"On", CFG_PARAM_BOOLEAN, 0, "1"},
                    ParameterCase{"TRUE", CFG_PARAM_BOOLEAN, 0, "1"}, ParameterCase{"1", CFG_PARAM_BOOLEAN, 0, "1"},
                    ParameterCase{"t", CFG_PARAM_BOOLEAN, 0, "1"}, ParameterCase{"o", CFG_PARAM_BOOLEAN, 0, "1"},
                    ParameterCase{"Y", CFG_PARAM_BOOLEAN, 0, "1"}, ParameterCase{"no", CFG_PARAM_BOOLEAN, 0, "0"},
                    ParameterCase{"OFF", CFG_PARAM_BOOLEAN, 0, "0"}, ParameterCase{"False", CFG_PARAM_BOOLEAN, 0, "0"},
                    ParameterCase{"0", CFG_PARAM_BOOLEAN, 0, "0"}, ParameterCase{"n", CFG_PARAM_BOOLEAN, 0, "0"},
                    ParameterCase{"F", CFG_PARAM_BOOLEAN, 0, "0"},
                    ParameterCase{"YE", CFG_PARAM_BOOLEAN, CFG_BAD_BOOLEAN, "99"},
                    ParameterCase{"2", CFG_PARAM_BOOLEAN, CFG_BAD_BOOLEAN, "99"},
                    ParameterCase{"yess", CFG_PARAM_BOOLEAN, CFG_BAD_BOOLEAN, "99"}));

TEST_F(KeywordTest, ShortDestinationIsCutNeverOverrun) {
  openLines("COMDLL=abcdef ghi\n");
  uint16_t code = 0;
  ASSERT_STATUS(0, cfgNextKeyword(&code));
  char text[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  // The size counts the terminator, so 4 leaves room for "abc", and text[4] must keep its mark.
  // Cutting the value is not an error: the status stays 0.
  EXPECT_STATUS(0, cfgGetParameter(CFG_PARAM_REST, text, 4));
  EXPECT_STREQ("abc", text);
  EXPECT_EQ('#', text[4]);
  EXPECT_STATUS(0, cfgGetParameter(CFG_PARAM_WORD, text, 1));
  EXPECT_STREQ("", text);
  // The call with size 1 put its terminator here, so the mark is set again to show that size 0
  // writes nothing at all.
  text[0] = '#';
  EXPECT_STATUS(0, cfgGetParameter(CFG_PARAM_WORD, text, 0));
  EXPECT_EQ('#', text[0]);
}

TEST_F(KeywordTest, FailedValueLeavesTheReaderInPlace) {
  openLines("SESSIONS=x\nSESSIONS=5\n");
  uint16_t code = 0;
  int32_t number = 0;
  ASSERT_STATUS(0, cfgNextKeyword(&code));
  EXPECT_STATUS(CFG_BAD_INTEGER, cfgGetParameter(CFG_PARAM_INTEGER, &number, sizeof number));
  // The value may be asked for again, with another type.
  char text[16];
  EXPECT_STATUS(0, cfgGetParameter(CFG_PARAM_WORD, text, sizeof text));
  EXPECT_STREQ("x", text);
  // Only cfgNextKeyword moves on. It reaches the second SESSIONS line, so a keyword may occur more
  // than once in a section.
  ASSERT_STATUS(0, cfgNextKeyword(&code));
  EXPECT_EQ(68, code);
  EXPECT_STATUS(0, cfgGetParameter(CFG_PARAM_INTEGER, &number, sizeof number));
  EXPECT_EQ(5, number);
}

TEST_F(KeywordTest, ParseFieldsDirectly) {
  struct {
    const char* text;
    int consumed;
    int32_t value;
  } integers[] = {{" \t12", 4, 12}, {"12a", 2, 12}, {"+", 0, 0}, {"", 0, 0}, {"-0", 2, 0}};
  for (const auto& c : integers) {
    SCOPED_TRACE(c.text);
    int32_t value = 0;
    EXPECT_EQ(c.consumed, cfgParseInteger(&value, c.text, static_cast<int16_t>(std::strlen(c.text))));
    EXPECT_EQ(c.value, value);
  }
  // The field length, not a terminator, ends the field.
  int32_t value = 0;
  EXPECT_EQ(2, cfgParseInteger(&value, "1234", 2));
  EXPECT_EQ(12, value);
  uint8_t flag = 7;
  // Length 2 limits the field to "NO", which is false. The result 0 means recognized here, unlike
  // cfgParseInteger, where 0 means that no number was found.
  EXPECT_EQ(0, cfgParseBoolean(&flag, "NOT", 2));
  EXPECT_EQ(0, flag);
  EXPECT_EQ(1, cfgParseBoolean(&flag, "", 0));
  EXPECT_EQ(0, flag);
}

}  // namespace
