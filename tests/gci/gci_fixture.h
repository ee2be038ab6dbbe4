// SPDX-License-Identifier: MIT
// Shared set-up of the interface tests: a DVR.INI of the test's own in a fresh directory that
// DOVRANE names, reports captured instead of shown, the library shut down, tracing off and the
// allocator's live count unchanged at the end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/catalog.h"
#include "config/reader.h"
#include "runtime/context.h"
#include "gci.h"
#include "gci/library.h"
#include "gci/records.h"
#include "gci/trace.h"
#include "gci/workers.h"
#include "platform/platform.h"
#include "runtime/memory.h"
#include "support/child.h"
#include "support/raises.h"
#include "support/status_names.h"

inline std::string gciStatusName(int code) {
  switch (code) {
    GCI_STATUS_CODES(STATUS_NAME_CASE)
    case 0:
      return "0";
    default:
      return codeName(code);
  }
}
#define EXPECT_GCI(expected, actual) EXPECT_EQ(gciStatusName(expected), gciStatusName(actual))
#define ASSERT_GCI(expected, actual) ASSERT_EQ(gciStatusName(expected), gciStatusName(actual))

// A name record holding text (cut to 30 bytes).
inline GciName gciNameOf(const std::string& text) {
  GciName name = {};
  name.length = static_cast<int16_t>(text.size());
  std::memcpy(name.text, text.data(), text.size() < 30 ? text.size() : 30);
  return name;
}

// Waits (bounded) until the block's command is no longer pending.
inline bool gciSettle(GciBlock* block, int ms = 10000) {
  for (int i = 0; i < ms; ++i) {
    if (gciTest(block) != GCI_PENDING) return true;
    plSleep(1);
  }
  return false;
}

// Another thread holds the library lock from construction until release(), 5 s at most.
class LibraryLockHolder {
 public:
  LibraryLockHolder()
      : thread_([this] {
          GciLockGuard lock;
          state_ = 1;
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (state_.load() != 2 && !gaveUp_)
            if (std::chrono::steady_clock::now() > until) gaveUp_ = true;
        }) {
    while (state_.load() != 1) std::this_thread::yield();
  }
  ~LibraryLockHolder() {
    if (thread_.joinable()) release();
  }
  LibraryLockHolder(const LibraryLockHolder&) = delete;
  LibraryLockHolder& operator=(const LibraryLockHolder&) = delete;
  // Lets go; true when the holder gave up first, that is what ran meanwhile waited for the lock.
  bool release() {
    state_ = 2;
    thread_.join();
    return gaveUp_;
  }

 private:
  std::atomic<int> state_{0};
  std::atomic<bool> gaveUp_{false};
  std::thread thread_;
};

// What a notify function saw for one command (sem is the record's address): how often it ran
// and the block's status then; other counts notifications through otherNotify.
struct NotifySeen {
  GciBlock* block = nullptr;
  std::atomic<int> count{0};
  std::atomic<int> statusAtNotify{-1};
  std::atomic<int> other{0};
  uintptr_t sem() { return reinterpret_cast<uintptr_t>(this); }
};
inline void GCI_CALL countNotify(uintptr_t sem) {
  auto* seen = reinterpret_cast<NotifySeen*>(sem);
  seen->statusAtNotify.store(seen->block != nullptr ? gciTest(seen->block) : 0);
  seen->count.fetch_add(1);
}
inline void GCI_CALL otherNotify(uintptr_t sem) { reinterpret_cast<NotifySeen*>(sem)->other.fetch_add(1); }
inline bool waitNotified(const NotifySeen& seen, int count, int ms = 5000) {
  for (int i = 0; i < ms && seen.count.load() < count; ++i) plSleep(1);
  return seen.count.load() >= count;
}

struct GciBoxes {
  int count = 0;
  std::string text;
};
inline GciBoxes& gciBoxes() {
  static GciBoxes boxes;
  return boxes;
}
inline int gciCaptureBox(uintptr_t, const char* text, const char*, uint32_t) {
  ++gciBoxes().count;
  gciBoxes().text = text;
  return 1;
}

class GciTest : public testing::Test {
 protected:
  void SetUp() override {
    directory_ = testTempPath(("cfg-" + std::to_string(++serial())).c_str());
    plDirCreate(directory_.c_str());
    gciBoxes() = GciBoxes{};
    plSetMessageBoxHook(gciCaptureBox);
    cfgSetReportChannelForTest(CFG_REPORT_MESSAGE_BOX);
    // The reader's state and the file handle table are made by the first open and then stay.
    ctxConfigState();
    std::string warm = path("warm.ini");
    testWriteFile(warm, "");
    plSetEnv("DOVRANE", nullptr);
    if (cfgOpen(warm.c_str(), nullptr, 0) == 0) cfgClose();
    plSetEnv("DOVRANE", directory_.c_str());
    liveAtStart_ = memLiveCount() - cmdPersistentBlocks() - wrkCount();
  }
  void TearDown() override {
    gciDone();
    trcSetLevel(0);
    trcResetForTest();
    cfgSetReportChannelForTest(CFG_REPORT_AUTOMATIC);
    plSetMessageBoxHook(nullptr);
    plSetEnv("DOVRANE", nullptr);
    // Command records and workers stay for the life of the process.
    int kept = cmdPersistentBlocks() + wrkCount();
    EXPECT_EQ(liveAtStart_, memLiveCount() - kept) << "blocks leaked";
  }

  // Writes DVR.INI with the section of the program "TEST" holding the lines.
  void config(const std::vector<std::string>& lines, const char* program = "TEST") {
    std::string text = "[OTHER.DLL]\nCOMDLL=nothing\n[" + std::string(program) + ".DLL]\n";
    for (const std::string& line : lines) text += line + "\n";
    text += "[LAST]\nx=1\n";
    ASSERT_TRUE(testWriteFile(directory_ + plPathSeparator() + "DVR.INI", text));
  }
  std::string path(const char* name) const { return directory_ + plPathSeparator() + name; }

  // Runs work with tracing into a file and returns the lines written meanwhile.
  template <class Work>
  std::vector<std::string> traced(Work&& work) {
    std::string file = path("trace.out");
    FILE* stream = std::fopen(file.c_str(), "w");
    EXPECT_NE(stream, nullptr);
    trcSetStream(stream);
    work();
    trcSetStream(nullptr);
    std::fclose(stream);
    return lines(testReadFile(file));
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line);
      start = end + 1;
    }
    return out;
  }
  static std::string hex4(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)));
    return text;
  }
  static std::string pointer(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
  }

 private:
  static int& serial() {
    static int value = 0;
    return value;
  }
  std::string directory_;
  int liveAtStart_ = 0;
};
