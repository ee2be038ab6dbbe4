// SPDX-License-Identifier: MIT
// Shared set-up of the configuration tests: files in a fresh directory, the reader closed and
// the allocator's live count unchanged at the end, reports captured instead of shown.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/catalog.h"
#include "config/codes.h"
#include "config/reader.h"
#include "config/state.h"
#include "platform/platform.h"
#include "runtime/context.h"
#include "runtime/memory.h"
#include "support/child.h"
#include "support/raises.h"

// Prints a status by its constant's name.
inline std::string statusName(int code) { return codeName(code); }
#define EXPECT_STATUS(expected, actual) EXPECT_EQ(statusName(expected), statusName(actual))
#define ASSERT_STATUS(expected, actual) ASSERT_EQ(statusName(expected), statusName(actual))

struct CapturedBox {
  int count = 0;
  std::string text, caption;
  uint32_t style = 0;
};
inline CapturedBox& capturedBox() {
  static CapturedBox box;
  return box;
}
inline int captureBox(uintptr_t, const char* text, const char* caption, uint32_t style) {
  CapturedBox& box = capturedBox();
  ++box.count;
  box.text = text;
  box.caption = caption;
  box.style = style;
  return 1;
}

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    plSetEnv("DOVRANE", nullptr);  // files are named by their full paths
    ctxConfigState();              // the state itself lives as long as the thread
    // The file handle table grows on the first open of the process and stays.
    std::string warm = testTempPath("warm.ini");
    testWriteFile(warm, "");
    if (cfgOpen(warm.c_str(), nullptr, 0) == 0) cfgClose();
    liveAtStart_ = memLiveCount();
    capturedBox() = CapturedBox{};
    plSetMessageBoxHook(captureBox);
    cfgSetReportChannelForTest(CFG_REPORT_MESSAGE_BOX);
  }
  void TearDown() override {
    for (int i = 0; i < 10 && (ctxConfigState()->flags & CFG_STATE_OPEN) != 0; ++i) cfgClose();
    cfgSetReportChannelForTest(CFG_REPORT_AUTOMATIC);
    plSetMessageBoxHook(nullptr);
    EXPECT_EQ(liveAtStart_, memLiveCount()) << "blocks leaked";
  }

  static std::string file(const std::string& content, const char* name = "DVR.INI") {
    std::string path = testTempPath(name);
    EXPECT_TRUE(testWriteFile(path, content));
    return path;
  }
  // The remaining lines of the section by cfgReadLine (or cfgReadEntry), then the final status.
  static std::vector<std::string> rest(bool entries = false, uint16_t size = 300) {
    std::vector<std::string> lines;
    std::vector<char> line(size + 1u);
    for (int i = 0; i < 100; ++i) {
      uint16_t status = entries ? cfgReadEntry(line.data(), size) : cfgReadLine(line.data(), size);
      if (status != 0) {
        lines.push_back("<" + statusName(status) + ">");
        break;
      }
      lines.push_back(line.data());
    }
    return lines;
  }
  static ConfigState* state() { return ctxConfigState(); }

 private:
  int liveAtStart_ = 0;
};
