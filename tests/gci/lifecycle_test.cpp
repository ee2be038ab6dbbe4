// SPDX-License-Identifier: MIT
// gciSubInit, gciDone and the status queries, over DVR.INI sections without transports that
// load (the loading cases with real transports are in loader_test.cpp).
#include <cstdlib>
#include <filesystem>

#include "gci/gci_fixture.h"

namespace {

using LifecycleTest = GciTest;

// No DVR.INI is written and no start is made here, so this pins what each query does on its own:
// the version is answered anyway, while the instance count and the node identifier need a start.
TEST_F(LifecycleTest, QueriesBeforeInitialisation) {
  uint16_t version = 0;
  EXPECT_GCI(0, gciGetVersion(&version));
  EXPECT_EQ(102, version);
  // The 77 is a marker: reading 0 afterwards shows that the count is written even when the call
  // returns GCI_NOT_INITIALISED. The node buffer, in contrast, keeps its first byte.
  uint16_t count = 77;
  EXPECT_GCI(GCI_NOT_INITIALISED, gciGetNumInst(&count));
  EXPECT_EQ(0, count);
  uint8_t node[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_GCI(GCI_NOT_INITIALISED, gciGetNodeId(node));
  EXPECT_EQ(1, node[0]);
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciGetVersion(nullptr));
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciGetNumInst(nullptr));
  gciDone();  // harmless
}

TEST_F(LifecycleTest, SectionStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    uint16_t status;
  } cases[] = {
      {"only DEBUG", {"DEBUG=1"}, GCI_NO_COMDLL},
      {"empty section", {}, GCI_NO_COMDLL},
      {"remarks only", {"REMARK=x", "; comment"}, GCI_NO_COMDLL},
      {"another catalog keyword", {"DEBUG=1", "SESSIONS=4"}, GCI_BAD_KEYWORD},
      {"missing library", {"COMDLL=no-such-transport"}, GCI_NONE_LOADED},
      {"too long a library name", {"COMDLL=" + std::string(128, 'a')}, GCI_NONE_LOADED},
      {"unknown keyword", {"NOSUCHWORD=1"}, CFG_BAD_KEYWORD},
      {"no equal sign", {"COMDLL"}, CFG_MISSING_EQUAL},
      {"empty value", {"COMDLL="}, CFG_MISSING_VALUE},
  };
  // The rows share one fixture, so config() replaces DVR.INI for each row, and whatever a row
  // leaves switched on has to be undone inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config(c.lines);
    int live = memLiveCount();
    EXPECT_GCI(c.status, gciSubInit("TEST"));
    uint16_t count = 9;
    EXPECT_GCI(GCI_NOT_INITIALISED, gciGetNumInst(&count)) << "a failed start leaves it uninitialised";
    // A start that fails after reading DEBUG=1 leaves tracing on, which would carry over into the
    // next row.
    trcSetLevel(0);
    EXPECT_EQ(live, memLiveCount()) << "a failed start leaves nothing allocated";
  }
  // The box counter is cleared in SetUp and not per row, so it sums over the whole table: the
  // three rows with a CFG_ status give one box each, the GCI_ rows none.
  EXPECT_EQ(3, gciBoxes().count) << "each reader failure is reported to a person first";
}

// The directory made by SetUp holds no DVR.INI yet, so the first start fails on the file; after
// config() the file exists, and the same call fails on the section.
TEST_F(LifecycleTest, FileAndSectionMissing) {
  EXPECT_GCI(CFG_FILE_NOT_FOUND, gciSubInit("TEST"));
  config({"COMDLL=x"}, "SOMEONE");
  EXPECT_GCI(CFG_SECTION_NOT_FOUND, gciSubInit("TEST"));
  EXPECT_GCI(CFG_SECTION_NOT_FOUND, gciSubInit("someone-else"));
}

TEST_F(LifecycleTest, ProgramNameMustLeaveRoomForTheSection) {
  // The section is the program name plus ".DLL": 27 characters give 31 and are accepted, 28 give
  // 32 and are refused.
  std::string name27(27, 'P'), name28(28, 'P');
  config({"DEBUG=1"}, name27.c_str());
  EXPECT_GCI(GCI_NO_COMDLL, gciSubInit(name27.c_str()));
  // The file does hold the section of the long name, so the refusal can only come from the length
  // and not from a failed search.
  config({"DEBUG=1"}, name28.c_str());
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciSubInit(name28.c_str())) << "never read as a cut name";
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciSubInit(nullptr));
}

TEST_F(LifecycleTest, DebugThenMissingLibraryTracesThreeLinesAndTheDetail) {
  config({"DEBUG=1", "COMDLL=no-such-transport"});
  std::vector<std::string> got = traced([] { EXPECT_GCI(GCI_NONE_LOADED, gciSubInit("TEST")); });
  // Must be an ASSERT, since the lines below index up to got[3]. The detail may run on, hence at
  // least four and not exactly four.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ("VXTGCI: General Communication Interface Tracing On", got[0]);
  EXPECT_EQ("VXTGCI: GCI loaded at " + hex4(gciEntryAddress()), got[1]);
  EXPECT_EQ("VXTGCI: Unable to load DLL \"no-such-transport\"; NT error code = 126", got[2]);
  // Searching backwards from position 0 can match only at the very start, so 0 means that the line
  // has this prefix.
  EXPECT_EQ(0u, got[3].rfind("VXTGCI: ", 0));
  EXPECT_NE(std::string::npos, got[3].find("no-such-transport")) << got[3];
}

TEST_F(LifecycleTest, DebugWithFileTracesIntoIt) {
  std::string file = path("gci.trc");
  config({"DEBUG=2," + file});
  EXPECT_GCI(GCI_NO_COMDLL, gciSubInit("TEST"));
  // The start failed for want of a COMDLL, yet the level stays at 1: tracing set up by DEBUG
  // outlives a failed start.
  EXPECT_EQ(1, trcLevel()) << "the digit before the comma has no effect";
  std::vector<std::string> got = lines(testReadFile(file));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("VXTGCI: General Communication Interface Tracing On", got[0]);
#if !defined(_WIN32)
  // Comparing the whole mode, rather than testing single bits, also fails when the group or others
  // get any access.
  auto perms = std::filesystem::status(file).permissions();
  EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, perms);
#endif  // Windows files carry no owner-only mode bits
}

TEST_F(LifecycleTest, TraceLevelAboveOneComesFromTheEnvironmentOnly) {
  struct Case {
    const char* variable;
    int level;
  } cases[] = {{nullptr, 1}, {"2", 2}, {"7", 7}, {"1", 1}, {"0", 1}, {"-3", 1}, {"2x", 1}, {"", 1}};
  // The 9 is there to be ignored: if the digit in the file counted, no row would get its expected
  // level.
  config({"DEBUG=9," + path("level.trc")});
  // A value counts only when all of it is a number above 1: "7" gives 7, while "2x", "-3", "0" and
  // the empty text fall back to 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable != nullptr ? c.variable : "unset");
    plSetEnv("VADEVEV_TRACE_LEVEL", c.variable);
    gciSubInit("TEST");
    EXPECT_EQ(c.level, trcLevel());
    // Cleared after each row, so that the next level read comes from that row's own start.
    trcSetLevel(0);
    trcResetForTest();
  }
  plSetEnv("VADEVEV_TRACE_LEVEL", "2");
  config({"COMDLL=nothing"});
  gciSubInit("TEST");
  EXPECT_EQ(0, trcLevel()) << "without DEBUG there is no trace at all";
  // The fixture restores only DOVRANE, so this variable has to be unset here or later tests in the
  // process would trace at level 2.
  plSetEnv("VADEVEV_TRACE_LEVEL", nullptr);
}

TEST_F(LifecycleTest, TraceFileThatCannotBeOpenedIsReported) {
  // The parent directory is never created, so opening the file fails. The start still goes on to
  // its usual GCI_NO_COMDLL.
  config({"DEBUG=1," + path("missing-dir/gci.trc")});
  std::vector<std::string> got = traced([] { EXPECT_GCI(GCI_NO_COMDLL, gciSubInit("TEST")); });
  EXPECT_EQ(1, gciBoxes().count);
  EXPECT_NE(std::string::npos, gciBoxes().text.find("cannot open specified file to log debug output"));
  ASSERT_FALSE(got.empty()) << "the lines go to the stream in use";
}

TEST_F(LifecycleTest, TraceFifoWithoutReaderIsRefusedAtOnce) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no FIFOs in its file system";
#else
  // Opening a FIFO for writing normally blocks until a reader comes, and none ever does here; a
  // plain open would hang the test instead of failing it.
  std::string fifo = path("trace.fifo");
  ASSERT_EQ(0, std::system(("mkfifo '" + fifo + "'").c_str()));
  config({"DEBUG=1," + fifo});
  EXPECT_GCI(GCI_NO_COMDLL, gciSubInit("TEST"));
  EXPECT_EQ(1, gciBoxes().count) << "reported as a file that cannot be opened";
#endif
}

TEST_F(LifecycleTest, TraceFileSomeoneElsePreparedIsRefusedSayingWhy) {
  if (plPathSeparator() == '\\') GTEST_SKIP() << "POSIX symbolic links (reparse points: trust_test)";
  std::string target = path("target");
  ASSERT_TRUE(testWriteFile(target, "keep"));
  std::filesystem::create_symlink(target, path("gci.trc"));
  config({"DEBUG=1," + path("gci.trc")});
  EXPECT_GCI(GCI_NO_COMDLL, gciSubInit("TEST"));
  EXPECT_EQ(1, gciBoxes().count);
  EXPECT_NE(std::string::npos, gciBoxes().text.find("cannot open specified file to log debug output: it is a symbolic link"))
      << gciBoxes().text;
  // The link's target keeps its content, which shows that the trace neither truncated it nor wrote
  // through the link.
  EXPECT_EQ("keep", testReadFile(target));
}

// A DVR.INI that other users could have planted is not read; with tracing on, a line says why.
TEST_F(LifecycleTest, APlantedConfigurationIsNotReadAndTheTraceSaysWhy) {
  if (plPathSeparator() == '\\') GTEST_SKIP() << "Windows files are guarded by their access lists: nothing is refused";
  config({"DEBUG=1"});
  // path("") ends in a separator; it is dropped because the trace line names the directory without
  // one.
  std::string dir = path("");
  dir.pop_back();
  std::filesystem::permissions(dir, std::filesystem::perms(0777));
  // Tracing is switched on by hand because the DEBUG line stands in the very file that is not
  // read.
  trcSetLevel(1);
  std::vector<std::string> got = traced([] { EXPECT_GCI(CFG_FILE_NOT_FOUND, gciSubInit("TEST")); });
  // Restored before the first ASSERT, which could leave the test early with the directory still
  // open to everyone.
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ("VXTGCI: Skipped \"" + path("DVR.INI") + "\": it lies in " + dir + ", a directory other users may write",
            got[0]);
}

TEST_F(LifecycleTest, TooLongDebugValueOpensNoFileByItsCutName) {
  std::string value = "1," + path("");
  // Pads the value to 270 characters in all; "1," and the directory must together stay below that,
  // or the unsigned subtraction wraps.
  value += std::string(270 - value.size(), 'f');  // over 255, within an entry line
  // The name that a cut at 255 characters would leave: 2 for "1," and 253 of the path. Neither
  // this file nor the one with the full name may appear.
  std::string cut = value.substr(2, 253);
  config({"DEBUG=" + value});
  EXPECT_GCI(GCI_NO_COMDLL, gciSubInit("TEST"));
  EXPECT_EQ(1, gciBoxes().count);
  EXPECT_FALSE(std::filesystem::exists(cut));
  EXPECT_FALSE(std::filesystem::exists(value.substr(2)));
}

// Exactly two lines: with nothing loaded, gciDone traces its own line but none for a network.
TEST_F(LifecycleTest, DoneIsTracedAlsoWhenNotInitialised) {
  trcSetLevel(1);
  std::vector<std::string> got = traced([] {
    gciDone();
    uint16_t count;
    gciGetNumInst(&count);
  });
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("VXTGCI: Done", got[0]);
  EXPECT_EQ("VXTGCI: Get # Of Networks", got[1]);
}

}  // namespace
