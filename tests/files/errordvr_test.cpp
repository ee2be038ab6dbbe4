// SPDX-License-Identifier: MIT
// The product's error message file, examples/ERROR.DVR: its format, and a record for every number
// the library raises or returns.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "config/codes.h"
#include "files/msgfile.h"
#include "runtime/codes.h"
#include "support/child.h"

namespace {

// Checks the message file in three ways: the layout of its lines, a message, reason and remedy for
// each number the library uses, and that a lookup by number returns the very record it belongs to.
// everyNumber() supplies the expected numbers and lines() splits the raw file for the format and
// record tests. Because the last test also compares the record count with that list, codes and
// records have to be added or removed together.
const std::string kErrorFile = std::string(VADEVEV_SOURCE_DIR) + "/examples/ERROR.DVR";

// The library's statuses: the run-time and configuration codes, the GCI_ statuses, and the
// transport statuses the library recognises.
std::vector<int> everyNumber() {
  std::vector<int> numbers;
// The code tables apply this macro to each of their entries. It keeps only the number, so a code
// added to either table is covered without an edit here.
#define VADEVEV_TEST_NUMBER(name, number, text) numbers.push_back(number);
  VADEVEV_RUNTIME_CODES(VADEVEV_TEST_NUMBER)
  VADEVEV_CONFIG_CODES(VADEVEV_TEST_NUMBER)
#undef VADEVEV_TEST_NUMBER
  for (int gci : {9255, 9011, 9036, 9038, 9263, 9264, 9267, 9270, 9272, 9273, 9275, 9278, 9279, 9283, 9284,
                  9293, 1203, 2727, 9008, 9010, 9024, 9271, 9337})
    numbers.push_back(gci);
  // The loopnet transport's own statuses (transports/loopnet/loopnet.h), which the library passes on.
  for (int loopnet = 9401; loopnet <= 9410; ++loopnet) numbers.push_back(loopnet);
  // And the tcpnet transport's (transports/tcpnet/tcpnet.h).
  for (int tcpnet = 9420; tcpnet <= 9440; ++tcpnet) numbers.push_back(tcpnet);
  // And the localnet transport's (transports/localnet/localnet.h).
  for (int localnet = 9480; localnet <= 9499; ++localnet) numbers.push_back(localnet);
  // And the tlsnet transport's (transports/tlsnet/tlsnet.h).
  for (int tlsnet = 9520; tlsnet <= 9540; ++tlsnet) numbers.push_back(tlsnet);
  // The tlsnet numbers form two inclusive blocks, 9520 to 9540 and 9550 to 9559; the numbers
  // between them are not listed here.
  for (int tlsnet = 9550; tlsnet <= 9559; ++tlsnet) numbers.push_back(tlsnet);
  // The list must hold no number twice: its size is compared with the count of records, and those
  // are strictly ascending.
  return numbers;
}

// Splits at CR LF only, so a bare CR or LF stays inside a line where the format test can find it.
// For "a\r\nb\r\n" it returns "a" and "b" and start ends at 6, the size. A tail without CR LF is
// not returned but fails the check below.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    result.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "the last line ends with CR LF";
  return result;
}

TEST(ErrorDvr, HeaderLinesAndRecordsAreInTheDocumentedFormat) {
  std::string text = testReadFile(kErrorFile);
  ASSERT_FALSE(text.empty()) << kErrorFile;
  // One form feed and the 13 characters of the version and name make the 14 compared here.
  EXPECT_EQ(text.substr(0, 14), "\f1.0.0 Dovrane");
  int previous = -1;
  std::set<std::string> mnemonics;
  for (const std::string& line : lines(text)) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos) << "a bare CR in: " << line;
    EXPECT_LE(line.size(), 100u) << line;
    EXPECT_EQ(line.find('<'), std::string::npos) << "no markup: " << line;
    // Only a line with a digit in its first column is a record; header, reason and remedy lines
    // skip these checks. The cast is needed because isdigit is undefined for negative char values.
    if (line.size() >= 6 && std::isdigit(static_cast<unsigned char>(line[0]))) {
      // The columns of "09279 DVR UPR The..." are: number at 0 to 4, " DVR " at 5 to 9, mnemonic
      // at 10 to 12, a blank at 13, text from 14.
      int number = std::stoi(line.substr(0, 5));
      EXPECT_GT(number, previous) << "records in ascending order: " << line;
      previous = number;
      EXPECT_EQ(line.substr(5, 5), " DVR ") << line;
      EXPECT_EQ(line[13], ' ') << line;
      EXPECT_GT(line.size(), 20u) << "a message: " << line;
      EXPECT_TRUE(mnemonics.insert(line.substr(10, 3)).second) << "mnemonic used twice: " << line;
    }
  }
}

TEST(ErrorDvr, EveryNumberOfTheLibraryHasAMessageAReasonAndARemedy) {
  char text[4096];
  for (int number : everyNumber()) {
    uint16_t length = 0;
    // The fourth argument selects the part: 1 is the message, 2 the reason, 4 the remedy.
    uint16_t status = msgFileLookup(kErrorFile.c_str(), static_cast<int16_t>(number), 1, text, sizeof text, &length);
    ASSERT_EQ(status, 0) << number << ": " << text;
    // Five digits, the blank and the terminator need seven of these eight bytes.
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%05d ", number);
    EXPECT_EQ(std::string(text).rfind(prefix, 0), 0u) << text;
    EXPECT_EQ(msgFileLookup(kErrorFile.c_str(), static_cast<int16_t>(number), 2, text, sizeof text, &length), 0);
    EXPECT_EQ(std::string(text).rfind("      REASON: ", 0), 0u) << number << ": " << text;
    // The label takes 14 characters, so a length above 30 demands at least 17 characters of actual
    // text.
    EXPECT_GT(std::string(text).size(), 30u) << number;
    EXPECT_EQ(msgFileLookup(kErrorFile.c_str(), static_cast<int16_t>(number), 4, text, sizeof text, &length), 0);
    EXPECT_EQ(std::string(text).rfind("      REMEDY: ", 0), 0u) << number << ": " << text;
    EXPECT_GT(std::string(text).size(), 30u) << number;
  }
}

TEST(ErrorDvr, EveryRecordOfTheFileIsFoundByItsNumber) {
  // A five-digit number followed by a blank inside a text would mislead the search.
  std::string text = testReadFile(kErrorFile);
  int records = 0;
  for (const std::string& line : lines(text)) {
    if (line.size() < 6 || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    ++records;
    char found[512];
    int number = std::stoi(line.substr(0, 5));
    ASSERT_EQ(msgFileLookup(kErrorFile.c_str(), static_cast<int16_t>(number), 1, found, sizeof found, nullptr), 0);
    // The lookup must return the whole line without its CR LF; a match inside some earlier text
    // would give a different string.
    EXPECT_EQ(std::string(found), line);
  }
  EXPECT_EQ(records, static_cast<int>(everyNumber().size())) << "a record for every number, and only those";
}

}  // namespace
