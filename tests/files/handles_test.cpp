// SPDX-License-Identifier: MIT
// The file handle table.
#include "files/handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "files/drivers.h"
#include "platform/platform.h"
#include "runtime/codes.h"
#include "runtime/context.h"
#include "runtime/memory.h"
#include "support/child.h"
#include "support/raises.h"

namespace {

// The table's capacity, read through gfsEntry: the last position with an entry.
int32_t capacity() {
  // Positions start at 1, so a table that has not grown yet gives 0.
  int32_t n = 0;
  while (gfsEntry(n + 1) != nullptr) ++n;
  return n;
}

// Growth and reuse need a table nobody has touched yet: a fresh process.
TEST_CHILD(tableGrowth) {
  // argv[0] is the first argument handed to runChild, not a program name.
  std::string path = argv[0];
  testWriteFile(path, "x");
  // This must come before the first gfsOpen, which already makes the table grow.
  std::printf("before %d\n", capacity());
  std::vector<int32_t> handles;
  // Fifty opens fill positions 1 to 50 exactly, so the capacity is still 50; only the next open
  // forces the step to 100.
  for (int i = 0; i < 50; ++i) handles.push_back(gfsOpen(0, path.c_str(), 0));
  std::printf("first %d last %d capacity %d\n", handles.front(), handles.back(), capacity());
  handles.push_back(gfsOpen(0, path.c_str(), 0));
  std::printf("next %d capacity %d\n", handles.back(), capacity());
  // gfsClose sets the variable it is given to 0, so the number is kept here for the comparison.
  int32_t third = handles[2];
  gfsClose(&handles[2]);
  // Position 3 is now the only gap among 1 to 51. If the failed open claimed it, the reopen below
  // would get 52 instead of 3.
  std::printf("missing %d\n", gfsOpen(0, (path + ".missing").c_str(), 0));
  handles[2] = gfsOpen(0, path.c_str(), 0);
  std::printf("reopened %d (was %d)\n", handles[2], third);
  for (int32_t& h : handles) gfsClose(&h);
  std::printf("after close %d\n", gfsOpen(0, path.c_str(), 0));
  std::fflush(stdout);
  return 0;
}

TEST(FileTableProcess, GrowsBy50AndHandsOutTheLowestFreePosition) {
  ChildResult r = runChild("tableGrowth", {testTempPath("grow.dat")});
  ASSERT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.output,
            "before 0\n"
            "first 1 last 50 capacity 50\n"
            "next 51 capacity 100\n"
            "missing 0\n"
            "reopened 3 (was 3)\n"
            "after close 1\n");
}

// Every allocation of a growth fails in turn: each failure raises 11203, leaves the table and the
// heap as they were, and closes the file that was already open.
TEST_CHILD(growthFailure) {
  std::string path = argv[0];
  testWriteFile(path, "x");
  raisedBy([] {});  // the thread's context exists before counting
  // Round n makes the nth allocation fail, and the loop ends with the first open that needs fewer
  // than n. With 51 allocations, round 52 succeeds and reports 51 failures.
  for (uint32_t n = 1;; ++n) {
    // The baseline is taken before the failure is armed, so any block the failed open leaves
    // behind shows as a difference.
    int live = memLiveCount();
    plHeapFailAt(n, false);
    int32_t handle = 0;
    int code = raisedBy([&] { handle = gfsOpen(0, path.c_str(), 1); });
    // Disarmed whether or not it fired, so that the checks and the probe below do not run into it.
    plHeapFailAt(0, false);
    if (code == 0) {
      std::printf("opened %d after %u failures, capacity %d\n", handle, n - 1, capacity());
      break;
    }
    // A read-write open holds the file against other read-write opens: a leaked one would show.
    int32_t probe = filDriver(0)->open(path.c_str(), 1);
    if (code != FIL_NO_MEMORY || capacity() != 0 || memLiveCount() != live || probe == FIL_NO_HANDLE) {
      std::printf("failure %u: raised %d capacity %d live %d/%d probe %d\n", n, code, capacity(), memLiveCount(),
                  live, probe);
      return 1;
    }
    // The probe is itself a read-write open and would make the open of the next round fail if it
    // stayed.
    filDriver(0)->close(probe);
  }
  std::fflush(stdout);
  return 0;
}

TEST(FileTableProcess, NoMemoryDuringGrowthRaises11203AndLeaksNothing) {
  ChildResult r = runChild("growthFailure", {testTempPath("fail.dat")});
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  // One allocation for the array plus one for each of the 50 entries gives 51.
  EXPECT_EQ(r.output, "opened 1 after 51 failures, capacity 50\n") << "the array and its 50 entries";
}

class FileTable : public testing::Test {
 protected:
  // googletest builds a new fixture for each test and SetUp rewrites the ten bytes, so sizes and
  // offsets in these tests start from 10.
  std::string path = testTempPath("table.dat");
  void SetUp() override { ASSERT_TRUE(testWriteFile(path, "0123456789")); }
};

TEST_F(FileTable, OpenReadSeekSizeWriteClose) {
  int32_t handle = gfsOpen(0, path.c_str(), 1);
  ASSERT_GT(handle, 0);
  GfsEntry* entry = gfsEntry(handle);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->flags, GFS_IN_USE);
  EXPECT_EQ(entry->driver, 0);
  EXPECT_EQ(gfsSize(handle), 10);
  // The last argument gives the origin: 2 counts from the end, 0 from the start. The result is the
  // new position, so this also places the following write behind the last byte.
  EXPECT_EQ(gfsSeek(handle, 0, 2), 10) << "the end is the size";
  gfsWrite(handle, "ab", 2);
  EXPECT_EQ(gfsSeek(handle, 8, 0), 8);
  char buffer[8];
  // The file now has 12 bytes and the position is 8, so a request for 8 yields only the 4 that
  // remain. A short count is not an error, and the next read gives 0 for the end.
  EXPECT_EQ(gfsRead(handle, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "89ab");
  EXPECT_EQ(gfsRead(handle, buffer, sizeof buffer), 0);
  gfsClose(&handle);
  EXPECT_EQ(handle, 0);
  // The entry outlives the close; only its in-use flag goes, which frees the position for a later
  // open.
  EXPECT_EQ(entry->flags & GFS_IN_USE, 0);
  EXPECT_EQ(testReadFile(path), "0123456789ab");
  gfsClose(&handle);  // the variable holds 0: nothing happens
}

TEST_F(FileTable, MissingFileGivesNoHandleAndClaimsNoEntry) {
  int32_t probe = gfsOpen(0, path.c_str(), 0);
  gfsClose(&probe);
  int32_t lowest = gfsOpen(0, path.c_str(), 0);
  int32_t kept = lowest;
  gfsClose(&lowest);
  // raisedBy gives 0 when nothing was raised: a missing file is reported by the handle 0, not by
  // an error.
  EXPECT_EQ(raisedBy([&] { EXPECT_EQ(gfsOpen(0, (path + ".none").c_str(), 0), 0); }), 0);
  int32_t again = gfsOpen(0, path.c_str(), 0);
  // Had the failed open kept an entry, the lowest free position would have moved on and this
  // number would be higher.
  EXPECT_EQ(again, kept);
  gfsClose(&again);
}

TEST_F(FileTable, CreateEmptiesTheFileAndOpensItForWriting) {
  int32_t handle = gfsCreate(0, path.c_str(), 0);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(gfsSize(handle), 0);
  gfsWrite(handle, "new", 3);
  // Asks the driver directly, past the table. The second read-write open is refused because the
  // created file is already held that way.
  EXPECT_EQ(filDriver(0)->open(path.c_str(), 1), FIL_NO_HANDLE) << "open for reading and writing";
  gfsClose(&handle);
  EXPECT_EQ(testReadFile(path), "new");
  std::string bad = testTempPath("no-such-dir") + "/x/y.dat";
  EXPECT_EQ(gfsCreate(0, bad.c_str(), 0), 0);
}

TEST_F(FileTable, HandlesWithoutAnEntryOrWithAFreeOneAreRefused) {
  int32_t open = gfsOpen(0, path.c_str(), 0);
  int32_t stale = open;
  gfsClose(&open);
  int32_t beyond = capacity() + 1;
  char buffer[4];
  // The four cases are the null handle, a negative one, one past the table's end and one whose
  // entry has been freed. Seek and size answer 0 and read answers -1; only write raises.
  for (int32_t handle : {0, -1, beyond, stale}) {
    EXPECT_EQ(gfsSeek(handle, 0, 2), 0) << handle;
    EXPECT_EQ(gfsSize(handle), 0) << handle;
    EXPECT_EQ(gfsRead(handle, buffer, sizeof buffer), -1) << handle;
    EXPECT_RAISES(FIL_WRITE_FAILED, gfsWrite(handle, "x", 1)) << handle;
  }
  // A stale handle's old OS handle may now belong to another file: closing it must leave that one.
  int32_t other = filDriver(0)->open(path.c_str(), 0);
  ASSERT_NE(other, FIL_NO_HANDLE);
  EXPECT_EQ(raisedBy([&] { gfsClose(&stale); }), 0);
  EXPECT_EQ(stale, 0);
  // Four bytes can be read only if closing the stale handle left this OS handle alone.
  EXPECT_EQ(filDriver(0)->read(other, buffer, sizeof buffer), 4) << "the other file is still open";
  filDriver(0)->close(other);
}

TEST_F(FileTable, DriverFailuresReachTheCallersFrame) {
  for (int32_t driver : {1, 2, 6, 7}) EXPECT_RAISES(FIL_UNSUPPORTED, gfsOpen(driver, path.c_str(), 0)) << driver;
  // Mode 0 reads and mode 1 reads and writes; 2 is outside that range.
  EXPECT_RAISES(FIL_BAD_OPEN_MODE, gfsOpen(0, path.c_str(), 2));
  int32_t reader = gfsOpen(0, path.c_str(), 0);
  EXPECT_RAISES(FIL_WRITE_FAILED, gfsWrite(reader, "x", 1));
  // A close that fails leaves the entry in use and the variable as it was.
  GfsEntry* entry = gfsEntry(reader);
  int32_t os = entry->osHandle;
  // Closing the OS handle behind the table's back is what makes the gfsClose below fail.
  filDriver(0)->close(os);
  int32_t variable = reader;
  EXPECT_RAISES(FIL_CLOSE_FAILED, gfsClose(&variable));
  EXPECT_EQ(variable, reader);
  EXPECT_EQ(entry->flags & GFS_IN_USE, GFS_IN_USE);
  // The OS handle is already gone, so a plain close would fail again. The flag lets the entry be
  // released, which keeps it from staying in use for later tests in this process.
  entry->flags |= GFS_BORROWED;  // a borrowed OS handle is left open by close
  gfsClose(&variable);
  EXPECT_EQ(variable, 0);
  EXPECT_EQ(entry->flags & GFS_IN_USE, 0);
}

TEST_F(FileTable, ThreadsNeverShareAHandle) {
  constexpr int kThreads = 4, kRounds = 200;
  // The thread function captures nothing so that it can be passed as a plain function pointer,
  // hence the shared data is static. Four threads with two handles each hold at most eight at a
  // time, well below 256.
  static std::atomic<int> owner[256];
  static std::atomic<int> clashes;
  static std::string file;
  file = path;
  for (auto& o : owner) o = 0;
  clashes = 0;
  PlHandle threads[kThreads];
  for (intptr_t t = 0; t < kThreads; ++t) {
    threads[t] = plThreadCreate(
        [](void* argument) -> uint32_t {
          // Thread numbers start at 1 because 0 in owner means that nobody holds the handle.
          int me = static_cast<int>(reinterpret_cast<intptr_t>(argument)) + 1;
          for (int i = 0; i < kRounds; ++i) {
            int32_t a = gfsOpen(0, file.c_str(), 0), b = gfsOpen(0, file.c_str(), 0);
            for (int32_t h : {a, b}) {
              // A failed exchange overwrites expected with the current owner, so it has to be
              // reset to 0 for each handle.
              int expected = 0;
              if (h <= 0 || h >= 256 || !owner[h].compare_exchange_strong(expected, me)) ++clashes;
            }
            for (int32_t* h : {&a, &b}) {
              // Ownership must be given up before the close. Afterwards another thread may receive
              // the same number at once and would count a false clash, and gfsClose has also set
              // the variable to 0, losing the index.
              owner[*h] = 0;
              gfsClose(h);
            }
          }
          ctxThreadEnd();
          return 0;
        },
        reinterpret_cast<void*>(t), 0);
  }
  for (PlHandle t : threads) {
    EXPECT_EQ(plThreadWait(t, 30000), PL_WAIT_OBJECT);
    plHandleClose(t);
  }
  EXPECT_EQ(clashes.load(), 0);
}

}  // namespace
