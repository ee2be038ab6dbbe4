// SPDX-License-Identifier: MIT
// I/O failure loops: every read, write, seek, flush, open and close of the configuration reader
// and writer and of the error message lookup failed in turn, n = 1, 2, ... until a run no longer
// reaches n, once failing a single time and once failing for good. Each run ends with a
// documented status or raise, leaves no file handle in use, and an insertion leaves the file
// either as it was or with the whole new line, byte for byte. The trace writes through stdio and
// ignores its failures: a full device under it must break nothing.
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

#include "config/config_fixture.h"
#include "files/handles.h"
#include "files/msgfile.h"
#include "gci/trace.h"
#include "runtime/codes.h"

namespace {

constexpr PlFileOp kOps[] = {PL_FILE_OP_OPEN, PL_FILE_OP_READ, PL_FILE_OP_WRITE, PL_FILE_OP_SEEK,
                             PL_FILE_OP_FLUSH, PL_FILE_OP_CLOSE};
const char* opName(PlFileOp op) {
  static const char* const kNames[] = {"open", "read", "write", "seek", "flush", "set end", "close"};
  return kNames[op];
}

int handlesInUse() {
  int count = 0;
  for (int32_t h = 1; GfsEntry* entry = gfsEntry(h); ++h)
    if ((entry->flags & GFS_IN_USE) != 0) ++count;
  return count;
}

struct Outcome {
  int points = 0;          // runs whose failure hit a call of the operation
  std::set<int> results;   // statuses, and raised codes as their negatives
};

// Runs step with the n-th call of op failing (and, persistent, every later one), n = 1, 2, ...
// until a run makes fewer than n such calls. step returns its status, or -code for a raise.
// prepare and finish run without injection, around the step.
struct Steps {
  std::function<void()> prepare = [] {};
  std::function<int()> step;
  std::function<void()> finish = [] {};
};

Outcome failEach(PlFileOp op, bool persistent, const Steps& steps,
                 const std::function<void(int result, bool hit)>& check) {
  Outcome outcome;
  for (uint32_t n = 1; n < 5000; ++n) {
    SCOPED_TRACE(std::string(opName(op)) + " " + std::to_string(n) + (persistent ? " and later" : ""));
    int inUse = handlesInUse();
    steps.prepare();
    uint64_t before = plFileOpCount(op);
    plFileFailAt(op, n, persistent);
    int result = steps.step();
    plFileFailAt(op, 0, false);
    uint64_t made = plFileOpCount(op) - before;
    bool hit = made >= n;
    steps.finish();
    // A close that fails leaves its table entry in use (the handle table's rule); nothing else may.
    int failedCloses = op != PL_FILE_OP_CLOSE || !hit ? 0 : persistent ? static_cast<int>(made - n + 1) : 1;
    EXPECT_LE(handlesInUse(), inUse + failedCloses) << "handle left open";
    check(result, hit);
    if (!hit) break;
    ++outcome.points;
    outcome.results.insert(result);
    if (testing::Test::HasFatalFailure()) break;
  }
  return outcome;
}

std::string describe(const Outcome& o) {
  std::string text = std::to_string(o.points) + " points, results";
  for (int r : o.results) text += " " + std::to_string(r);
  return text;
}

int guarded(const std::function<int()>& work) {
  return errCatch([&]() { return work(); }, [](int code) { return -code; });
}

class IoFailTest : public ConfigTest {
 protected:
  void TearDown() override {
    for (PlFileOp op : kOps) plFileFailAt(op, 0, false);
    ConfigTest::TearDown();
  }
};

// An insertion into the middle of a file: afterwards the file is the original or the whole new
// content, and no side file is left behind.
void insertionLoop(size_t size, int32_t offset) {
  std::string original;
  for (size_t line = 0; original.size() < size; ++line)
    original += "KEY" + std::to_string(line) + "=" + std::string(line % 50, 'v') + "\r\n";
  original.resize(size);
  const std::string text = "NEW=inserted";
  const std::string inserted = original.substr(0, static_cast<size_t>(offset)) + text + "\r\n" +
                               original.substr(static_cast<size_t>(offset));
  const std::string path = testTempPath("DVR.INI");
  std::string side = path;
  side.back() = '~';
  ASSERT_TRUE(testWriteFile(path, original));
  for (PlFileOp op : kOps) {
    for (bool persistent : {false, true}) {
      Steps steps;
      steps.prepare = [&]() {
        ASSERT_TRUE(testWriteFile(path, original));
        ASSERT_STATUS(0, cfgOpen(path.c_str(), nullptr, 1));
        ASSERT_STATUS(0, cfgSeek(offset));
      };
      steps.step = [&]() { return guarded([&]() { return static_cast<int>(cfgInsertLine(text.c_str())); }); };
      steps.finish = [] { cfgClose(); };
      Outcome o = failEach(
          op, persistent, steps,
          [&](int result, bool hit) {
            std::string now = testReadFile(path);
            EXPECT_TRUE(now == original || now == inserted)
                << "result " << result << ": a file of " << now.size() << " bytes, neither old nor new";
            EXPECT_FALSE(plAccess(side.c_str(), PL_ACCESS_EXISTS)) << "side file left";
            if (!hit) {
              EXPECT_EQ(0, result);
              EXPECT_TRUE(inserted == now) << "no new line after an insertion without failure";
              return;
            }
            // The documented endings: done, a read error, or a write, flush or close raised;
            // 3729 when the written file could not be opened again and 3708 when the line after
            // it could not be read (the file holds the new line either way).
            static const std::set<int> allowed = {0, CFG_READ_ERROR, CFG_OPEN_FAILED, CFG_END_OF_SECTION,
                                                  -FIL_WRITE_FAILED,
                                                  -FIL_DISK_FULL, -FIL_FLUSH_FAILED, -FIL_CLOSE_FAILED};
            EXPECT_TRUE(allowed.count(result) != 0) << "result " << result;
            if (result == 0 || result == CFG_OPEN_FAILED || result == CFG_END_OF_SECTION) {
              EXPECT_TRUE(inserted == now) << "result " << result << " without the new line";
            }
            if (result == CFG_READ_ERROR || result == -FIL_WRITE_FAILED || result == -FIL_DISK_FULL ||
                result == -FIL_FLUSH_FAILED) {
              EXPECT_TRUE(original == now) << "result " << result << ": a failed insertion changed the file";
            }
          });
      std::printf("insert into %zu bytes, %s%s: %s\n", size, opName(op), persistent ? " for good" : "",
                  describe(o).c_str());
      if (op != PL_FILE_OP_OPEN && op != PL_FILE_OP_CLOSE) {
        EXPECT_GT(o.points, 0) << opName(op);
      }
    }
  }
}

TEST_F(IoFailTest, InsertionLeavesTheOldFileOrTheWholeNewOne) {
  insertionLoop(10 * 1024, 100);
}

TEST_F(IoFailTest, InsertionIntoAMegabyteLeavesTheOldFileOrTheWholeNewOne) {
  insertionLoop(1024 * 1024, 512 * 1024 + 7);
}

// Reading a section, and an update open that appends a missing section (two insertions: an empty
// line and the head, so a failure between them leaves the empty line alone).
TEST_F(IoFailTest, SectionReadsAndAppendsEndWithTheirDocumentedStatus) {
  const std::string original = "; head\r\n[A]\r\nK1=1\r\nK2=2\r\n\r\n[B]\r\nX=1\r\n";
  const std::string path = file(original);
  for (PlFileOp op : kOps) {
    for (bool persistent : {false, true}) {
      Outcome read = failEach(
          op, persistent,
          {.step = [&]() {
            int status = cfgOpen(path.c_str(), "B", 0);
            if (status != 0) return status;
            char line[300];
            while ((status = cfgReadEntry(line, sizeof line)) == 0) {
            }
            cfgClose();
            return status;
          }},
          [&](int result, bool hit) {
            // Read failures look like the end of the file; an open that fails is 3729.
            static const std::set<int> allowed = {CFG_END_OF_SECTION, CFG_SECTION_NOT_FOUND, CFG_OPEN_FAILED};
            EXPECT_TRUE(hit ? allowed.count(result) != 0 : result == CFG_END_OF_SECTION) << "result " << result;
            EXPECT_EQ(0, ctxConfigState()->flags & CFG_STATE_OPEN);
          });
      std::printf("read section, %s%s: %s\n", opName(op), persistent ? " for good" : "", describe(read).c_str());

      const std::string appended = original + "\r\n[NEW]\r\n";
      Outcome append = failEach(
          op, persistent,
          {.prepare = [&]() { ASSERT_TRUE(testWriteFile(path, original)); },
           .step = [&]() { return guarded([&]() { return static_cast<int>(cfgOpen(path.c_str(), "NEW", 1)); }); },
           .finish = [] { cfgClose(); }},
          [&](int result, bool hit) {
            std::string now = testReadFile(path);
            EXPECT_TRUE(now == original || now == original + "\r\n" || now == appended)
                << "result " << result << ": " << now.size() << " bytes";
            if (!hit || result == 0) {
              EXPECT_EQ(appended, now);
            }
            static const std::set<int> allowed = {0, CFG_OPEN_FAILED, CFG_READ_ERROR, CFG_SECTION_NOT_FOUND,
                                                  CFG_END_OF_SECTION,
                                                  -FIL_WRITE_FAILED, -FIL_DISK_FULL, -FIL_FLUSH_FAILED,
                                                  -FIL_CLOSE_FAILED};
            EXPECT_TRUE(allowed.count(result) != 0) << "result " << result;
          });
      std::printf("append section, %s%s: %s\n", opName(op), persistent ? " for good" : "",
                  describe(append).c_str());
    }
  }
}

// The error message lookup always yields a text: the record's, or one of its own for a missing
// (134) or foreign (120) file, a missing number (133) or a failure met on the way (147).
TEST_F(IoFailTest, MessageLookupAlwaysYieldsATextWithADocumentedStatus) {
  std::string dir = testTempDir();
  // Records around the one looked up, so that the binary search probes more than once.
  std::string content = "\f1.0.0 Dovrane error messages\r\n\r\n";
  for (int number = 100; number < 140; ++number) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%05d DVR TST ", number);
    content += std::string(prefix) + "Message " + std::to_string(number) + "\r\n\r\n      REASON: why\r\n\r\n" +
               "      REMEDY: what\r\n\r\n";
  }
  ASSERT_TRUE(testWriteFile(dir + plPathSeparator() + "ERROR.DVR", content));
  const char* previous = plGetEnv("DOVRANE");
  std::string saved = previous != nullptr ? previous : "";
  plSetEnv("DOVRANE", dir.c_str());
  char expected[MSG_LOOKUP_SIZE];
  ASSERT_EQ(0, msgLookup(120, expected));
  for (PlFileOp op : kOps) {
    for (bool persistent : {false, true}) {
      Outcome o = failEach(
          op, persistent,
          {.step = [&]() {
            char out[MSG_LOOKUP_SIZE];
            std::memset(out, 'x', sizeof out);
            int status = msgLookup(120, out);
            EXPECT_NE(nullptr, std::memchr(out, '\0', sizeof out)) << "not terminated";
            if (status == 0) {
              EXPECT_STREQ(expected, out) << "a text is whole or not given";
            }
            char text[MSG_TEXT_SIZE];
            int again = msgText(120, text);
            return status * 1000 + again;  // both, as one number
          }},
          [&](int result, bool hit) {
            static const std::set<int> allowed = {0, 120, 133, 134, 147};
            EXPECT_TRUE(allowed.count(result / 1000) != 0 && allowed.count(result % 1000) != 0) << result;
            if (!hit) {
              EXPECT_EQ(0, result);
            }
          });
      std::printf("message lookup, %s%s: %s\n", opName(op), persistent ? " for good" : "", describe(o).c_str());
    }
  }
  plSetEnv("DOVRANE", previous != nullptr ? saved.c_str() : nullptr);
}

// Once the search has found the record, its lines are read with one seek and one read each: a
// failure of either is status 147, never a cut text or one read at the wrong place.
TEST_F(IoFailTest, ReadOrSeekFailureInTheRecordIsReportedAsAFailure) {
  std::string path = file("\f1.0.0 Dovrane error messages\r\n\r\n00120 DVR TST Message\r\n\r\n", "ERROR.DVR");
  // The header, the search window, then the record's first line; the record's seek is the second.
  for (auto [op, n] : {std::pair{PL_FILE_OP_READ, 3u}, std::pair{PL_FILE_OP_SEEK, 2u}}) {
    char out[MSG_LOOKUP_SIZE];
    uint16_t length = 0;
    plFileFailAt(op, n, false);
    uint16_t status = msgFileLookup(path.c_str(), 120, MSG_PART_MESSAGE, out, sizeof out, &length);
    plFileFailAt(op, 0, false);
    EXPECT_TRUE(status != 0 || std::strcmp(out, "00120 DVR TST Message") == 0)
        << opName(op) << ": " << status << " '" << out << "'";
  }
}

TEST_F(IoFailTest, TraceToAFullDeviceBreaksNothing) {
  // Wine maps Z:\dev\full to the device; a Windows without Wine has no full device.
  const char* full = plPathSeparator() == '\\' ? "Z:\\dev\\full" : "/dev/full";
  if (!plAccess(full, PL_ACCESS_EXISTS)) GTEST_SKIP() << "no full device here";
  int level = trcLevel();
  trcSetLevel(2);
  if (trcOpenFile(full)) {
    std::string big(6000, 'b');
    for (int i = 0; i < 50; ++i) trcLine("%s line %d\n", big.c_str(), i);
    trcDump("Send Message", big.data(), static_cast<uint32_t>(big.size()));
  }
  trcResetForTest();
  trcSetLevel(level);
  SUCCEED();
}

}  // namespace
