// SPDX-License-Identifier: MIT
// The driver table, the native driver and the null driver.
#include "files/drivers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/codes.h"
#include "runtime/context.h"
#include "support/child.h"
#include "support/raises.h"

namespace {

class NativeDriver : public testing::Test {
 protected:
  std::string path = testTempPath("file.dat");
  // Index 0 selects the native driver, which works on real files of the platform.
  const FilDriver* native = filDriver(0);

  // Reads the file from its start, at most 256 bytes, and leaves the position after the bytes
  // read. An empty file and a failed read both give an empty string, because a count of zero or
  // below never becomes a string length.
  std::string contents(int32_t os) {
    native->seek(os, 0, 0);
    char buffer[256];
    int32_t n = native->read(os, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, n) : std::string();
  }
};

TEST_F(NativeDriver, OpenMissingFileReturnsNoHandleAndBadModeRaises1901) {
  // A missing file is an ordinary result, reported by the return value: raisedBy gives 0 when
  // nothing was raised. The file is then written so that the mode is the sole reason for the two
  // raises that follow.
  EXPECT_EQ(raisedBy([&] { EXPECT_EQ(native->open(path.c_str(), 0), FIL_NO_HANDLE); }), 0);
  ASSERT_TRUE(testWriteFile(path, "x"));
  EXPECT_RAISES(FIL_BAD_OPEN_MODE, native->open(path.c_str(), 2));
  EXPECT_RAISES(FIL_BAD_OPEN_MODE, native->open(path.c_str(), -1));
}

TEST_F(NativeDriver, ShareModesLetOneReadWriteOpenBesideAnyNumberOfReadOpens) {
  ASSERT_TRUE(testWriteFile(path, "x"));
  // Mode 0 opens for reading and mode 1 for reading and writing. The refused pair is two
  // read-write opens; a reader may come before or after the writer.
  struct Case {
    int first, second;
    bool secondOpens;
  } cases[] = {{1, 1, false}, {1, 0, true}, {0, 0, true}, {0, 1, true}};
  for (const Case& c : cases) {
    int32_t a = native->open(path.c_str(), c.first);
    ASSERT_NE(a, FIL_NO_HANDLE);
    int32_t b = native->open(path.c_str(), c.second);
    EXPECT_EQ(b != FIL_NO_HANDLE, c.secondOpens) << "mode " << c.first << " then mode " << c.second;
    if (b != FIL_NO_HANDLE) native->close(b);
    native->close(a);
  }
  int32_t readers[5];
  // The handle is stored inside the assertion's own expression, so each one is kept for the
  // closing loop and checked at once. All five stay open together.
  for (int32_t& r : readers) ASSERT_NE(r = native->open(path.c_str(), 0), FIL_NO_HANDLE);
  for (int32_t r : readers) native->close(r);
}

TEST_F(NativeDriver, CreateEmptiesAnExistingFileAndOpensItForReadAndWrite) {
  ASSERT_TRUE(testWriteFile(path, "old contents"));
  int32_t os = native->create(path.c_str(), 0);
  ASSERT_NE(os, FIL_NO_HANDLE);
  // Size 0 right after the create shows that the old 12 bytes are gone before anything is written.
  // The same handle then writes and reads back, which needs both kinds of access.
  EXPECT_EQ(native->size(os), 0);
  EXPECT_EQ(native->write(os, "new", 3), 3);
  EXPECT_EQ(contents(os), "new");
  native->close(os);
  EXPECT_EQ(testReadFile(path), "new");
}

TEST_F(NativeDriver, SeekReadAndSize) {
  ASSERT_TRUE(testWriteFile(path, "0123456789"));
  int32_t os = native->open(path.c_str(), 0);
  ASSERT_NE(os, FIL_NO_HANDLE);
  EXPECT_EQ(native->size(os), 10);
  // Origins are 0 for the start, 1 for the current position and 2 for the end. With 10 bytes: 4
  // from the start gives 4, 2 further gives 6, and 1 before the end gives 9. A refused seek
  // returns -1.
  EXPECT_EQ(native->seek(os, 4, 0), 4);
  EXPECT_EQ(native->seek(os, 3, 3), -1) << "origin 3";
  EXPECT_EQ(native->seek(os, 2, 1), 6) << "origin 3 left the position at 4";
  EXPECT_EQ(native->seek(os, -1, 2), 9);
  EXPECT_EQ(native->seek(os, -20, 0), -1) << "before the start";
  char buffer[8];
  // From position 8 two bytes are left, so a read of 8 returns 2. The next read finds nothing and
  // returns 0, which callers can tell from the -1 of a refused read.
  EXPECT_EQ(native->seek(os, 8, 0), 8);
  EXPECT_EQ(native->read(os, buffer, sizeof buffer), 2);
  EXPECT_EQ(native->read(os, buffer, sizeof buffer), 0) << "at the end of the file";
  EXPECT_EQ(native->read(os, buffer, -1), -1) << "a negative count reads nothing";
  native->close(os);
}

TEST_F(NativeDriver, WriteOnAFullDiskRaises2112AndOtherRefusalsRaise2104) {
  // Linux has /dev/full; Wine maps it as Z:\dev\full, where a write fails with 112 as well.
  const char* full = plPathSeparator() == '\\' ? "Z:\\dev\\full" : "/dev/full";
  int32_t os = native->open(full, 1);
  ASSERT_NE(os, FIL_NO_HANDLE) << full;
  static char block[8192];
  EXPECT_RAISES(FIL_DISK_FULL, native->write(os, block, sizeof block));
  native->close(os);

  ASSERT_TRUE(testWriteFile(path, "x"));
  int32_t reader = native->open(path.c_str(), 0);
  EXPECT_RAISES(FIL_WRITE_FAILED, native->write(reader, "y", 1)) << "a handle open for reading only";
  EXPECT_RAISES(FIL_WRITE_FAILED, native->write(reader, "y", -1)) << "a negative count";
  native->close(reader);
  EXPECT_EQ(testReadFile(path), "x");
}

TEST_F(NativeDriver, TruncateKeepsAPositionBelowTheNewEndElseMovesItThere) {
  struct Case {
    // Each row cuts a file of 40 bytes. Position 10 with length 20 stays at 10, while position 30
    // lies beyond the new end and becomes 20. Position 20 equals the new end and stays, and length
    // 0 pulls position 5 back to 0.
    int32_t position, length, expectedPosition;
  } cases[] = {{10, 20, 10}, {30, 20, 20}, {20, 20, 20}, {5, 0, 0}};
  for (const Case& c : cases) {
    int32_t os = native->create(path.c_str(), 0);
    std::string data(40, 'a');
    native->write(os, data.data(), 40);
    native->seek(os, c.position, 0);
    EXPECT_EQ(raisedBy([&] { native->truncate(os, c.length); }), 0);
    EXPECT_EQ(native->size(os), c.length);
    // Seeking by 0 from the current position reports it without moving it, so this reads where the
    // truncation left the handle.
    EXPECT_EQ(native->seek(os, 0, 1), c.expectedPosition) << "from " << c.position << " to length " << c.length;
    native->close(os);
  }
}

TEST_CHILD(flushInvalidHandle) {
  // A handle that names no open file: the flush reports the system's error and raises 8001.
  int32_t os = filDriver(0)->create(argv[0], 0);
  // Nothing is opened between this close and the flush, so the number in os still names no open
  // file when the flush uses it. The number is printed because the parent test needs it to build
  // the expected diagnostic line.
  filDriver(0)->close(os);
  int code = raisedBy([&] { filDriver(0)->flush(os); });
  std::printf("raised %d handle %d\n", code, os);
  std::fflush(stdout);
  return 0;
}

TEST(NativeDriverProcess, FailedFlushWritesItsDiagnosticLineThenRaises8001) {
  ChildResult r = runChild("flushInvalidHandle", {testTempPath("gone.dat")});
  ASSERT_EQ(r.exitStatus, 0) << r.output;
  int handle = 0;
  // The diagnostic line contains the word "handle " too, so the search runs from the end and finds
  // the child's own last line. The 7 skips the word and its blank, leaving the number for sscanf.
  ASSERT_EQ(std::sscanf(r.output.c_str() + r.output.rfind("handle ") + 7, "%d", &handle), 1) << r.output;
  std::string line = "0/1: filWntFlush: OS error 6, handle " + std::to_string(handle) + "\n";
  // The whole output is compared, not searched, so the test also fixes the order: first the
  // diagnostic line, then the raise, and nothing else printed around them.
  EXPECT_EQ(r.output, line + "raised 8001 handle " + std::to_string(handle) + "\n");
}

TEST_CHILD(truncateReadOnly) {
  // Setting the end of a file open for reading only is refused: the diagnostic line, then 8001.
  testWriteFile(argv[0], "0123456789");
  int32_t os = filDriver(0)->open(argv[0], 0);
  int code = raisedBy([&] { filDriver(0)->truncate(os, 4); });
  // The size is asked for after the refusal: 10 in the output shows that the file kept its full
  // length and that the handle still works.
  std::printf("raised %d handle %d size %d\n", code, os, filDriver(0)->size(os));
  std::fflush(stdout);
  return 0;
}

TEST(NativeDriverProcess, FailedTruncateWritesItsDiagnosticLineThenRaises8001) {
  ChildResult r = runChild("truncateReadOnly", {testTempPath("ro.dat")});
  ASSERT_EQ(r.exitStatus, 0) << r.output;
  int handle = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str() + r.output.rfind("handle ") + 7, "%d", &handle), 1) << r.output;
  std::string h = std::to_string(handle);
  // The commit before the end is set is already refused: flushing needs write access (error 5).
  EXPECT_EQ(r.output, "0/1: filWntFlush: OS error 5, handle " + h + "\nraised 8001 handle " + h + " size 10\n");
}

TEST_F(NativeDriver, CloseOfAnInvalidHandleRaises2101) {
  int32_t os = native->create(path.c_str(), 0);
  native->close(os);
  // The first close ends the handle's life; the second one gets a number that is no longer open
  // and must raise instead of returning quietly.
  EXPECT_RAISES(FIL_CLOSE_FAILED, native->close(os));
}

TEST_F(NativeDriver, DirectoriesListingsAndDeletion) {
  std::string dir = testTempPath("sub");
  EXPECT_EQ(native->makeDir(dir.c_str()), 0);
  EXPECT_NE(native->makeDir(dir.c_str()), 0) << "exists already";
  std::string file = dir + plPathSeparator() + "Name.txt";
  ASSERT_TRUE(testWriteFile(file, "x"));
  EXPECT_EQ(native->exists(file.c_str()), 1);

  // A zeroed FilFind stands for "no listing open", so findNext can be called on it and answers as
  // it does at the end of a listing.
  FilFind find{};
  char name[FIL_NAME_MAX];
  EXPECT_EQ(native->findNext(&find, name, sizeof name), FIL_NO_MORE_ENTRIES) << "no listing open";
  ASSERT_EQ(native->findFirst(&find, dir.c_str()), 0);
  bool seen = false;
  // Counts successful findNext calls. The loop also stops at 10, so a listing that never reports
  // its end cannot hang the test.
  int entries = 0;
  while (native->findNext(&find, name, sizeof name) == 0 && ++entries < 10) seen = seen || std::strcmp(name, "NAME.TXT") == 0;
  EXPECT_TRUE(seen) << "the name comes in upper case";
  EXPECT_EQ(entries, 3) << ". .. and the file";
  EXPECT_EQ(native->findNext(&find, name, sizeof name), FIL_NO_MORE_ENTRIES);
  EXPECT_EQ(native->findClose(&find), 0);
  EXPECT_EQ(native->findFirst(&find, (dir + "-missing").c_str()), FIL_LISTING_FAILED);

  // The order matters here: the directory is refused while Name.txt is in it, and goes once the
  // file has been removed. Failures come back as non-zero codes, not as raises.
  EXPECT_NE(native->removeDir(dir.c_str()), 0) << "not empty";
  EXPECT_EQ(native->remove(file.c_str()), 0);
  EXPECT_EQ(native->remove(file.c_str()), static_cast<int32_t>(PL_ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(native->exists(file.c_str()), 0);
  EXPECT_EQ(native->removeDir(dir.c_str()), 0);
}

TEST(NativeDriverNames, ValidNameRefusesTheReservedCharacters) {
  const FilDriver* native = filDriver(0);
  EXPECT_EQ(native->validName("DVR.INI"), 1);
  EXPECT_EQ(native->validName("a b-c_d.e"), 1);
  // Each name holds one reserved character between two letters, so a failure names the character
  // that was let through.
  for (const char* bad : {"a\"b", "a+b", "a,b", "a;b", "a<b", "a=b", "a>b", "a[b", "a]b", "a|b"})
    EXPECT_EQ(native->validName(bad), 0) << bad;
}

TEST(NativeDriverNames, FullPathJoinsOnceAndPutsTheCurrentDirectoryInFront) {
  const FilDriver* native = filDriver(0);
  const std::string s(1, plPathSeparator());
  char cwd[256];
  ASSERT_TRUE(plGetCwd(cwd, sizeof cwd));
  std::string here = cwd;
  // The expected paths are built on a directory that ends in exactly one separator. On Windows
  // root is its first two characters, such as "C:", since a directory starting with a separator
  // still takes the current drive.
  if (here.back() != plPathSeparator()) here += s;
  std::string root = plPathSeparator() == '\\' ? here.substr(0, 2) : "";  // the current drive
  struct Case {
    std::string directory, name, expected;
  } cases[] = {
      {"", "x.ini", here + "x.ini"},
      {"sub", "x.ini", here + "sub" + s + "x.ini"},
      {"sub" + s, "x.ini", here + "sub" + s + "x.ini"},
      {s + "top", "x.ini", root + s + "top" + s + "x.ini"},
  };
  char out[300];
  for (const Case& c : cases) {
    native->fullPath(out, sizeof out, c.directory.c_str(), c.name.c_str());
    EXPECT_EQ(std::string(out), c.expected) << c.directory << " + " << c.name;
  }
  if (plPathSeparator() == '\\') {  // drive letters exist only on Windows
    native->fullPath(out, sizeof out, "C:\\A", "x.ini");
    EXPECT_STREQ(out, "C:\\A\\x.ini");
    native->fullPath(out, sizeof out, "", "Q:x.ini");
    EXPECT_EQ(std::string(out), here + "x.ini") << "a drive without a root loses its drive";
    native->fullPath(out, sizeof out, "", "Q:\\x.ini");
    EXPECT_STREQ(out, "Q:\\x.ini");
  }
  // A size of 5 leaves room for four characters and the terminating zero.
  native->fullPath(out, 5, "", "x.ini");
  EXPECT_EQ(std::strlen(out), 4u) << "cut to the output";

  // A current directory that already ends in its separator (the root) gets no second one.
  std::string top = plPathSeparator() == '\\' ? here.substr(0, 3) : "/";
  // The current directory belongs to the whole process, so it is put back before the result is
  // compared.
  ASSERT_TRUE(plSetCwd(top.c_str()));
  native->fullPath(out, sizeof out, "sub", "x.ini");
  ASSERT_TRUE(plSetCwd(cwd));
  EXPECT_EQ(std::string(out), top + "sub" + s + "x.ini");
}

TEST(NativeDriverNames, FullPathFailsWhenTheCurrentDirectoryCannotBeRead) {
  // A current directory of about 230 characters does not fit the operation's buffer.
  const char s = plPathSeparator();
  std::string deep = testTempDir();
  // Each level is created before the next is appended. A level adds a separator and at most 40
  // characters, fewer near the end: from 220 it adds 1 + 20 and stops at 241.
  while (deep.size() < 230) {
    deep += s + std::string(std::min<size_t>(40, 240 - deep.size()), 'd');
    ASSERT_TRUE(plDirCreate(deep.c_str())) << deep;
  }
  char saved[512];
  ASSERT_TRUE(plGetCwd(saved, sizeof saved));
  ASSERT_TRUE(plSetCwd(deep.c_str()));
  const FilDriver* native = filDriver(0);
  std::string qualified = s == '\\' ? "C:\\x.ini" : "/x.ini";
  struct Case {
    std::string directory, name, expected;
  } cases[] = {
      {"", "x.ini", ""},
      {"sub", "x.ini", ""},
      // Windows: the current drive is unknown too; POSIX: a full path already.
      {std::string(1, s) + "top", "x.ini", s == '\\' ? "" : "/top/x.ini"},
      {"", qualified, qualified},                 // a full path needs no current directory
  };
  // Results are collected while the deep directory is current and compared after the old one is
  // restored, so a mismatch cannot leave later tests in the wrong directory.
  std::vector<std::string> results;
  for (const Case& c : cases) {
    // The "#" marks an untouched buffer: an expected empty string proves that the failing call
    // stored an empty result.
    char out[300] = "#";
    native->fullPath(out, sizeof out, c.directory.c_str(), c.name.c_str());
    results.push_back(out);
  }
  ASSERT_TRUE(plSetCwd(saved));
  for (size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], cases[i].expected) << cases[i].directory << " + " << cases[i].name;
}

TEST(NativeDriverSpace, FreeSpaceIsCappedAt2147483647) {
  uint32_t spc, bps, freeClusters, total;
  ASSERT_TRUE(plDiskFree(plRootDirectory(), &spc, &bps, &freeClusters, &total));
  // The product is formed in 64 bits, because three 32-bit factors can exceed 32 bits. From
  // 2147483648 upwards the value no longer fits the driver's int32_t result, and the cap is
  // expected.
  uint64_t bytes = uint64_t{spc} * bps * freeClusters;
  int32_t reported = filDriver(0)->freeSpace(plRootDirectory());
  if (bytes >= 2147483648u) EXPECT_EQ(reported, 2147483647);
  else EXPECT_EQ(static_cast<uint64_t>(reported), bytes);
}

TEST(DriverTable, EveryOperationOfDrivers1To6AndTheNativeSlots1And19Raise11202) {
  // The indexes share one table entry, so the operations need to be tried on one of them only.
  for (int32_t d = 1; d <= 6; ++d) EXPECT_EQ(filDriver(d), filDriverTable[1]) << d;
  EXPECT_EQ(filDriver(7), filDriverTable[1]) << "an index outside the table gets the null driver";
  EXPECT_EQ(filDriver(-1), filDriverTable[1]);
  const FilDriver* null = filDriver(3);
  FilFind find{};
  char text[16];
  int32_t word = 0;
  // The operations have different signatures, so each call is wrapped in a function without
  // arguments and one loop can check them all.
  const std::function<void()> operations[] = {
      [&] { null->control(0, &word); }, [&] { null->slot1(); },
      [&] { null->fullPath(text, sizeof text, "", "x"); }, [&] { null->validName("x"); },
      [&] { null->exists("x"); }, [&] { null->create("x", 0); }, [&] { null->remove("x"); },
      [&] { null->open("x", 0); }, [&] { null->close(0); }, [&] { null->seek(0, 0, 0); },
      [&] { null->read(0, text, 1); }, [&] { null->write(0, text, 1); }, [&] { null->slot12(); },
      [&] { null->slot13(); }, [&] { null->flush(0); }, [&] { null->commit(0); }, [&] { null->size(0); },
      [&] { null->slot17(); }, [&] { null->truncate(0, 0); }, [&] { null->slot19(); },
      [&] { null->slot20(); }, [&] { null->makeDir("x"); }, [&] { null->removeDir("x"); },
      [&] { null->findFirst(&find, "x"); }, [&] { null->findNext(&find, text, sizeof text); },
      [&] { null->findClose(&find); }, [&] { null->freeSpace("x"); },
      [&] { filDriver(0)->slot1(); }, [&] { filDriver(0)->slot19(); },
  };
  int index = 0;
  for (const auto& operation : operations) EXPECT_RAISES(FIL_UNSUPPORTED, operation()) << "operation " << index++;
  // An unfilled slot is a null pointer, not an operation that raises, so it must not be called.
  // The native driver leaves slots 12, 13, 17 and 26 that way.
  EXPECT_EQ(null->slot26, nullptr);
  const FilDriver* native = filDriver(0);
  EXPECT_EQ(native->slot12, nullptr);
  EXPECT_EQ(native->slot13, nullptr);
  EXPECT_EQ(native->slot17, nullptr);
  EXPECT_EQ(native->slot26, nullptr);
  EXPECT_EQ(native->slot20(), 0);
  // The native control does nothing that raises, even when it is given no word to work on.
  EXPECT_EQ(raisedBy([&] { native->control(5, &word); native->control(5, nullptr); }), 0);
}

}  // namespace
