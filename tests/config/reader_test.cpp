// SPDX-License-Identifier: MIT
// The configuration reader and writer: sections and lines, limits, update mode, insertion,
// nesting.
#include <cstring>
#include <filesystem>

#include "runtime/codes.h"

#include "config_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class ReaderTest : public ConfigTest {};

// ---- Sections and lines ------------------------------------------------------------------------

struct SectionCase {
  const char* name;
  std::string content;
  const char* section;  // null: no section
  bool entries;         // cfgReadEntry instead of cfgReadLine
  Lines expected;       // the lines read, then the final status
};
void PrintTo(const SectionCase& c, std::ostream* out) { *out << testing::PrintToString(std::string(c.name)); }

class SectionLines : public ReaderTest, public testing::WithParamInterface<SectionCase> {};

TEST_P(SectionLines, ReadsTheLinesOfTheSection) {
  const SectionCase& c = GetParam();
  ASSERT_STATUS(0, cfgOpen(file(c.content).c_str(), c.section, 0));
  EXPECT_EQ(c.expected, rest(c.entries));
  // The end of a section is met again by every later read.
  EXPECT_EQ(Lines{"<CFG_END_OF_SECTION>"}, rest(c.entries));
}

INSTANTIATE_TEST_SUITE_P(
    Reader, SectionLines,
    testing::Values(
        SectionCase{"CrLfReadsLikeLf", "[A]\r\nx=1\r\ny=2\r\n[B]\r\nz\r\n", "A", false, {"x=1", "y=2", "<CFG_END_OF_SECTION>"}},
        SectionCase{"CarriageReturnInsideVanishes", "[A]\nab\rcd\r\r\n", "A", false, {"abcd", "<CFG_END_OF_SECTION>"}},
        SectionCase{"HeadWithBlanksAndTrailingText", "[X]\nno\n  [ Abc.dll ]  ; old\nk=v\n", "ABC.DLL", false, {"k=v", "<CFG_END_OF_SECTION>"}},
        SectionCase{"FirstOfTwoHeadsWins", "[A]\n1\n[a]\n2\n", "A", false, {"1", "<CFG_END_OF_SECTION>"}},
        SectionCase{"LastLineWithoutLineEnd", "[A]\nfirst\nlast", "A", false, {"first", "last", "<CFG_END_OF_SECTION>"}},
        SectionCase{"CtrlZEndsTheFile", "[A]\nKEY=1\x1AKEY=2\nmore\n", "A", false, {"KEY=1", "<CFG_END_OF_SECTION>"}},
        SectionCase{"CtrlZAtLineStart", "[A]\nKEY=1\n\x1Amore\n", "A", false, {"KEY=1", "<CFG_END_OF_SECTION>"}},
        SectionCase{"CommentBeforeNextHead", "[A]\n  ; note\n[B]\nb\n", "A", false, {"<CFG_END_OF_SECTION>"}},
        SectionCase{"CommentedHeadIsNoHead", ";[X.DLL]\nbefore\n[X.DLL]\nafter\n", "X.DLL", false, {"after", "<CFG_END_OF_SECTION>"}},
        SectionCase{"HeadWithoutCloseIsALine", "[A]\n[B\nz\n", "A", false, {"[B", "z", "<CFG_END_OF_SECTION>"}},
        SectionCase{"EmptyName", "[A]\na\n[ ]\nb\n", "", false, {"b", "<CFG_END_OF_SECTION>"}},
        SectionCase{"BlankLinesAreLines", "[A]\n\n \t\nx\n", "A", false, {"", " \t", "x", "<CFG_END_OF_SECTION>"}},
        SectionCase{"EntriesSkipBlankLines", "[A]\n\n \t\r\nx\n\n", "A", true, {"x", "<CFG_END_OF_SECTION>"}},
        SectionCase{"WithoutSectionFromTheStart", "pre\n;c\n[A]\na\n", nullptr, false, {"pre", "<CFG_END_OF_SECTION>"}},
        SectionCase{"EmptyFile", "", nullptr, false, {"<CFG_END_OF_SECTION>"}}),
    [](const testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, SectionSearchLimits) {
  std::string name(251, 'S');
  std::string head253 = "[" + name + "]";
  ASSERT_STATUS(0, cfgOpen(file(head253 + "\nv\n").c_str(), name.c_str(), 0));
  EXPECT_EQ((Lines{"v", "<CFG_END_OF_SECTION>"}), rest());
  cfgClose();
  // A line of 254 characters ends the search, even before the head that is looked for.
  EXPECT_STATUS(CFG_LINE_TOO_LONG, cfgOpen(file(std::string(254, 'x') + "\n[A]\n").c_str(), "A", 0));
  EXPECT_STATUS(CFG_SECTION_NOT_FOUND, cfgOpen(file("[A]\n[AB]\n").c_str(), "B", 0));
  EXPECT_EQ(0, state()->flags);  // the failed open closed the reader
}

struct LimitCase {
  const char* name;
  std::string content;
  uint16_t size;
  Lines expected;
};
void PrintTo(const LimitCase& c, std::ostream* out) { *out << testing::PrintToString(std::string(c.name)); }

class LineLimits : public ReaderTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(LineLimits, CutOrRefuse) {
  const LimitCase& c = GetParam();
  ASSERT_STATUS(0, cfgOpen(file("[A]\n" + c.content).c_str(), "A", 0));
  EXPECT_EQ(c.expected, rest(false, c.size));
}

INSTANTIATE_TEST_SUITE_P(
    Reader, LineLimits,
    testing::Values(
        LimitCase{"SmallDestinationIsCut", "abcdefghijklmnopqrst\n", 10, {"abcdefghi", "<CFG_END_OF_SECTION>"}},
        LimitCase{"WorkArea278", std::string(278, 'a') + "\r\n", 10, {"aaaaaaaaa", "<CFG_END_OF_SECTION>"}},
        LimitCase{"WorkArea279", std::string(279, 'a') + "\n", 10, {"<CFG_LINE_TOO_LONG>"}},
        LimitCase{"CommentOver278", ";" + std::string(278, 'c') + "\nx\n", 279, {"<CFG_LINE_TOO_LONG>"}},
        LimitCase{"OwnLimit298", std::string(298, 'b') + "\n", 300, {std::string(298, 'b'), "<CFG_END_OF_SECTION>"}},
        LimitCase{"OwnLimit299", std::string(299, 'b') + "\n", 300, {"<CFG_LINE_TOO_LONG>"}},
        LimitCase{"LastLineFillsTheLimit", std::string(299, 'b'), 300, {std::string(299, 'b'), "<CFG_END_OF_SECTION>"}}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, ZeroSizeStoresNothing) {
  ASSERT_STATUS(0, cfgOpen(file("[A]\nfirst\nsecond\n").c_str(), "A", 0));
  char guard[4] = {'#', '#', '#', '#'};
  EXPECT_STATUS(0, cfgReadLine(guard, 0));
  EXPECT_EQ('#', guard[0]);
  EXPECT_EQ((Lines{"second", "<CFG_END_OF_SECTION>"}), rest());
}

TEST_F(ReaderTest, LineNumberCountsEveryLine) {
  ASSERT_STATUS(0, cfgOpen(file("top\n[A]\n;c\n\nk=v\n").c_str(), "A", 0));
  EXPECT_EQ(2, state()->lineNumber);
  char line[300];
  ASSERT_STATUS(0, cfgReadEntry(line, sizeof line));
  EXPECT_EQ(5, state()->lineNumber);
  EXPECT_STREQ("A", state()->section);
}

TEST_F(ReaderTest, StatesAndOpenFailures) {
  char line[300];
  EXPECT_STATUS(CFG_NOT_OPEN, cfgReadLine(line, sizeof line));
  EXPECT_STATUS(CFG_END_OF_SECTION, cfgReadEntry(line, sizeof line));
  EXPECT_STATUS(CFG_NOT_OPEN, cfgInsertLine("x"));
  EXPECT_STATUS(0, cfgClose());
  EXPECT_STATUS(CFG_FILE_NOT_FOUND, cfgOpen(testTempPath("missing.ini").c_str(), "A", 0));
  EXPECT_EQ(0, state()->flags);

  // A section name is kept to 24 characters; the reader's path is the whole located path.
  std::string name(30, 'n');
  std::string path = file("[" + name + "]\n");
  ASSERT_STATUS(0, cfgOpen(path.c_str(), name.c_str(), 0));
  EXPECT_EQ(std::string(24, 'n'), state()->section);
  EXPECT_EQ(path, state()->filePath);
  EXPECT_STATUS(CFG_NOT_WRITABLE, cfgInsertLine("x"));
}

// ---- Update mode -------------------------------------------------------------------------------

TEST_F(ReaderTest, UpdateAppendsAMissingSection) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"[A]\nx\n", "[A]\nx\n\r\n[NEW.DLL]\r\n"},
      {"[A]\nx", "[A]\nx\r\n[NEW.DLL]\r\n"},
      {"", "\r\n[NEW.DLL]\r\n"},
      {"[A]\nx\n\x1Ajunk", "[A]\nx\n\r\n[NEW.DLL]\r\n\x1Ajunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    std::string path = file(c.before);
    ASSERT_STATUS(0, cfgOpen(path.c_str(), "NEW.DLL", 1));
    EXPECT_EQ(Lines{"<CFG_END_OF_SECTION>"}, rest());
    EXPECT_STREQ("", state()->section);
    cfgClose();
    EXPECT_EQ(c.after, testReadFile(path));
    // Found again, once.
    ASSERT_STATUS(0, cfgOpen(path.c_str(), "new.dll", 1));
    EXPECT_STREQ("new.dll", state()->section);
    ASSERT_STATUS(0, cfgInsertLine("k=v"));
    cfgClose();
    ASSERT_STATUS(0, cfgOpen(path.c_str(), "NEW.DLL", 0));
    EXPECT_EQ((Lines{"k=v", "<CFG_END_OF_SECTION>"}), rest());
    cfgClose();
  }
}

TEST_F(ReaderTest, UpdateRefusesWhatCannotBeAppended) {
  // A head that the search could never read back as the name is not written.
  const char* badNames[] = {"a]b", "a\nb", " lead", "trail\t"};
  std::string path = file("[A]\n");
  for (const char* name : badNames) {
    SCOPED_TRACE(name);
    EXPECT_STATUS(CFG_NOT_WRITABLE, cfgOpen(path.c_str(), name, 1));
    EXPECT_EQ(0, state()->flags);
  }
  EXPECT_STATUS(CFG_NOT_WRITABLE, cfgOpen(path.c_str(), std::string(252, 'n').c_str(), 1));
  EXPECT_EQ("[A]\n", testReadFile(path));
  ASSERT_STATUS(0, cfgOpen(path.c_str(), std::string(251, 'n').c_str(), 1));
  cfgClose();
  ASSERT_STATUS(0, cfgOpen(path.c_str(), std::string(251, 'N').c_str(), 0));
  cfgClose();

  // An over-long line stops the search inside it: nothing is inserted there.
  std::string longLine = std::string(300, 'x') + "\n[A]\n";
  path = file(longLine);
  EXPECT_STATUS(CFG_LINE_TOO_LONG, cfgOpen(path.c_str(), "B", 1));
  EXPECT_EQ(longLine, testReadFile(path));
}

TEST_F(ReaderTest, InsertLineLimits) {
  std::string tail = "[A]\n" + std::string(5000, 't') + "\n";
  std::string path = file(tail);
  ASSERT_STATUS(0, cfgOpen(path.c_str(), "A", 1));
  EXPECT_STATUS(CFG_NOT_WRITABLE, cfgInsertLine(std::string(2046, 'w').c_str()));
  std::string longest(2045, 'w');
  ASSERT_STATUS(0, cfgInsertLine(longest.c_str()));
  ASSERT_STATUS(0, cfgInsertLine(""));
  cfgClose();
  EXPECT_EQ("[A]\n" + longest + "\r\n\r\n" + std::string(5000, 't') + "\n", testReadFile(path));
}

TEST_F(ReaderTest, InsertRefusesLineEndsAndCtrlZ) {
  std::string content = "[S]\r\nA=1\r\n[T]\r\nC=3\r\n";
  std::string path = file(content);
  ASSERT_STATUS(0, cfgOpen(path.c_str(), "S", 1));
  for (const char* text : {"\x1AZ=1", "B=2\n", "B=2\rX", "\n"}) EXPECT_STATUS(CFG_NOT_WRITABLE, cfgInsertLine(text));
  cfgClose();
  EXPECT_EQ(content, testReadFile(path));
}

// Both ways of inserting: the side file that replaces the original, and the tail moved in place
// (the file has a second name, which a replacement would cut off).
class InsertPaths : public ReaderTest, public testing::WithParamInterface<bool> {
 protected:
  std::string file(const std::string& content) {
    std::string path = ReaderTest::file(content);
    if (GetParam()) {
      std::string second = testTempPath("second.ini");
      std::filesystem::remove(second);
      std::error_code error;
      std::filesystem::create_hard_link(path, second, error);
      if (error) return "";
    }
    return path;
  }
};

// A line inserted after a last line without a line end (at the end of the file or before a
// Ctrl-Z) ends that line first instead of joining it.
TEST_P(InsertPaths, AfterALastLineWithoutALineEnd) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"[S]\r\nA=1", "[S]\r\nA=1\r\nB=2\r\n"},
      {"[S]\r\nA=1\x1A", "[S]\r\nA=1\r\nB=2\r\n\x1A"},
      {"[S]\r\nA=1\x1Ajunk\n", "[S]\r\nA=1\r\nB=2\r\n\x1Ajunk\n"},
      {"[S]\r\nA=1\r", "[S]\r\nA=1\r\r\nB=2\r\n"},
      {"[S]\r\nA=1\n", "[S]\r\nA=1\nB=2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    std::string path = file(c.before);
    if (path.empty()) GTEST_SKIP() << "no hard links on this file system";
    ASSERT_STATUS(0, cfgOpen(path.c_str(), "S", 1));
    EXPECT_EQ((Lines{"A=1", "<CFG_END_OF_SECTION>"}), rest());
    ASSERT_STATUS(0, cfgInsertLine("B=2"));
    EXPECT_EQ(3, state()->lineNumber);
    EXPECT_EQ(Lines{"<CFG_END_OF_SECTION>"}, rest());
    cfgClose();
    EXPECT_EQ(c.after, testReadFile(path));
    ASSERT_STATUS(0, cfgOpen(path.c_str(), "S", 0));
    EXPECT_EQ((Lines{"A=1", "B=2", "<CFG_END_OF_SECTION>"}), rest());
    cfgClose();
  }
}

INSTANTIATE_TEST_SUITE_P(Reader, InsertPaths, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "InPlace" : "SideFile"; });

std::string linesOfSize(size_t size);

// In place on a full file system: the insertion fails with a full disk and the file is the old
// one, byte for byte (the room is taken before any old byte moves).
TEST_F(ReaderTest, InPlaceInsertOnAFullDiskKeepsTheOldFile) {
  if (plPathSeparator() == '\\') GTEST_SKIP() << "mounts a small tmpfs: Linux only";
  std::string mountPoint = testTempPath("full");
  std::filesystem::create_directory(mountPoint);
  const char* mount[] = {"/bin/mount", "-t", "tmpfs", "-o", "size=12k", "tmpfs", mountPoint.c_str(), nullptr};
  if (plRunProgram(mount, "/dev/null", 10000) != 0) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  struct Unmount {
    std::string point;
    ~Unmount() {
      const char* umount[] = {"/bin/umount", point.c_str(), nullptr};
      plRunProgram(umount, nullptr, 10000);
    }
  } unmount{mountPoint};

  // Two pages of the three: the file ends 2 bytes short of its second page's end, and a filler
  // takes the third, so the file cannot grow by a line.
  std::string old = "[S]\r\n" + linesOfSize(8190 - 5 - 1) + "\n";
  ASSERT_EQ(8190u, old.size());
  std::string path = mountPoint + "/DVR.INI";
  ASSERT_TRUE(testWriteFile(path, old));
  std::filesystem::create_hard_link(path, mountPoint + "/second.ini");
  testWriteFile(mountPoint + "/filler", std::string(64 * 1024, 'f'));  // as much as fits
  ASSERT_FALSE(testWriteFile(mountPoint + "/probe", std::string(4096, 'p'))) << "the file system is not full";

  ASSERT_STATUS(0, cfgOpen(path.c_str(), "S", 1));
  int raised = errCatch([]() { return static_cast<int>(cfgInsertLine("NEW=1")); }, [](int code) { return code; });
  EXPECT_EQ(FIL_DISK_FULL, raised);
  cfgClose();
  std::string now = testReadFile(path);
  EXPECT_EQ(old.size(), now.size());
  EXPECT_TRUE(old == now) << "the file changed";
}

TEST_F(ReaderTest, WriteFailureRaisesThroughTheCallersFrame) {
  // The full device: it opens for reading and writing, and every write fails with a full disk.
  if (plPathSeparator() == '\\') GTEST_SKIP() << "Windows has no full device that the locator's access test finds";
  const char* full = "/dev/full";
  // Everybody may write the device, so the search would pass it over as a planted file.
  plSetEnv(PL_TRUST_OVERRIDE, "yes");
  uint16_t opened = cfgOpen(full, nullptr, 1);
  plSetEnv(PL_TRUST_OVERRIDE, nullptr);
  ASSERT_STATUS(0, opened);
  int raised = errCatch([]() { return static_cast<int>(cfgInsertLine("KEY=1")); }, [](int code) { return code; });
  EXPECT_EQ(FIL_DISK_FULL, raised);
  EXPECT_NE(0, state()->flags & CFG_STATE_OPEN);  // the caller's handler closes the reader
  cfgClose();
}

// Insertion at several offsets of a file: the old bytes after the new line are unchanged, and
// the reader stands after it.
void insertAt(const std::string& path, const std::string& old, int32_t offset, const std::string& text) {
  SCOPED_TRACE("offset " + std::to_string(offset) + ", length " + std::to_string(text.size()));
  ASSERT_TRUE(testWriteFile(path, old));
  ASSERT_STATUS(0, cfgOpen(path.c_str(), nullptr, 1));
  ASSERT_STATUS(0, cfgSeek(offset));
  ASSERT_STATUS(0, cfgInsertLine(text.c_str()));
  // At the end of a file whose last line has no line end, that line is ended first.
  const std::string lineEnd = offset > 0 && static_cast<size_t>(offset) == old.size() && old.back() != '\n' ? "\r\n" : "";
  const int32_t at = offset + static_cast<int32_t>(lineEnd.size());
  ConfigState* s = ctxConfigState();
  EXPECT_EQ(at, s->lineStart);
  EXPECT_EQ(1, s->lineNumber);
  EXPECT_EQ(at + static_cast<int32_t>(text.size()) + 2, s->bufferBase + (s->cursor - s->buffer));
  // The next read gives the old bytes from the offset to their line end.
  std::string next = old.substr(static_cast<size_t>(offset), old.find('\n', static_cast<size_t>(offset)) - offset);
  char line[300];
  if (static_cast<size_t>(offset) < old.size()) {
    ASSERT_STATUS(0, cfgReadLine(line, sizeof line));
    EXPECT_EQ(next, line);
  } else {
    EXPECT_STATUS(CFG_END_OF_SECTION, cfgReadLine(line, sizeof line));
  }
  cfgClose();
  std::string now = testReadFile(path);
  ASSERT_EQ(old.size() + lineEnd.size() + text.size() + 2, now.size());
  EXPECT_TRUE(now.compare(0, offset, old, 0, offset) == 0) << "bytes before the new line changed";
  EXPECT_EQ(lineEnd + text + "\r\n", now.substr(offset, lineEnd.size() + text.size() + 2));
  EXPECT_TRUE(now.compare(at + text.size() + 2, std::string::npos, old, offset) == 0)
      << "bytes after the new line changed";
}

std::string linesOfSize(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += "KEY" + std::to_string(i * 7919 % 100000) + "=value " + std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

TEST_F(ReaderTest, InsertInto10000Bytes) {
  std::string old = linesOfSize(10000);
  std::string path = testTempPath("ten.ini");
  for (int32_t offset : {0, 1, 100, 2046, 2047, 2048, 4096, 9999, 10000})
    insertAt(path, old, offset, "NEW=inserted line");
  for (int32_t offset : {0, 2048, 5003}) insertAt(path, old, offset, std::string(2000, 'L'));
  insertAt(path, old, 100, "");
}

TEST_F(ReaderTest, InsertInto1MiB) {
  std::string old = linesOfSize(1 << 20);
  std::string path = testTempPath("big.ini");
  for (int32_t offset : {0, 777, 1 << 19, (1 << 20) - 2048, (1 << 20) - 1, 1 << 20})
    insertAt(path, old, offset, "NEW=inserted line");
}

// ---- Nesting -----------------------------------------------------------------------------------

TEST_F(ReaderTest, NestedThreeDeepResumeExactly) {
  std::string a = file("[X]\na1\na2\na3\n", "a.ini");
  std::string b = file("[Q]\nq\n[Y]\nb1\nb2\n[Z]\n", "b.ini");
  std::string c = file("[Z]\nc1\n", "c.ini");
  char line[300];
  ASSERT_STATUS(0, cfgOpen(a.c_str(), "X", 0));
  ASSERT_STATUS(0, cfgReadLine(line, sizeof line));
  ASSERT_STATUS(0, cfgOpen(b.c_str(), "Y", 0));
  ASSERT_STATUS(0, cfgReadLine(line, sizeof line));
  EXPECT_STREQ("b1", line);
  ASSERT_STATUS(0, cfgOpen(c.c_str(), "Z", 0));
  EXPECT_EQ((Lines{"c1", "<CFG_END_OF_SECTION>"}), rest());

  ASSERT_STATUS(0, cfgClose());
  EXPECT_EQ(b, state()->filePath);
  EXPECT_STREQ("Y", state()->section);
  EXPECT_EQ(4, state()->lineNumber);
  EXPECT_EQ((Lines{"b2", "<CFG_END_OF_SECTION>"}), rest());

  ASSERT_STATUS(0, cfgClose());
  EXPECT_EQ(a, state()->filePath);
  EXPECT_STREQ("X", state()->section);
  EXPECT_EQ(2, state()->lineNumber);
  EXPECT_EQ((Lines{"a2", "a3", "<CFG_END_OF_SECTION>"}), rest());
  ASSERT_STATUS(0, cfgClose());
  ConfigState zero{};
  EXPECT_EQ(0, std::memcmp(&zero, state(), sizeof zero));
}

TEST_F(ReaderTest, FailedNestedOpenRestoresTheOuterReader) {
  std::string a = file("[X]\na1\na2\n", "a.ini");
  std::string b = file("[Y]\nb1\n", "b.ini");
  char line[300];
  ASSERT_STATUS(0, cfgOpen(a.c_str(), "X", 1));
  ASSERT_STATUS(0, cfgReadLine(line, sizeof line));
  EXPECT_STATUS(CFG_FILE_NOT_FOUND, cfgOpen(testTempPath("none.ini").c_str(), "X", 0));
  EXPECT_STATUS(CFG_SECTION_NOT_FOUND, cfgOpen(b.c_str(), "NONE", 0));
  // A second read-write open of the same file is refused by its share mode.
  EXPECT_STATUS(CFG_OPEN_FAILED, cfgOpen(a.c_str(), "X", 1));
  EXPECT_EQ(2, state()->lineNumber);
  EXPECT_EQ((Lines{"a2", "<CFG_END_OF_SECTION>"}), rest());
}

TEST_F(ReaderTest, NoMemoryForANestedReader) {
  std::string a = file("[X]\na1\na2\n", "a.ini");
  std::string b = file("[Y]\nb1\n", "b.ini");
  char line[300];
  ASSERT_STATUS(0, cfgOpen(a.c_str(), "X", 0));
  ASSERT_STATUS(0, cfgReadLine(line, sizeof line));
  int live = memLiveCount();
  // Fail the n-th allocation of the nested open, for n = 1, 2, ... until the open succeeds.
  uint16_t status = CFG_NO_MEMORY;
  int n = 1;
  for (; n < 100 && status != 0; ++n) {
    plHeapFailAt(static_cast<uint32_t>(n), false);
    status = cfgOpen(b.c_str(), "Y", 0);
    plHeapFailAt(0, false);
    if (status == 0) break;
    SCOPED_TRACE(n);
    EXPECT_TRUE(status == CFG_NO_MEMORY || status == CFG_OPEN_FAILED) << statusName(status);
    EXPECT_EQ(a, state()->filePath);
    EXPECT_EQ(2, state()->lineNumber);
  }
  ASSERT_STATUS(0, status);
  EXPECT_GT(n, 2);  // the saved copy and the buffer each failed once
  cfgClose();
  EXPECT_EQ(live, memLiveCount());
  EXPECT_EQ((Lines{"a2", "<CFG_END_OF_SECTION>"}), rest());
}

}  // namespace
