// SPDX-License-Identifier: MIT
// Child processes for tests that must see a real process end: its standard output and exit code.
// A test program registers routines by name; runChild starts the same program again with
// "--child NAME args..." and collects what it printed and how it ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using TestChildRoutine = int (*)(int argc, char** argv);

struct TestChildRegistration {
  TestChildRegistration(const char* name, TestChildRoutine routine);
};

#define TEST_CHILD(name)                                                          \
  static int testChild_##name(int argc, char** argv);                             \
  static TestChildRegistration testChildRegistration_##name(#name, testChild_##name); \
  static int testChild_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)

struct ChildResult {
  int exitStatus;      // as the parent sees it (plExitStatusOf); -1 when it did not run or end
  std::string output;  // its standard output, carriage returns removed
};

ChildResult runChild(const char* name, const std::vector<std::string>& arguments = {});
int testRunChild(const char* name, int argc, char** argv);

// A program of this tree (a test program, a tool) as a child: the words that start it and the
// run itself (plRunProgram). When the tests run under an emulator (a cross build for another Linux,
// under qemu-user, which cannot exec the target's programs by itself) the emulator's command comes
// first. Programs of the host (sh, mkfifo, ip) go to plRunProgram as they are.
std::vector<std::string> testProgramCommand(const std::vector<std::string>& words);
int testRunProgram(const std::vector<std::string>& words, const char* outputPath, uint32_t timeoutMs);
// Whether the tests run under such an emulator (with the reason for the tests it cannot carry).
bool testUnderEmulator();

// A fresh empty directory under the system's temporary directory, removed with its files at the
// end of the test program; and a path inside it.
std::string testTempDir();
std::string testTempPath(const char* name);
// Writes a file whole (binary); false on failure.
bool testWriteFile(const std::string& path, const std::string& content);
std::string testReadFile(const std::string& path);
