// SPDX-License-Identifier: MIT
// The dvrmsg tool, run as a program against the product's ERROR.DVR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/msgfile.h"
#include "platform/platform.h"
#include "support/child.h"

namespace {

// Runs the built dvrmsg program as a child process and compares its exit status and captured
// output with expected text. Tests go through dvrmsg(), which returns both in a ToolRun. Most name
// the message file with --file. The last three instead let the tool find it through DOVRANE, so
// they change this process's environment before starting the child and put it back afterwards. The
// exit statuses pinned down are 0 for success, 1 for a number without a record, 2 for bad usage
// and 3 when there is no message file.
const std::string kErrorFile = std::string(VADEVEV_SOURCE_DIR) + "/examples/ERROR.DVR";

struct ToolRun {
  int exitStatus;
  std::string output;
};

// Puts the program's path in front of the arguments, has the output written to a file and reads
// that file back into the result.
ToolRun dvrmsg(std::vector<std::string> arguments) {
  std::string out = testTempPath("dvrmsg.out");
  arguments.insert(arguments.begin(), DVRMSG_PATH);
  int status = testRunProgram(arguments, out.c_str(), 60000);
  std::string text;
  // Carriage returns are dropped so the expected texts can use a bare \n even where text output
  // ends lines with CR LF.
  for (char c : testReadFile(out))
    if (c != '\r') text += c;
  return {status, text};
}

TEST(Dvrmsg, PrintsTheSelectedPartsOfEachNumber) {
  // The numbers are given in descending order and must come back that way: output follows the
  // arguments, not the file, whose records ascend. 2112 is padded to 02112.
  ToolRun message = dvrmsg({"--file", kErrorFile, "9279", "2112"});
  EXPECT_EQ(message.exitStatus, 0);
  EXPECT_EQ(message.output,
            "09279 DVR UPR The requested network protocol is not loaded.\n"
            "02112 DVR DFL The disk is full.\n");
  // --reason replaces the message line instead of adding to it, so the label must stand at
  // position 0. rfind with a start of 0 can match only there, which makes it a starts-with test.
  ToolRun reason = dvrmsg({"--reason", "--file", kErrorFile, "2112"});
  EXPECT_EQ(reason.output.rfind("      REASON: A write failed", 0), 0u) << reason.output;
  EXPECT_EQ(reason.output.find("REMEDY"), std::string::npos);
  ToolRun remedy = dvrmsg({"--remedy", "--file", kErrorFile, "2112"});
  EXPECT_EQ(remedy.output.rfind("      REMEDY: Free space", 0), 0u) << remedy.output;
  // --all gives message, reason and remedy in that order, with a blank line between the parts.
  ToolRun all = dvrmsg({"--all", "--file", kErrorFile, "2112"});
  EXPECT_EQ(all.output.rfind("02112 DVR DFL The disk is full.\n\n      REASON: ", 0), 0u) << all.output;
  EXPECT_NE(all.output.find("\n\n      REMEDY: "), std::string::npos);
}

TEST(Dvrmsg, ExitStatusTellsFoundNotFoundAndBadUsage) {
  // A number without a record does not stop the run: 9279 is still printed, and the status 1
  // speaks for the whole call. The line for 5 carries number 00133, not 00005.
  ToolRun missing = dvrmsg({"--file", kErrorFile, "9279", "5"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.output,
            "09279 DVR UPR The requested network protocol is not loaded.\n"
            "00133 DVR IVE ERROR 00005 NOT FOUND IN ERROR.DVR\n");
  ToolRun noFile = dvrmsg({"--file", kErrorFile + ".none", "9279"});
  EXPECT_EQ(noFile.exitStatus, 3) << "no ERROR.DVR has an exit status of its own";
  EXPECT_EQ(noFile.output, "00134 DVR CNO ERROR.DVR NOT FOUND LOOKING UP ERROR 09279\n");
  // Each list must be refused as usage: no number, an unknown option, a trailing letter, one more
  // than 16 bits hold, a negative number, --file without its value, a value on a flag, and a
  // shortened option name.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"--bogus", "1"}, {"12x"}, {"65536"}, {"-5"}, {"--file"}, {"--all=1", "5"}, {"--fil", "x", "5"}}) {
    EXPECT_EQ(dvrmsg(bad).exitStatus, 2) << (bad.empty() ? "no arguments" : bad[0]);
  }
  ToolRun help = dvrmsg({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.output.rfind("usage: dvrmsg", 0), 0u);
  EXPECT_NE(help.output.find("Environment:\n  DOVRANE"), std::string::npos) << help.output;
}

TEST(Dvrmsg, TakesGnuStyleOptions) {
  ToolRun joined = dvrmsg({"--file=" + kErrorFile, "--reason", "2112"});
  EXPECT_EQ(joined.exitStatus, 0);
  EXPECT_EQ(joined.output.rfind("      REASON: A write failed", 0), 0u) << joined.output;
  // The -- ends the options, so what follows is read as a number even if it starts with dashes.
  ToolRun ended = dvrmsg({"--file", kErrorFile, "--", "9279"});
  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.output.rfind("09279 ", 0), 0u) << ended.output;
  EXPECT_EQ(dvrmsg({"--file", kErrorFile, "--", "--all"}).exitStatus, 2) << "after --, --all is a number";
  ToolRun version = dvrmsg({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.output, "dvrmsg (vadevev) 1.0.0\ninterface version 102\n");
}

TEST(Dvrmsg, FindsErrorDvrAsTheLibraryDoes) {
  std::string saved = plGetEnv("DOVRANE") != nullptr ? plGetEnv("DOVRANE") : "";
  // Unset and set-but-empty both leave saved empty, so had keeps them apart; the restore passes
  // nullptr only if the variable was unset.
  bool had = plGetEnv("DOVRANE") != nullptr;
  plSetEnv("DOVRANE", (std::string(VADEVEV_SOURCE_DIR) + "/examples").c_str());
  ToolRun found = dvrmsg({"12703"});
  plSetEnv("DOVRANE", testTempDir().c_str());
  ToolRun notFound = dvrmsg({"12703"});
  plSetEnv("DOVRANE", had ? saved.c_str() : nullptr);
  EXPECT_EQ(found.exitStatus, 0);
  EXPECT_EQ(found.output, "12703 DVR CTM There is not enough memory to start a thread's work.\n");
  EXPECT_EQ(notFound.exitStatus, 3);
  EXPECT_EQ(notFound.output, "00134 DVR CNO ERROR.DVR NOT FOUND LOOKING UP ERROR 12703\n");
}

TEST(Dvrmsg, AFifoNamedErrorDvrIsReportedAsNotFoundWithoutWaiting) {
  if (plPathSeparator() == '\\') GTEST_SKIP() << "Windows has no FIFOs in its file system";
  std::string dir = testTempDir();
  std::string fifo = dir + "/ERROR.DVR";
  const char* mkfifo[] = {"/usr/bin/mkfifo", fifo.c_str(), nullptr};
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A tool
  // that simply opened the path would hang instead of reporting 134.
  ASSERT_EQ(plRunProgram(mkfifo, nullptr, 30000), 0);
  std::string saved = plGetEnv("DOVRANE") != nullptr ? plGetEnv("DOVRANE") : "";
  bool had = plGetEnv("DOVRANE") != nullptr;
  plSetEnv("DOVRANE", dir.c_str());
  ToolRun tool = dvrmsg({"42"});
  plSetEnv("DOVRANE", had ? saved.c_str() : nullptr);
  EXPECT_EQ(tool.exitStatus, 3);
  EXPECT_EQ(tool.output, "00134 DVR CNO ERROR.DVR NOT FOUND LOOKING UP ERROR 00042\n");
}

TEST(Dvrmsg, APathTooLongForTheLibrarysBufferIsNotTakenByTheToolEither) {
  // msgLookup locates ERROR.DVR in a buffer of 128 characters; a longer path does not fit, and the
  // library falls back to the bare name. The tool shows what the library would show.
  std::string dir = testTempDir() + std::string(1, plPathSeparator());
  // Pads the directory to at least 125 characters: a prefix of 40 gets 85 letters, one of 125 or
  // more gets a single letter so the name is not empty. A separator and the nine characters of
  // ERROR.DVR then make at least 135, past the 128 of the buffer.
  dir += std::string(dir.size() < 125 ? 125 - dir.size() : 1, 'd');
  ASSERT_TRUE(plDirCreate(dir.c_str())) << dir;
  std::string file = dir + std::string(1, plPathSeparator()) + "ERROR.DVR";
  ASSERT_GE(file.size(), static_cast<size_t>(MSG_PATH_SIZE));
  // A full copy of the message file lies at the long path, so "not found" can come only from the
  // length.
  ASSERT_TRUE(testWriteFile(file, testReadFile(kErrorFile)));
  std::string saved = plGetEnv("DOVRANE") != nullptr ? plGetEnv("DOVRANE") : "";
  bool had = plGetEnv("DOVRANE") != nullptr;
  plSetEnv("DOVRANE", dir.c_str());
  ToolRun tool = dvrmsg({"12703"});
  char text[MSG_TEXT_SIZE];
  // The library is asked in this process while DOVRANE still holds the long path. Its status 134
  // must match the number in the tool's message.
  uint16_t status = msgText(12703, text);
  plSetEnv("DOVRANE", had ? saved.c_str() : nullptr);
  EXPECT_EQ(status, 134);
  EXPECT_EQ(tool.exitStatus, 3);
  EXPECT_EQ(tool.output, "00134 DVR CNO ERROR.DVR NOT FOUND LOOKING UP ERROR 12703\n");
}

}  // namespace
