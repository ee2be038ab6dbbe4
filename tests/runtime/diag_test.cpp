// SPDX-License-Identifier: MIT
#include "runtime/diag.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "text/decimal.h"

namespace {

// A line buffer inside a larger array whose guard bytes show any write outside the buffer.
struct GuardedLine {
  // Writes that land more than 64 bytes outside the buffer would go unnoticed.
  static constexpr int GUARD = 64;
  static constexpr char FILL = 0x5A;
  // The line buffer starts at storage[64] and is followed directly by the rear guard, so even a
  // one-byte overrun changes a guard byte.
  char storage[GUARD + DIA_LINE_SIZE + GUARD];

  GuardedLine() { std::memset(storage, FILL, sizeof storage); }
  char* line() { return storage + GUARD; }
  // The limit lies inside the buffer, not at its end: the space after it takes the conversion that
  // crosses the limit, the added line end and the terminator.
  const char* limit() { return line() + DIA_LINE_LIMIT; }
  bool guardsIntact() const {
    // One pass checks both guards: index i in the front one and 64 + DIA_LINE_SIZE + i in the rear
    // one.
    for (int i = 0; i < GUARD; ++i)
      if (storage[i] != FILL || storage[GUARD + DIA_LINE_SIZE + i] != FILL) return false;
    return true;
  }
};

// Leaves the buffer with the caller, who can then look at the raw bytes, the terminator and the
// guards itself.
int32_t formatInto(char* out, const char* limit, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t n = diaFormat(format, args, out, limit);
  va_end(args);
  return n;
}

// Formats into a guarded line; checks the terminator and the guards.
std::string format(const char* format, ...) {
  GuardedLine g;
  va_list args;
  va_start(args, format);
  int32_t n = diaFormat(format, args, g.line(), g.limit());
  va_end(args);
  EXPECT_TRUE(g.guardsIntact());
  EXPECT_GE(n, 0);
  EXPECT_LT(n, DIA_LINE_SIZE);
  EXPECT_EQ(g.line()[n], '\0');
  // Built from the returned length and not up to the first zero byte, so a wrong length shows up
  // in the comparison.
  return std::string(g.line(), static_cast<size_t>(n));
}

std::string hexOf(const void* p) {
  char text[32];
  // Lower-case digits without prefix or leading zeros, the form in which operand records print
  // addresses; a null pointer is expected as 0.
  std::snprintf(text, sizeof text, "%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return text;
}

// The head contains real addresses, which differ from run to run, so the expected text has to be
// computed from the same record that is formatted.
std::string operandHead(const DiaOperand* o) {
  return "ope [" + hexOf(o) + "] (opebfp=" + hexOf(o->data) + ") = ";
}

// ---- diaFormat: conversions -------------------------------------------------------------------

TEST(DiaFormat, Conversions) {
  // The value given with %g is a bit set over this array: 5 is binary 101 and picks names[0] and
  // names[2], giving READ|LOCK, while 2 picks only WRITE.
  const char* names[] = {"READ", "WRITE", "LOCK"};
  const uint8_t list[] = {1, 200, 10};
  // Bytes are year, month, day, hour, minute and second, but the output puts the month first:
  // 12/31/99 23:59:58.
  const uint8_t stamp[] = {99, 12, 31, 23, 59, 58};
  const int32_t pair[] = {-3, 4};
  // The first byte gives the power of 100, with 193 for the units, and the others are base-100
  // digits: 194, 15 is 15 * 100 = 1500.
  const uint8_t number[] = {194, 15};
  // Where a null pointer is followed by another conversion, the second one proves that the
  // pointer, and its count if it has one, was still taken from the argument list. For example,
  // %b%d with null, 3, 9 must print 9 and not 3.
  const struct {
    std::string got;
    const char* expected;
  } cases[] = {
      {format("plain text\n"), "plain text\n"},
      {format("%x", -1), "FFFFFFFF"},
      {format("%X|%x", 0, 0xABC), "0|ABC"},
      {format("%d", -1), "-1"},
      {format("%D %d", 0, INT32_MIN), "0 -2147483648"},
      {format("%a%A", 255, 0), "[FF][0]"},
      {format("%c%c", 'A' + 256, '!'), "A!"},
      {format("%%%d%%", 5), "%5%"},
      {format("x%qy%d", 5), "xy5"},  // not a conversion: dropped, takes no argument
      {format("end%"), "end"},
      {format("%s", "a\tb\xC8"), "a<9>b<200>"},
      {format("%s%d", static_cast<const char*>(nullptr), 7), "7"},
      {format("%b|%d", "x\0y", 3, 9), "x<0>y|9"},
      {format("%b%d", static_cast<const void*>(nullptr), 3, 9), "9"},
      {format("%b%d", "abc", 0, 9), "9"},
      {format("%e", list, 3), "001 200 010"},
      {format("%e%d", static_cast<const void*>(nullptr), 3, 9), "9"},
      {format("%e.", list, 0), "."},
      {format("%f", 250.0), "2.5000000000E+02"},
      {format("%f|%d", 1e100, 4), "BADFLOAT|4"},
      {format("%f", std::nan("")), "BADFLOAT"},
      {format("%g", names, 0), "0"},
      {format("%g", names, 5), "READ|LOCK"},
      {format("%g", names, 2), "WRITE"},
      {format("%g.", static_cast<const char* const*>(nullptr), 5), "."},
      {format("%l", pair), "(-3:4)"},
      {format("%l%d", static_cast<const int32_t*>(nullptr), 1), "1"},
      {format("%n", number, 2), "1500"},
      {format("%n%n.", static_cast<const void*>(nullptr), 2, number, 0), "."},
      {format("%p", static_cast<int32_t>(0xC000000Cu)), "TH12"},
      {format("%p", static_cast<int32_t>(0xE0000001u)), "T+H1"},
      {format("%p", 0x1FFFFFFF), "536870911"},
      {format("%t", stamp), "12/31/99 23:59:58"},
      {format("%t%d", static_cast<const void*>(nullptr), 2), "2"},
      {format("%o%d", static_cast<const DiaOperand*>(nullptr), 3), "3"},
      {format("filWntFlush: OS error %D, handle %D\n", 5, 7), "filWntFlush: OS error 5, handle 7\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(DiaFormat, OperandRecords) {
  // Digits 1 and 50 after exponent byte 193 mean 1 + 50/100 = 1.5.
  const uint8_t number[] = {193, 1, 50};
  // Day 0 is 1899-12-30, so one and a half days later is noon on 1899-12-31; types 5 and 6 print
  // just the date or the time of it.
  const uint8_t day[] = {193, 1, 50, 0};  // 1.5 days
  // The largest 16-bit value shows that type 7 is read as unsigned; a signed read would print -1.
  const uint16_t small = 65535;
  const char bytes[] = "ab\x01";
  const std::string big(180, 'q');
  // An operand is given as data, length and type. Length 0 prints (NULL), whereas a null data
  // pointer with a length prints the head with nothing after it.
  const struct {
    DiaOperand operand;
    std::string value;
  } cases[] = {
      {{number, 0, 2}, "(NULL)"},
      {{nullptr, 4, 2}, ""},
      {{number, 3, 2}, "1.5"},
      {{number, 3, 8}, "1.5"},
      {{day, 4, 3}, "1899-12-31-12.00.00.000000"},
      {{day, 4, 5}, "1899-12-31"},
      {{day, 4, 6}, "12.00.00.000000"},
      {{&small, 2, 7}, "65535"},
      {{bytes, 3, 4}, "ab<1>"},
      {{bytes, 3, 0}, "ab<1>"},
      {{bytes, 3, 200}, "ab<1>"},
      {{big.data(), 180, 4}, "<string too long to print>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format("%o", &c.operand), operandHead(&c.operand) + c.value) << int{c.operand.type};
  // The room is counted from the conversion's position: 120 bytes fit at the start, not after 100.
  const DiaOperand fits{big.data(), 120, 4};
  EXPECT_EQ(format("%o", &fits).substr(operandHead(&fits).size()), std::string(120, 'q'));
  // 100 dashes and 120 data bytes already exceed the limit of 200 before the head is counted, so
  // the value is replaced as a whole and not cut.
  EXPECT_EQ(format("%s%o", std::string(100, '-').c_str(), &fits),
            std::string(100, '-') + operandHead(&fits) + "<string too long to print>");
}

// ---- diaFormat: the end limit -----------------------------------------------------------------

TEST(DiaFormat, CutAfterTheCharacterOrConversionThatCrossesTheLimit) {
  const std::string a199(199, 'a'), a200(200, 'a'), a250(250, 'a');
  EXPECT_EQ(format((a199 + "\n").c_str()), a199 + "\n");  // ends on the limit: not cut
  // The line end is the 201st character and crosses the limit; it is kept, and the cut then adds
  // another one.
  EXPECT_EQ(format((a200 + "\n").c_str()), a200 + "\n\n");
  // The 201st letter crosses the limit and is kept, the remaining 49 are dropped and a line end is
  // added.
  EXPECT_EQ(format((a250 + "\n").c_str()), std::string(201, 'a') + "\n");
  // The number starts at 195 and ends at 202. It is written whole, then the cut drops the dash,
  // the 8 and the format's own line end.
  EXPECT_EQ(format((std::string(195, 'a') + "%d-%d\n").c_str(), 1234567, 8), std::string(195, 'a') + "1234567\n");
  // Text conversions stop at the limit themselves.
  EXPECT_EQ(format("%s|%d\n", a250.c_str(), 1), a200 + "|\n");
  const std::string controls(300, '\x01');
  // Each control byte becomes three characters: 66 of them fill 198, and the 67th reaches 201 and
  // is completed before the output stops.
  EXPECT_EQ(format("%b", controls.data(), 300), [] {
    std::string s;
    while (s.size() < 200) s += "<1>";
    return s + "\n";
  }());
}

TEST(DiaFormat, LongByteListsAndNameSetsStopAtTheBufferEnd) {
  static uint8_t bytes[10000];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i);
  std::vector<std::string> longNames;
  std::vector<const char*> names;
  // Taking i modulo 26 keeps the fill within the letters A to Z for all 32 names.
  for (int i = 0; i < 32; ++i) longNames.push_back(std::string(60, static_cast<char>('A' + i % 26)));
  // Pointers are collected only after longNames has stopped growing, since growth moves the
  // strings and could leave earlier pointers dangling.
  for (const auto& n : longNames) names.push_back(n.c_str());

  GuardedLine g;
  // 10000 bytes at four characters each would need about 40000 characters, far more than the
  // buffer holds.
  int32_t n = formatInto(g.line(), g.limit(), "%e\n", bytes, 10000);
  EXPECT_TRUE(g.guardsIntact());
  ASSERT_LT(n, DIA_LINE_SIZE);
  EXPECT_EQ(g.line()[n], '\0');
  EXPECT_EQ(g.line()[n - 1], '\n');
  EXPECT_EQ(std::string(g.line(), 12), "000 001 002 ");
  // Unlike the text conversions, a byte list runs on past the limit and is stopped only by the end
  // of the buffer.
  EXPECT_GT(n, DIA_LINE_LIMIT);

  GuardedLine h;
  // -1 sets all 32 bits and so selects every name, which is why the array must have 32 entries.
  n = formatInto(h.line(), h.limit(), "%g\n", names.data(), -1);
  EXPECT_TRUE(h.guardsIntact());
  ASSERT_LT(n, DIA_LINE_SIZE);
  EXPECT_EQ(h.line()[n], '\0');
  EXPECT_EQ(h.line()[n - 1], '\n');
  EXPECT_EQ(std::string(h.line(), 62), longNames[0] + "|B");
}

// Random formats and arguments: nothing is written outside the line buffer and every line ends
// with its line end and terminator.
TEST(DiaFormat, RandomFormatsStayInsideTheBuffer) {
  // One slot stands for three consecutive arguments of the call below, in this order: pointer,
  // 32-bit value, double.
  struct Slot {
    const void* pointer;
    int32_t value;
    double real;
  };
  constexpr int SLOTS = 8;
  static uint8_t bytes[12000];
  // A fixed seed gives the same formats on every run, so a failure can be repeated.
  std::mt19937 random(20240601);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  // The 120 tabs matter because each expands to <9>: 360 characters from a text that looks short
  // enough to fit.
  std::vector<std::string> texts = {"", "short", std::string(500, 'T'), std::string(120, '\t'), "mixed\x01\xFF text"};
  std::vector<std::string> nameTexts;
  for (int i = 0; i < 32; ++i) nameTexts.push_back(std::string(static_cast<size_t>(i * 3), static_cast<char>('a' + i % 26)));
  std::vector<const char*> names;
  for (const auto& n : nameTexts) names.push_back(n.c_str());
  const int32_t pair[] = {INT32_MIN, INT32_MAX};
  const uint8_t stamp[] = {255, 255, 255, 255, 255, 255};
  const std::vector<std::vector<uint8_t>> numbers = {{193, 1}, {128}, {0, 99, 101}, {255, 1}, {129, 1},
                                                     {197, 12, 34, 56, 78, 90, 12, 34, 56, 78, 90, 12}};
  const uint8_t date[] = {255, 1, 0, 0};
  const DiaOperand operands[] = {{bytes, 0, 4}, {nullptr, 5, 4}, {bytes, 3000, 4}, {bytes, 40, 9},
                                 {numbers[5].data(), 12, 2}, {date, 4, 3}, {bytes, 2, 7}, {bytes, 1, 7}};
  const double reals[] = {0.0, -1.5, 1e300, std::nan(""), 1e-7, -std::numeric_limits<double>::infinity(), 123.456};
  const char plain[] = "abc %\t-";

  for (int round = 0; round < 5000; ++round) {
    Slot slots[SLOTS] = {};
    std::string f;
    // Walk the argument slots in order, choosing at each field a conversion that reads it.
    int slot = 0, field = 0;  // field: 0 pointer, 1 value, 2 real
    const int pieces = 1 + static_cast<int>(random() % 16);
    // The format may stop before using all the slots; arguments left over at the end of a variable
    // argument list are harmless.
    for (int piece = 0; piece < pieces && slot < SLOTS; ++piece) {
      const unsigned choice = random() % 10;
      if (choice < 2) {  // text and conversions that read nothing
        const int n = static_cast<int>(random() % 40);
        for (int i = 0; i < n; ++i) {
          const char c = plain[random() % (sizeof plain - 1)];
          // A percent sign is doubled so that it stays plain text; a single one would start a
          // conversion and could shift the arguments.
          f += c == '%' ? "%%" : std::string(1, c);
        }
        if (random() % 4 == 0) f += "%q";
        continue;
      }
      Slot& s = slots[slot];
      const bool null = random() % 8 == 0;
      // The format has to read the arguments with their real types, as a mismatch in a variable
      // argument list is undefined behaviour. Conversions that take only a pointer go on to field
      // 1; those that also take a count or bit set use up the value and go on to field 2.
      if (field == 0) {
        switch (random() % 8) {
          case 0: s.pointer = null ? nullptr : texts[random() % texts.size()].c_str(); f += "%s"; field = 1; break;
          case 1: s.pointer = null ? nullptr : pair; f += "%l"; field = 1; break;
          case 2: s.pointer = null ? nullptr : &operands[random() % 8]; f += "%o"; field = 1; break;
          case 3: s.pointer = null ? nullptr : stamp; f += "%t"; field = 1; break;
          case 4:
          case 5: {
            s.pointer = null ? nullptr : bytes;
            // 10000 overflows the line but stays within the 12000 bytes of the array, so the reads
            // themselves are valid.
            const int32_t counts[] = {0, 1, 3, 80, 10000, -5};
            s.value = counts[random() % 6];
            f += random() % 2 ? "%e" : "%b";
            field = 2;
            break;
          }
          case 6: {
            const auto& number = numbers[random() % numbers.size()];
            s.pointer = null ? nullptr : number.data();
            // The true size is passed because these vectors are short and a larger count would
            // read past them.
            s.value = static_cast<int32_t>(number.size());
            f += "%n";
            field = 2;
            break;
          }
          default:
            s.pointer = null ? nullptr : names.data();
            s.value = static_cast<int32_t>(random());
            f += "%g";
            field = 2;
            break;
        }
      } else if (field == 1) {
        const char* letters[] = {"%d", "%D", "%x", "%X", "%a", "%A", "%c", "%p"};
        s.value = static_cast<int32_t>(random());
        f += letters[random() % 8];
        field = 2;
      } else {
        s.real = reals[random() % 7];
        f += "%f";
        field = 0;
        // The double is the last field of a slot, so only here does the walk move to the next one.
        ++slot;
      }
    }
    f += "\n";
    GuardedLine g;
    const Slot* a = slots;
    // All 24 arguments are passed whatever the format uses; only their order has to match it.
    const int32_t n = formatInto(g.line(), g.limit(), f.c_str(),
                                 a[0].pointer, a[0].value, a[0].real, a[1].pointer, a[1].value, a[1].real,
                                 a[2].pointer, a[2].value, a[2].real, a[3].pointer, a[3].value, a[3].real,
                                 a[4].pointer, a[4].value, a[4].real, a[5].pointer, a[5].value, a[5].real,
                                 a[6].pointer, a[6].value, a[6].real, a[7].pointer, a[7].value, a[7].real);
    ASSERT_TRUE(g.guardsIntact()) << f;
    // The format always ends with a line end, so even a round without any other piece yields one
    // character.
    ASSERT_GT(n, 0) << f;
    ASSERT_LT(n, DIA_LINE_SIZE) << f;
    ASSERT_EQ(g.line()[n], '\0') << f;
    ASSERT_EQ(g.line()[n - 1], '\n') << f;
  }
}

// ---- diaPrint ---------------------------------------------------------------------------------

TEST_CHILD(diaPrintLines) {
  diaPrint("filWntFlush: OS error %D, handle %D\n", 5, 7);
  diaPrint("%s\n", std::string(250, 'x').c_str());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) diaPrint("thread %d line %d\n", t, i);
    });
  for (auto& t : threads) t.join();
  // The threads are joined first, so this flush covers the output of all of them.
  std::fflush(stdout);
  return 0;
}

TEST(DiaPrint, NumberedLinesOnStandardOutput) {
  ChildResult child = runChild("diaPrintLines");
  ASSERT_EQ(child.exitStatus, 0);
  std::istringstream lines(child.output);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "0/1: filWntFlush: OS error 5, handle 7");
  // The prefix counts toward the limit; the cut line ends with the added line end.
  ASSERT_TRUE(std::getline(lines, line));
  // The prefix "0/2: " takes five characters, leaving 200 - 5 = 195 for the text.
  EXPECT_EQ(line, "0/2: " + std::string(195, 'x'));
  ASSERT_TRUE(std::getline(lines, line));
  // The line end from the format is the character that crosses the limit; the one added by the cut
  // then produces this empty line.
  EXPECT_EQ(line, "");
  // Lines of several threads are whole and numbered once each.
  std::set<int> numbers;
  while (std::getline(lines, line)) {
    int number = 0, thread = -1, index = -1;
    // Catches anything after the index: a whole line converts three fields, and a stray character
    // would make it four.
    char rest = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "0/%d: thread %d line %d%c", &number, &thread, &index, &rest), 3) << line;
    EXPECT_TRUE(numbers.insert(number).second) << line;
  }
  EXPECT_EQ(numbers.size(), 200u);
  if (!numbers.empty()) {
    // With 200 distinct numbers, a smallest of 3 and a largest of 202 prove that none was skipped.
    EXPECT_EQ(*numbers.begin(), 3);
    EXPECT_EQ(*numbers.rbegin(), 202);
  }
}

}  // namespace
