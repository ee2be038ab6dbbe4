// SPDX-License-Identifier: MIT
// The windowed-program test on real and made-up executables.
#include "runtime/windowed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/child.h"

namespace {

// A PE header good enough for the test: DOS header, signature, file header, optional header.
std::string peImage(uint16_t optionalSize, uint16_t subsystem, bool goodSignature = true) {
  std::string image(64 + 4 + 20 + optionalSize, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  image[60] = 64;
  std::memcpy(&image[64], goodSignature ? "PE\0\0" : "PX\0\0", 4);
  image[64 + 4 + 16] = static_cast<char>(optionalSize & 0xFF);
  image[64 + 4 + 17] = static_cast<char>(optionalSize >> 8);
  if (optionalSize > 69) {
    image[64 + 24 + 68] = static_cast<char>(subsystem);
  }
  return image;
}

TEST(WindowedProgram, RealExecutablesAnswerByTheirSubsystem) {
  EXPECT_EQ(rtIsWindowedFile(PE_GUI_PATH), 1) << PE_GUI_PATH;
  EXPECT_EQ(rtIsWindowedFile(PE_CONSOLE_PATH), 0);
  EXPECT_EQ(rtIsWindowedProgram(), 0) << "the test program itself is no GUI program";
}

TEST(WindowedProgram, HeadersOtherThanA32BitGuiProgramAnswerZero) {
  struct Case {
    const char* name;
    std::string content;
    int answer;
  } cases[] = {
      {"gui.exe", peImage(224, 2), 1},
      {"console.exe", peImage(224, 3), 0},
      {"pe64.exe", peImage(240, 2), 0},
      {"badsig.exe", peImage(224, 2, false), 0},
      {"short.exe", peImage(224, 2).substr(0, 200), 0},
      {"elf.bin", std::string("\x7f" "ELF") + std::string(300, '\0'), 0},
      {"empty.exe", "", 0},
  };
  for (const Case& c : cases) {
    std::string path = testTempPath(c.name);
    ASSERT_TRUE(testWriteFile(path, c.content));
    EXPECT_EQ(rtIsWindowedFile(path.c_str()), c.answer) << c.name;
    // No handle is left open: an exclusive open succeeds (on POSIX read opens never conflict).
    PlFile exclusive = plFileOpen(path.c_str(), PL_ACCESS_READ | PL_ACCESS_WRITE, 0, PL_OPEN_EXISTING);
    EXPECT_NE(exclusive, PL_NO_FILE) << c.name;
    plFileClose(exclusive);
  }
  EXPECT_EQ(rtIsWindowedFile(testTempPath("missing.exe").c_str()), 0);
  EXPECT_EQ(rtIsWindowedFile(""), 0);
}

}  // namespace
