// SPDX-License-Identifier: MIT
// Loading transports from DVR.INI: every row of the loading failure table, the trace lines of a
// load, TransportInfo, thread safety, a second start, gciDone and start again, the node
// identifier, and libraries that must never load.
#include <cstring>
#include <filesystem>
#include <string>

#include "gci/gci_fixture.h"
#include "gci/loopnet_handle.h"

namespace {

// Directory of the running test program, where the tests expect the loopnet library. Both kinds of
// separator are searched: "/b/bin/tests" gives "/b/bin".
std::string binDirectory() {
  char self[1024];
  plExecutablePath(self, sizeof self);
  std::string path = self;
  return path.substr(0, path.find_last_of("/\\"));
}

// Does nothing; only its address matters, as a value to recognise later.
void GCI_CALL customNotify(uintptr_t) {}

// Both handles are members, so they are opened before SetUp and closed after TearDown. A test can
// therefore script a transport before the start and read its call log after gciDone.
class LoaderTest : public GciTest {
 protected:
  // The library is shut down before the transports' scripts and logs are reset. GciTest::TearDown
  // then calls gciDone again, which does nothing more, and checks for leaks last.
  void TearDown() override {
    gciDone();
    net.reset();
    notThreadSafe.reset();
    GciTest::TearDown();
  }
  LoopnetInstance net;
  LoopnetInstance notThreadSafe{"loopnots"};
};

TEST_F(LoaderTest, FailureTable) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int entry;       // a loopnet entry to script, 0 for none
    int32_t result;  // what it returns
    uint16_t status;
    uint16_t loaded;
  } cases[] = {
      {"loads", {"COMDLL=loopnet"}, 0, 0, 0, 1},
      {"missing library skipped", {"COMDLL=no-such", "COMDLL=loopnet"}, 0, 0, 0, 1},
      {"missing entry 13", {"COMDLL=loopnoent"}, 0, 0, GCI_MISSING_ENTRY, 0},
      {"version 99", {"COMDLL=loopver"}, 0, 0, GCI_BAD_VERSION, 0},
      {"version entry fails", {"COMDLL=loopnet"}, 1, 5, GCI_BAD_VERSION, 0},
      {"initialise 9271", {"COMDLL=loopnet", "COMDLL=loopnots"}, 2, GCI_NET_SKIPPED_A, 0, 1},
      {"initialise 9337", {"COMDLL=loopnet", "COMDLL=loopnots"}, 2, GCI_NET_SKIPPED_B, 0, 1},
      {"initialise other", {"COMDLL=loopnet", "COMDLL=loopnots"}, 2, 4711, 4711, 0},
      {"capabilities 9271", {"COMDLL=loopnet", "COMDLL=loopnots"}, 12, GCI_NET_SKIPPED_A, 0, 1},
      {"capabilities other", {"COMDLL=loopnet"}, 12, 17, 17, 0},
      {"not a library", {"COMDLL=loopbad"}, 0, 0, GCI_NONE_LOADED, 0},
      {"only skipped ones", {"COMDLL=loopnet"}, 2, GCI_NET_SKIPPED_A, GCI_NONE_LOADED, 0},
      {"case-blind name", {"COMDLL=LOOPNET"}, 0, 0, 0, 1},
      {"two of one library", {"COMDLL=loopnet", "COMDLL=loopnet"}, 0, 0, 0, 2},
  };
  // Entry 2 shows the difference between skipping and failing: when loopnet returns 9271, loopnots
  // still loads and the start gives 0 with one instance; when it returns 4711, that becomes the
  // status and nothing stays loaded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the result scripted by the row before, which would otherwise make this row's loopnet
    // fail too.
    net.reset();
    if (c.entry != 0) net.setResult(static_cast<uint32_t>(c.entry), c.result);
    config(c.lines);
    int live = memLiveCount();
    EXPECT_GCI(c.status, gciSubInit("TEST"));
    uint16_t count = 0;
    gciGetNumInst(&count);
    EXPECT_EQ(c.loaded, count);
    // Called for failed starts as well, so one comparison of the live count covers both outcomes.
    gciDone();
    EXPECT_EQ(live, memLiveCount()) << "a failed or finished start keeps nothing";
  }
}

TEST_F(LoaderTest, LoadTracesAndTransportInfo) {
  config({"DEBUG=1", "COMDLL=loopnet"});
  std::vector<std::string> got = traced([] { EXPECT_GCI(0, gciSubInit("TEST")); });
  ASSERT_EQ(4u, got.size());
  // The address can be compared because the handle and the library reach the same loaded module.
  // The two lines before this one are the tracing header.
  EXPECT_EQ("VXTGCI: COMDLL loaded at " + hex4(reinterpret_cast<const void*>(net.entry.version)), got[2]);
  EXPECT_EQ("VXTGCI: Net Initialize \"loopnet\" = 0", got[3]);
  LoopnetCall call;
  bool sawInitialise = false;
  // Reads the call log until it runs out. The flag makes the test fail when entry 2 was never
  // called, as the checks inside the loop would then not run at all.
  for (uint32_t i = 0; net.logRead(i, &call); ++i) {
    if (call.entry != 2) continue;
    sawInitialise = true;
    EXPECT_EQ(2u, call.stype);
    EXPECT_STREQ("loopnet", call.libraryName);
    EXPECT_STREQ("TEST", call.programName);
  }
  EXPECT_TRUE(sawInitialise);
  GciTransport* t = netFirst();
  ASSERT_NE(nullptr, t);
  EXPECT_STREQ("LOOPNET", t->name);
  // Compares ten bytes, seven letters and three zeros, so the padding is checked too; a string
  // comparison would stop at the first zero.
  EXPECT_EQ(0, std::memcmp(t->capabilities, "LOOPNET\0\0\0", 10));
  EXPECT_EQ(1, t->threadSafe);
  EXPECT_EQ(0u, t->mutex);

  std::vector<std::string> done = traced([] { gciDone(); });
  ASSERT_EQ(2u, done.size());
  EXPECT_EQ("VXTGCI: Done", done[0]);
  EXPECT_EQ("VXTGCI: Net Done On 0 = 0", done[1]);
}

TEST_F(LoaderTest, NotThreadSafeTransportsGetAMutex) {
  // The two transports get to the same state by different ways: loopnet answers that it is not
  // thread safe, loopnots has no export to ask.
  net.setThreadSafe(0);
  config({"COMDLL=loopnet", "COMDLL=loopnots"});
  ASSERT_GCI(0, gciSubInit("TEST"));
  GciTransport* first = netFirst();
  GciTransport* second = netNext(first);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(0, first->threadSafe);
  EXPECT_NE(0u, first->mutex);
  EXPECT_EQ(0, second->threadSafe) << "no funcIsThreadSafe export";
  EXPECT_NE(0u, second->mutex);
}

TEST_F(LoaderTest, SecondStartChangesNothingAndRestartLoadsAgain) {
  config({"COMDLL=loopnet"});
  ASSERT_GCI(0, gciSubInit("TEST"));
  gciSetNotifyFunc(customNotify);
  // The file now names two transports, so the count tells whether it was read: 1 after the
  // repeated start, 2 after gciDone and a new one.
  config({"COMDLL=loopnet", "COMDLL=loopnet"});
  EXPECT_GCI(0, gciSubInit("TEST"));
  uint16_t count = 0;
  gciGetNumInst(&count);
  EXPECT_EQ(1, count) << "the second start read nothing";
  EXPECT_EQ(&customNotify, gciNotifyFunction());
  gciDone();
  EXPECT_GCI(0, gciSubInit("TEST"));
  gciGetNumInst(&count);
  EXPECT_EQ(2, count);
  // Read while the second load is still active; its own done calls come only in TearDown.
  EXPECT_EQ(1u, net.calls(3)) << "the first gciDone called the done entry once";
}

// The clock hooks take no argument of their own, so the fixed values reach them through these
// globals.
PlLocalTime clockNow;
uint32_t tickNow;
void fixedTime(PlLocalTime* time) { *time = clockNow; }
uint32_t fixedTick() { return tickNow; }

TEST_F(LoaderTest, NodeIdentifierFollowsTheFormula) {
  clockNow = PlLocalTime{2026, 12, 3, 23, 15, 26, 42, 789};
  tickNow = 123456789;
  plSetClockHooks(fixedTick, fixedTime);
  config({"COMDLL=loopnet"});
  uint16_t status = gciSubInit("TEST");
  // The real clock is put back before the ASSERT, which could otherwise leave the test with the
  // fixed one installed.
  plSetClockHooks(nullptr, nullptr);
  ASSERT_GCI(0, status);
  // (26 * 12 + 12) * 31 + 23 = 10067, from year, month and day; the process id is added before the
  // time of day is folded in.
  uint32_t v = (26u * 12 + 12) * 31 + 23;
  v += plProcessId();
  // The product outgrows 32 bits and wraps, as unsigned arithmetic may. The last 7 is 789 ms /
  // 100.
  v = (((v * 24 + 15) * 60 + 26) * 60 + 42) * 100 + 7;
  // 123456789 / 50 = 2469135, of which the low 16 bits, 44303, are kept.
  uint16_t ticks = static_cast<uint16_t>(tickNow / 50);
  uint8_t node[6];
  ASSERT_GCI(0, gciGetNodeId(node));
  // The number lies lowest byte first. The top byte is cast before the shift so that a value of
  // 128 or more does not reach the sign bit of an int.
  EXPECT_EQ(v, node[0] | node[1] << 8 | node[2] << 16 | static_cast<uint32_t>(node[3]) << 24);
  EXPECT_EQ(ticks, node[4] | node[5] << 8);
}

TEST_F(LoaderTest, LibraryPlantedInTheCurrentDirectoryNeverLoads) {
  std::string planted = path("planted");
  plDirCreate(planted.c_str());
  std::string suffix = plPathSeparator() == '/' ? ".so" : ".dll";
  // A copy of a library that does load, under a name found nowhere else, so a refusal cannot be
  // blamed on the file itself.
  std::filesystem::copy_file(binDirectory() + plPathSeparator() + "loopnet" + suffix,
                             planted + plPathSeparator() + "planted" + suffix);
  char cwd[1024];
  ASSERT_TRUE(plGetCwd(cwd, sizeof cwd));
  ASSERT_TRUE(plSetCwd(planted.c_str()));
  config({"COMDLL=planted"});
  uint16_t status = gciSubInit("TEST");
  // The current directory belongs to the whole process, so it is restored before the status is
  // checked.
  plSetCwd(cwd);
  EXPECT_GCI(GCI_NONE_LOADED, status);
}

TEST_F(LoaderTest, TooLongComdllIsNeverLoadedByItsCutText) {
  // The first 127 characters name loopnet by a full path; the value goes on past them.
  std::string head = binDirectory() + plPathSeparator();
  ASSERT_LT(head.size(), 120u);
  // Repeated separators count as one, so they stretch the path without changing its target: a head
  // of 20 characters gets 100 more, and "loopnet" makes it 127.
  std::string value = head + std::string(120 - head.size(), plPathSeparator()) + "loopnet";
  ASSERT_EQ(127u, value.size());
  config({"COMDLL=" + value});
  ASSERT_GCI(0, gciSubInit("TEST")) << "the path itself loads";
  gciDone();
  // With "xyz" the value has 130 characters; cut to 127 it would be the path that has just loaded.
  // The trace has to show it whole.
  config({"DEBUG=1", "COMDLL=" + value + "xyz"});
  std::vector<std::string> got = traced([] { EXPECT_GCI(GCI_NONE_LOADED, gciSubInit("TEST")); });
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ("VXTGCI: Unable to load DLL \"" + value + "xyz\"; NT error code = 206", got[2]);
}

TEST_F(LoaderTest, AllocationFailuresLeaveNothingAndTheStartWorksAfterwards) {
  config({"DEBUG=1", "COMDLL=loopnet"});
  trcSetStream(std::fopen(path("quiet.trc").c_str(), "w"));
  // Moves the failing allocation one further each round, so that every step of the start gets its
  // turn; 200 is only an upper bound.
  for (uint32_t n = 1; n < 200; ++n) {
    SCOPED_TRACE(n);
    for (bool persistent : {false, true}) {
      int live = memLiveCount();
      plHeapFailAt(n, persistent);
      uint16_t status = gciSubInit("TEST");
      // Failing is switched off before gciDone, so that the clean-up and the checks run with a
      // working allocator.
      plHeapFailAt(0, false);
      gciDone();
      EXPECT_TRUE(status == 0 || status == GCI_NO_MEMORY || status == CFG_NO_MEMORY || status == 12703)
          << gciStatusName(status);
      EXPECT_EQ(live, memLiveCount());
    }
    uint64_t before = plHeapAllocCount();
    ASSERT_GCI(0, gciSubInit("TEST")) << "usable again";
    gciDone();
    // If a clean start and stop makes 40 allocations, the loop ends at n = 41, where the failure
    // could no longer strike.
    if (plHeapAllocCount() - before < n) break;  // the start no longer reaches the n-th allocation
  }
  FILE* stream = trcStream();
  // The stream is detached before it is closed, because the gciDone in TearDown may still trace.
  trcSetStream(nullptr);
  std::fclose(stream);
}

}  // namespace
