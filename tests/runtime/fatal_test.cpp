// SPDX-License-Identifier: MIT
// Fatal error reporting: the message box in text and coded form, the program name, the service
// test and the process exit.
#include "runtime/fatal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/child.h"

namespace {

// Checks what a fatal error shows, how the program name is taken from a command line, how the
// service test caches its answer, and how rtExit ends the process. The message tests install a
// hook that records the box in the global shown, so ReportMessage runs without a real box and its
// text, caption, style and owner can be compared. The exit test needs a child process, since the
// call does not return.
struct Shown {
  std::string text, caption;
  uint32_t style = 0;
  // Starts at 1 so that the expected owner 0 can only come from the hook.
  uintptr_t owner = 1;
};
Shown shown;

class ReportMessageTest : public testing::Test {
 protected:
  void SetUp() override {
    // Clears what an earlier test recorded, so that a box that never appears cannot pass.
    shown = Shown{};
    plSetMessageBoxHook([](uintptr_t owner, const char* text, const char* caption, uint32_t style) {
      shown = Shown{text, caption, style, owner};
      return 1;
    });
  }
  void TearDown() override { plSetMessageBoxHook(nullptr); }
};

TEST_F(ReportMessageTest, TextFormShowsTextWithBlanksForTabsUnderItsCaption) {
  EXPECT_EQ(ReportMessage(1, 0, 1, 0, 0x11010, "a\tb\r\nc\t", "Cap"), 1);
  EXPECT_EQ(shown.text, "a b\r\nc ");
  EXPECT_EQ(shown.caption, "Cap");
  EXPECT_EQ(shown.style, 0x11010u);
  EXPECT_EQ(shown.owner, 0u);
}

TEST_F(ReportMessageTest, StyleZeroIsShownAsTheFatalStyle) {
  ReportMessage(1, 0, 1, 0, 0, "x", "y");
  EXPECT_EQ(shown.style, 0x11030u);
}

TEST_F(ReportMessageTest, CodedFormNamesItsArgumentsUnderTheFatalCaption) {
  ReportMessage(1, 15, 1, 0, 0);
  EXPECT_EQ(shown.text, "ReportMessage called with (1,15,1,0,0)");
  EXPECT_EQ(shown.caption, "Dovrane Fatal Error");
  EXPECT_EQ(shown.style, 0x11030u);
  // The fourth number is printed in hexadecimal and the others in decimal: 0x1f gives 1f, but
  // 0x11010 gives 69648.
  ReportMessage(2, -3, 7, 0x1f, 0x11010);
  EXPECT_EQ(shown.text, "ReportMessage called with (2,-3,7,1f,69648)");
}

TEST_F(ReportMessageTest, TextsOverTheBufferAreCutAt499Characters) {
  std::string longText(2000, 'x');
  ReportMessage(1, 0, 1, 0, 0, longText.c_str(), "c");
  EXPECT_EQ(shown.text, std::string(499, 'x'));
}

TEST(ProgramName, CommandLinesGiveTheUpperCaseNameWithoutPathOrExtension) {
  struct Case {
    const char* line;
    const char* name;
  } cases[] = {
      {"C:\\TOOLS\\Loader.EXE /q", "LOADER"},
      {"tool", "TOOL"},
      {".hidden.exe", ".HIDDEN.EXE"},
      {"/usr/bin/gciping -v", "GCIPING"},
      {"\"C:\\Program Files\\x\\Srv.exe\" a", "PROGRAM"},  // cut at the first blank, inside the quotes
      {"C:\\Dir.d\\app", "APP"},
      {"a:b.c", "B"},
      {"", ""},
  };
  char name[256];
  for (const Case& c : cases) {
    rtProgramNameOf(c.line, name);
    EXPECT_STREQ(name, c.name) << c.line;
  }
}

TEST(ProgramName, OverLongCommandLineIsCutNeverOverrun) {
  std::string line(1000, 'a');
  char name[300];
  // The fill shows how far the call writes: 255 characters and the terminator end at index 255, so
  // index 257 must still hold the mark.
  std::memset(name, '#', sizeof name);
  rtProgramNameOf(line.c_str(), name);
  EXPECT_EQ(std::strlen(name), 255u);
  EXPECT_EQ(name[257], '#');
  rtProgramName(name);
  EXPECT_STREQ(name, "FATAL_TEST");
}

TEST(ServiceTest, ServiceMutexDecidesOnceAndTheAnswerIsKept) {
  char program[256];
  rtProgramName(program);
  std::string mutexName = std::string(program) + " as a Service";
  // The answer is kept for the whole process, so it is dropped before each fresh decision.
  rtResetServiceState();
  EXPECT_EQ(rtIsService(), 0);
  PlHandle announced = plNamedMutexCreate(mutexName.c_str());
  ASSERT_NE(announced, 0u);
  EXPECT_EQ(rtIsService(), 0) << "found to be an application before the mutex existed";
  rtResetServiceState();
  EXPECT_EQ(rtIsService(), 1);
  plHandleClose(announced);
  EXPECT_EQ(rtIsService(), 1) << "cached";
  // Keeps the cached 1 from reaching later tests.
  rtResetServiceState();
}

TEST_CHILD(exitWithCode) {
  // Neither a line end nor a flush follows, so the text depends on rtExit to flush it.
  std::printf("bye");
  rtExit(std::atoi(argv[0]));
}

TEST(RtExit, EndsTheProcessWithTheCodeAfterFlushingOutput) {
  ChildResult r = runChild("exitWithCode", {"4"});
  EXPECT_EQ(r.exitStatus, 4);
  EXPECT_EQ(r.output, "bye");
}

}  // namespace
