// SPDX-License-Identifier: MIT
// The error message file lookup, and errDie's use of it.
#include "files/msgfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "files/handles.h"
#include "platform/platform.h"
#include "runtime/check.h"
#include "runtime/context.h"
#include "support/child.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

const std::string kHeader = "\f1.0.0 Dovrane error messages\r\n\r\n";

// message needs at least one line, since recordText reads its first element unconditionally;
// expectedMessage in turn relies on a reason being there.
struct Record {
  int number;
  std::vector<std::string> message, reason, remedy;  // the first message line without its prefix
};

// The prefix is 14 characters for a five-digit number, as in "00042 DVR TST ", and fits the 16
// bytes with its terminator. A blank line ends each of the three parts, so a record finishes in CR
// LF CR LF. Continuation lines are indented in the reason and the remedy, but not in the message.
std::string recordText(const Record& r) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%05d DVR TST ", r.number);
  std::string text = prefix + r.message[0] + "\r\n";
  for (size_t i = 1; i < r.message.size(); ++i) text += r.message[i] + "\r\n";
  text += "\r\n";
  for (size_t i = 0; i < r.reason.size(); ++i) text += (i == 0 ? "      REASON: " : "              ") + r.reason[i] + "\r\n";
  text += "\r\n";
  for (size_t i = 0; i < r.remedy.size(); ++i) text += (i == 0 ? "      REMEDY: " : "              ") + r.remedy[i] + "\r\n";
  return text + "\r\n";
}

std::string fileText(const std::vector<Record>& records) {
  std::string text = kHeader;
  for (const Record& r : records) text += recordText(r);
  return text;
}

struct Result {
  uint16_t status;
  std::string text;
  uint16_t length;
};

// number is narrowed to 16 bits, so 40000 goes in as -25536. length starts as 0xFFFF, so a lookup
// that stored none would show in the comparisons. With a size of 0 no terminator is written, so
// the buffer is not read as a string and text stays empty.
Result lookUp(const std::string& path, int number, uint16_t selection = MSG_PART_MESSAGE, uint16_t size = 2048) {
  std::vector<char> out(size + 1, '#');
  uint16_t length = 0xFFFF;
  uint16_t status = msgFileLookup(path.c_str(), static_cast<int16_t>(number), selection, out.data(), size, &length);
  return {status, size > 0 ? std::string(out.data()) : std::string(), length};
}

// The lowest free handle now, left free.
int32_t lowestFreeHandle(const std::string& anyFile) {
  int32_t h = gfsOpen(0, anyFile.c_str(), 0);
  int32_t position = h;
  gfsClose(&h);
  return position;
}

class MessageFile : public testing::Test {
 protected:
  std::string path = testTempPath("ERROR.DVR");
  const std::vector<Record> small = {
      {41, {"Before."}, {"r41"}, {"m41"}},
      {42, {"First line", "second line"}, {"why", "and more"}, {"fix it", "then retry"}},
      {43, {"After."}, {"r43"}, {"m43"}},
  };
};

// Each case looks up number 42 and differs in why that fails: 134 with no file, 120 for an opening
// that is not accepted, 133 for an accepted file without the number. The second case does hold a
// line starting 00042, yet the absent form feed decides.
TEST_F(MessageFile, EveryFailureGivesItsStatusAndGeneratedTextAndReleasesTheFile) {
  struct Case {
    const char* name;
    std::string contents;  // empty name: no file at all
    uint16_t status;
    const char* text;
  } cases[] = {
      {"missing", "", 134, "00134 DVR CNO ERROR.DVR NOT FOUND LOOKING UP ERROR 00042"},
      {"no form feed", "1.0.0 Dovrane\r\n00042 DVR X Y\r\n", 120,
       "00120 DVR IEV INCOMPATIBLE ERROR.DVR FOUND LOOKING UP ERROR 00042"},
      {"empty", "", 120, "00120 DVR IEV INCOMPATIBLE ERROR.DVR FOUND LOOKING UP ERROR 00042"},
      {"other version", "\f2.0.0 DOVRANE\r\n", 120, "00120 DVR IEV INCOMPATIBLE ERROR.DVR FOUND LOOKING UP ERROR 00042"},
      {"right version", "\f1.0.0 DOVRANE\r\n", 133, "00133 DVR IVE ERROR 00042 NOT FOUND IN ERROR.DVR"},
      {"other product", "\f7.7.7 Another\r\n", 133, "00133 DVR IVE ERROR 00042 NOT FOUND IN ERROR.DVR"},
      {"form feed alone", "\f", 133, "00133 DVR IVE ERROR 00042 NOT FOUND IN ERROR.DVR"},
      {"lacks the number", fileText({small[0], small[2]}), 133, "00133 DVR IVE ERROR 00042 NOT FOUND IN ERROR.DVR"},
  };
  for (const Case& c : cases) {
    std::string file = testTempPath("case.dvr");
    // The name picks this case, not the empty contents: "empty" has none either, but its file is
    // written with zero bytes and gives 120 instead of 134.
    if (std::strcmp(c.name, "missing") == 0) file += ".none";
    else ASSERT_TRUE(testWriteFile(file, c.contents));
    // Taken before and after the lookup: if the lookup left its file open, that file would hold
    // this place and the second number would be a different one.
    int32_t lowest = lowestFreeHandle(path == file ? file : __FILE__);
    Result r = lookUp(file, 42);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.length, std::strlen(c.text)) << c.name;
    EXPECT_EQ(lowestFreeHandle(__FILE__), lowest) << c.name << ": the file handle is released";
  }
}

// A selection adds up 1 for the message, 2 for the reason and 4 for the remedy. Chosen parts are
// joined by one blank line, so 5 puts the remedy straight after the message. 0, 8 and 15 give an
// empty text with status 0, although 15 has the three part bits set.
TEST_F(MessageFile, SelectionsCollectTheirPartsWithoutTheTrailingLineEnds) {
  ASSERT_TRUE(testWriteFile(path, fileText(small)));
  const std::string message = "00042 DVR TST First line\r\nsecond line";
  const std::string reason = "      REASON: why\r\n              and more";
  const std::string remedy = "      REMEDY: fix it\r\n              then retry";
  struct Case {
    uint16_t selection;
    std::string text;
  } cases[] = {
      {1, message},
      {2, reason},
      {4, remedy},
      {3, message + "\r\n\r\n" + reason},
      {5, message + "\r\n\r\n" + remedy},
      {7, message + "\r\n\r\n" + reason + "\r\n\r\n" + remedy},
      {0, ""},
      {8, ""},
      {15, ""},
  };
  for (const Case& c : cases) {
    Result r = lookUp(path, 42, c.selection);
    EXPECT_EQ(r.status, 0) << c.selection;
    EXPECT_EQ(r.text, c.text) << "selection " << c.selection;
    if (!c.text.empty()) {
      EXPECT_EQ(r.length, c.text.size()) << c.selection;
    }
  }
  EXPECT_EQ(lookUp(path, 41).text, "00041 DVR TST Before.");
  EXPECT_EQ(lookUp(path, 43, 4).text, "      REMEDY: m43") << "the last record ends at the end of the file";
}

TEST_F(MessageFile, TextsAreCutToTheOutputAndTheLengthIsTheFullOne) {
  ASSERT_TRUE(testWriteFile(path, fileText(small)));
  const std::string message = "00042 DVR TST First line\r\nsecond line";
  Result cut = lookUp(path, 42, 1, 10);
  EXPECT_EQ(cut.status, 0);
  EXPECT_EQ(cut.text, message.substr(0, 9));
  EXPECT_EQ(cut.length, message.size() + 4) << "nothing is dropped once four or more were cut";
  // The selected lines end in CR LF CR LF: with two of those cut, the other two are dropped.
  Result two = lookUp(path, 42, 1, static_cast<uint16_t>(message.size() + 3));
  EXPECT_EQ(two.text, message);
  EXPECT_EQ(two.length, message.size() + 2);
  Result four = lookUp(path, 42, 1, static_cast<uint16_t>(message.size() + 1));
  EXPECT_EQ(four.text, message);
  EXPECT_EQ(four.length, message.size() + 4);
  Result one = lookUp(path, 42, 1, 1);
  EXPECT_EQ(one.text, "");
  Result generated = lookUp(path + ".none", 42, 1, 10);
  EXPECT_EQ(generated.status, 134);
  EXPECT_EQ(generated.text, "00134 DVR");
  EXPECT_EQ(generated.length, 56);
  EXPECT_EQ(lookUp(path + ".none", 42, 1, 1).text, "") << "a size of 1 holds only the terminator";
  char untouched = 'u';
  EXPECT_EQ(msgFileLookup((path + ".none").c_str(), 42, 1, &untouched, 0, nullptr), 134);
  EXPECT_EQ(untouched, 'u') << "a size of 0 writes nothing";
}

// -25536 and 40000 share the same 16 bits, since 40000 - 65536 = -25536, and the lookup takes them
// as unsigned; -1 therefore appears as 65535 in the text. Number 7 is found under 00007.
TEST_F(MessageFile, NumbersAreSixteenBitAndTheKeyIsFiveDigits) {
  ASSERT_TRUE(testWriteFile(path, fileText({{7, {"Seven."}, {"r"}, {"m"}}, {40000, {"Forty thousand."}, {"r"}, {"m"}}})));
  EXPECT_EQ(lookUp(path, 7).text, "00007 DVR TST Seven.");
  EXPECT_EQ(lookUp(path, -25536).text, "40000 DVR TST Forty thousand.");
  EXPECT_EQ(lookUp(path, -1).text, "00133 DVR IVE ERROR 65535 NOT FOUND IN ERROR.DVR");
}

// A file of 5,000 records, numbers 10 to 50000 in steps of 10, messages of varied lengths, some
// over several lines.
std::vector<Record> manyRecords() {
  std::vector<Record> records;
  // The seed is fixed and the C++ standard lays down the generator's sequence, so each call builds
  // the same records.
  std::mt19937 random(4711);
  for (int i = 1; i <= 5000; ++i) {
    Record r;
    r.number = i * 10;
    r.message.push_back("Message of record " + std::to_string(i) + std::string(random() % 60, 'm'));
    // The full stop keeps a line from being empty when the random count is 0. An empty message
    // line would make a blank line, which is what separates the parts.
    for (unsigned extra = random() % 3; extra > 0; --extra) r.message.push_back(std::string(random() % 70, 'c') + ".");
    r.reason = {"Reason " + std::to_string(i) + std::string(random() % 200, 'r')};
    r.remedy = {"Remedy " + std::to_string(i), std::string(random() % 60, 'y')};
    records.push_back(r);
  }
  return records;
}

// Cuts before the blank line that leads to the reason, which leaves what selection 1 returns: the
// message without its closing CR LF CR LF.
std::string expectedMessage(const Record& r) {
  std::string text = recordText(r);
  return text.substr(0, text.find("\r\n\r\n      REASON: "));
}

TEST_F(MessageFile, EveryNumberOfA5000RecordFileIsFoundAndNoOtherIs) {
  const std::vector<Record> records = manyRecords();
  ASSERT_TRUE(testWriteFile(path, fileText(records)));
  int wrong = 0;
  for (const Record& r : records) {
    Result found = lookUp(path, r.number);
    if (found.status != 0 || found.text != expectedMessage(r)) {
      if (++wrong <= 5) ADD_FAILURE() << r.number << ": status " << found.status << " text " << found.text;
    }
  }
  EXPECT_EQ(wrong, 0);
  Result all = lookUp(path, records.back().number, 7);
  std::string last = recordText(records.back());
  EXPECT_EQ(all.text, last.substr(0, last.size() - 4)) << "the last record, whole";
  for (int number : {0, 5, 15, 24995, 49995, 50001, 50010, 65535}) {
    Result missing = lookUp(path, number);
    EXPECT_EQ(missing.status, 133) << number << ": " << missing.text;
  }
}

// Damaged files end in a status and a text: the lookup never runs away or past its output.
// Numbers inside the texts, five digits and a blank as a record's first line has them, are no
// records: every record is still found.
TEST_F(MessageFile, NumbersInsideTheTextsAreNoRecords) {
  std::vector<Record> records = manyRecords();
  // Even records get 65535 in their message and odd ones 00001, numbers that no record has. The
  // extra reason line starts with a number from 10000 to 59999, so it has five digits each time.
  // For i = 10 it is 10000 + 79190 % 50000 = 39190, which is also the number of a real record, so
  // a search fooled by it would return the wrong text.
  for (size_t i = 0; i < records.size(); ++i) {
    Record& r = records[i];
    r.message.back() += i % 2 == 0 ? " up to 65535 bytes" : " (00001 first)";
    r.reason.push_back(std::to_string(10000 + (i * 7919) % 50000) + " BYTES, SAY");
  }
  ASSERT_TRUE(testWriteFile(path, fileText(records)));
  int wrong = 0;
  for (const Record& r : records) {
    Result found = lookUp(path, r.number);
    if (found.status != 0 || found.text != expectedMessage(r)) {
      if (++wrong <= 5) ADD_FAILURE() << r.number << ": status " << found.status << " text " << found.text;
    }
  }
  EXPECT_EQ(wrong, 0);
  for (int number : {1, 65535, 10001}) EXPECT_EQ(lookUp(path, number).status, 133) << number;
}

TEST_F(MessageFile, TruncatedBinaryAndOverlongFilesGiveAStatusAndNeverHang) {
  const std::string whole = fileText(manyRecords());
  std::mt19937 random(99);
  std::vector<std::string> files;
  // The cuts leave half the file, a file whose last record lacks three of its closing line-end
  // characters, the 33-character header with 7 characters of the first record, and the form feed
  // alone.
  for (size_t cut : {whole.size() / 2, whole.size() - 3, size_t{40}, size_t{1}}) files.push_back(whole.substr(0, cut));
  for (int i = 0; i < 4; ++i) {
    std::string noise(20000 + random() % 20000, '\0');
    // At least a quarter of the bytes, on average, are digits, blanks, CR or LF, so pieces that
    // look like the start of a record turn up more often.
    for (char& c : noise) c = static_cast<char>(random() % 4 == 0 ? "0123456789 \r\n"[random() % 13] : random());
    noise[0] = '\f';
    files.push_back(noise);
  }
  std::string longLines = kHeader + recordText({100, {std::string(3000, 'L')}, {std::string(1200, 'R')}, {"m"}});
  longLines += recordText({200, {"After the long lines."}, {"r"}, {"m"}});
  files.push_back(longLines);
  for (size_t f = 0; f < files.size(); ++f) {
    ASSERT_TRUE(testWriteFile(path, files[f]));
    for (int number : {0, 10, 100, 200, 24990, 50000, 12345, 65535}) {
      for (uint16_t size : {uint16_t{1}, uint16_t{16}, uint16_t{255}}) {
        Result r = lookUp(path, number, 7, size);
        EXPECT_TRUE(r.status == 0 || r.status == 120 || r.status == 133) << "file " << f << " number " << number;
        EXPECT_LT(r.text.size(), size) << "file " << f << " number " << number;
      }
    }
  }
  ASSERT_TRUE(testWriteFile(path, longLines));
  EXPECT_EQ(lookUp(path, 200).text, "00200 DVR TST After the long lines.");
  Result cut = lookUp(path, 100, 1, 255);
  // Size 255 holds 254 characters: the 14 of the prefix and 240 of the 3,000. More than four were
  // cut, so the length below counts the closing CR LF CR LF as well and is 3018.
  EXPECT_EQ(cut.text, "00100 DVR TST " + std::string(240, 'L'));
  EXPECT_EQ(cut.length, 3000 + 14 + 4);
  ASSERT_TRUE(testWriteFile(path, whole.substr(0, whole.size() / 2)));
  EXPECT_EQ(lookUp(path, 10).text.substr(0, 14), "00010 DVR TST ") << "records before the cut are still found";
}

TEST_F(MessageFile, AFailureRaisedDuringTheLookupGives147) {
  ASSERT_TRUE(testWriteFile(path, fileText(small)));
  // Fill the table, so that the lookup's open must grow it; then let that growth find no memory.
  std::vector<int32_t> held;
  // Opens go on until the entry after the newest handle does not exist, which means the table is
  // full to its end. The handles stay open through the lookup, because a free place would let its
  // open succeed without growing the table.
  do held.push_back(gfsOpen(0, path.c_str(), 0));
  while (gfsEntry(held.back() + 1) != nullptr);
  plHeapFailAt(1, false);
  Result r = lookUp(path, 42);
  // Switched off at once, so that closing the handles and the last lookup are not hit by the
  // failure.
  plHeapFailAt(0, false);
  for (int32_t& h : held) gfsClose(&h);
  EXPECT_EQ(r.status, 147);
  EXPECT_EQ(r.text, "00147 DVR ELE ERROR 11203 ENCOUNTERED LOOKING UP ERROR 00042");
  EXPECT_EQ(r.length, r.text.size());
  EXPECT_EQ(lookUp(path, 42).status, 0) << "the next lookup works";
}

// One blank after a tag goes with it, so "a", tag, "c" keeps a single blank between the letters.
// Where two blanks follow the tag, one of them remains beside the blank in front. An opening
// bracket that is never closed stays as text.
TEST(MessageMarkup, TagsGoWithOneBlankAfterThemUnlessTheTextIsACheckFailure) {
  struct Case {
    const char* text;
    const char* stripped;
  } cases[] = {
      {"a <b> c", "a c"},
      {"<tag>start", "start"},
      {"x <a>  y", "x  y"},
      {"keep < this", "keep < this"},
      {"one <a>two <b> three", "one two three"},
      {"end <open", "end <open"},
      {"CHECK Failure <in> here", "CHECK Failure <in> here"},
  };
  for (const Case& c : cases) {
    char text[64];
    std::strcpy(text, c.text);
    uint16_t length = msgStripMarkup(text, static_cast<uint16_t>(std::strlen(text)));
    EXPECT_STREQ(text, c.stripped);
    EXPECT_EQ(length, std::strlen(c.stripped)) << c.text;
  }
  char text[] = "a <b> c";
  // This text has 7 characters, not 50, so the number comes back as it was given and the tag
  // stays.
  EXPECT_EQ(msgStripMarkup(text, 50), 50) << "a length that is not the text's leaves it";
  EXPECT_STREQ(text, "a <b> c");
}

// Points DOVRANE at the directory of the test's own file, because msgLookup and msgText take no
// path. The environment belongs to the whole process, so TearDown puts the old value back, or
// passes null if there was none.
class MessageLookup : public MessageFile {
 protected:
  std::string saved;
  bool hadDovrane = false;
  void SetUp() override {
    const char* value = plGetEnv("DOVRANE");
    hadDovrane = value != nullptr;
    if (hadDovrane) saved = value;
    std::string dir = path.substr(0, path.size() - 9);  // the directory of ERROR.DVR
    plSetEnv("DOVRANE", dir.c_str());
  }
  void TearDown() override { plSetEnv("DOVRANE", hadDovrane ? saved.c_str() : nullptr); }
};

TEST_F(MessageLookup, FindsTheFileStripsTheMessageAndMsgTextDropsThePrefix) {
  std::string longTagged = "<b>" + std::string(300, 'x');
  ASSERT_TRUE(testWriteFile(path, fileText({{42, {"Open <b>the</b> file."}, {"r"}, {"m"}},
                                            {43, {longTagged}, {"r"}, {"m"}},
                                            {44, {"CHECK Failure <b>kept</b>"}, {"r"}, {"m"}}})));
  char out[MSG_LOOKUP_SIZE];
  EXPECT_EQ(msgLookup(42, out), 0);
  // The opening tag goes alone and the closing one takes the blank after it, which is why the last
  // two words run together.
  EXPECT_STREQ(out, "00042 DVR TST Open thefile.");
  EXPECT_EQ(msgLookup(43, out), 0);
  // Prefix, tag and 300 letters make 317 characters, of which 254 are kept. The full length then
  // no longer matches the cut text, the case in which msgStripMarkup changes nothing.
  EXPECT_EQ(std::string(out), ("00043 DVR TST " + longTagged).substr(0, 254)) << "cut texts keep their tags";
  EXPECT_EQ(msgLookup(44, out), 0);
  EXPECT_STREQ(out, "00044 DVR TST CHECK Failure <b>kept</b>");
  char text[MSG_TEXT_SIZE];
  EXPECT_EQ(msgText(42, text), 0);
  EXPECT_STREQ(text, "Open thefile.");
  EXPECT_EQ(msgText(45, text), 133);
  EXPECT_STREQ(text, "ERROR 00045 NOT FOUND IN ERROR.DVR");
  plFileDelete(path.c_str());
  EXPECT_EQ(msgText(42, text), 134);
  EXPECT_STREQ(text, "ERROR.DVR NOT FOUND LOOKING UP ERROR 00042");
}

// argv[0] is the directory for DOVRANE and argv[1] the number. errDie ends the process itself, so
// no return follows.
TEST_CHILD(dieWithContext) {
  plSetEnv("DOVRANE", argv[0]);
  ctxGet();  // the thread has a context, so the lookup can run
  errDie(static_cast<int16_t>(std::atoi(argv[1])));
}

// The 14-character prefix is not printed, and the line feed comes on top of the 127 characters. A
// number missing from the file still exits with 1, printing the generated text instead.
TEST(ErrDieProcess, PrintsTheMessageTextCutTo127CharactersAndExitsOne) {
  std::string file = testTempPath("ERROR.DVR");
  std::string dir = file.substr(0, file.size() - 9);
  std::string longMessage(200, 'z');
  ASSERT_TRUE(testWriteFile(file, fileText({{12703, {"No memory for the context."}, {"r"}, {"m"}},
                                            {12704, {longMessage}, {"r"}, {"m"}}})));
  ChildResult found = runChild("dieWithContext", {dir, "12703"});
  EXPECT_EQ(found.exitStatus, 1);
  EXPECT_EQ(found.output, "No memory for the context.\n");
  ChildResult cut = runChild("dieWithContext", {dir, "12704"});
  EXPECT_EQ(cut.output, longMessage.substr(0, 127) + "\n");
  ChildResult missing = runChild("dieWithContext", {dir, "12701"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.output, "ERROR 12701 NOT FOUND IN ERROR.DVR\n");
}

// Runs errDie in the directory argv[0] (whose ERROR.DVR is then the one found).
TEST_CHILD(dieInDirectory) {
  if (!plSetCwd(argv[0])) return 2;
  ctxGet();
  errDie(static_cast<int16_t>(std::atoi(argv[1])));
}

// Opening a FIFO for reading normally waits until some process opens it for writing. None does
// here, so a lookup that simply opened it would hang; the expected text is the one for a file that
// is not there.
TEST(ErrDieProcess, AFifoNamedErrorDvrIsAFileThatCannotBeOpened) {
  if (plPathSeparator() == '\\') GTEST_SKIP() << "Windows has no FIFOs in its file system";
  std::string dir = testTempDir();
  std::string fifo = dir + "/ERROR.DVR";
  const char* mkfifo[] = {"/usr/bin/mkfifo", fifo.c_str(), nullptr};
  ASSERT_EQ(plRunProgram(mkfifo, nullptr, 30000), 0);
  // Found by its bare name in the current directory and through DOVRANE: the lookup answers 134
  // at once, and errDie still ends the process with 1.
  ChildResult inDirectory = runChild("dieInDirectory", {dir, "12701"});
  EXPECT_EQ(inDirectory.exitStatus, 1);
  EXPECT_EQ(inDirectory.output, "ERROR.DVR NOT FOUND LOOKING UP ERROR 12701\n");
  ChildResult byVariable = runChild("dieWithContext", {dir, "12701"});
  EXPECT_EQ(byVariable.exitStatus, 1);
  EXPECT_EQ(byVariable.output, "ERROR.DVR NOT FOUND LOOKING UP ERROR 12701\n");
}

// Looks up argv[1] with ERROR.DVR in DOVRANE=argv[0] after using up every descriptor the process
// may have, and prints the text.
TEST_CHILD(lookUpWithNoDescriptorLeft) {
#ifdef _WIN32
  return 2;
#else
  plSetEnv("DOVRANE", argv[0]);
  ctxGet();
  // Lowered only after ctxGet, so that making the context does not run into the limit. The loop
  // below then ends after at most 64 opens.
  rlimit limit{64, 64};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  std::vector<FILE*> taken;
  while (FILE* file = std::fopen("/dev/null", "r")) taken.push_back(file);
  char text[MSG_LOOKUP_SIZE];
  msgText(static_cast<int16_t>(std::atoi(argv[1])), text);
  for (FILE* file : taken) std::fclose(file);  // the process's own ending needs descriptors too
  std::printf("%s\n", text);
  return 0;
#endif
}

// The record is in the file, so a text saying that the file or the number was not found would be
// false.
TEST(MessageLookupProcess, AProcessWithNoDescriptorLeftIsToldSoNotThatTheFileIsMissing) {
  if (plPathSeparator() == '\\') GTEST_SKIP() << "Windows has no small per-process descriptor limit to reach";
  std::string file = testTempPath("ERROR.DVR");
  std::string dir = file.substr(0, file.size() - 9);
  ASSERT_TRUE(testWriteFile(file, fileText({{9439, {"Too many open files."}, {"r"}, {"m"}}})));
  ChildResult result = runChild("lookUpWithNoDescriptorLeft", {dir, "9439"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "OUT OF FILE DESCRIPTORS OPENING ERROR.DVR LOOKING UP ERROR 09439\n");
}

}  // namespace
