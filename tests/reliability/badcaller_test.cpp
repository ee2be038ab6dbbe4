// SPDX-License-Identifier: MIT
// Bad callers: null pointers in every argument position the library reads, name lengths at and
// past the limits, a name whose 30 bytes end at the end of its allocation, and a block reused
// while its command is pending. A clear status every time, never a crash.
#include <memory>

#include "gci/gci_fixture.h"
#include "gci/loopnet_handle.h"
#include "reliability/reliability.h"

namespace {

using BadCallerTest = LoopnetTest;

using OpenExport = uint16_t(GCI_CALL*)(GciBlock*, const char*, uint16_t, GciName*, int16_t, uintptr_t);
constexpr OpenExport kOpenExports[] = {gciCall, gciListen, gciAddName, gciDelName};

TEST_F(BadCallerTest, NameLengthsAndNullArguments) {
  struct Case {
    int16_t length;
    bool nullName;
    const char* protocol;
    uint16_t status;
  } cases[] = {
      {-1, false, "loopnet", GCI_BAD_ARGUMENT},    {0, false, "loopnet", GCI_BAD_ARGUMENT},
      {31, false, "loopnet", GCI_BAD_ARGUMENT},    {32767, false, "loopnet", GCI_BAD_ARGUMENT},
      {-32768, false, "loopnet", GCI_BAD_ARGUMENT}, {5, true, "loopnet", GCI_BAD_ARGUMENT},
      {5, false, nullptr, GCI_UNKNOWN_PROTOCOL},   {5, false, "", GCI_UNKNOWN_PROTOCOL},
  };
  for (OpenExport open : kOpenExports) {
    for (const Case& c : cases) {
      for (int16_t nwait : {0, 1}) {
        SCOPED_TRACE("length " + std::to_string(c.length) + (c.nullName ? " null name" : "") +
                     (c.protocol ? "" : " null protocol") + (nwait ? " nowait" : ""));
        GciName name = gciNameOf("abcde");
        name.length = c.length;
        GciBlock block;
        NotifySeen seen;
        seen.block = &block;
        EXPECT_GCI(c.status, open(&block, c.protocol, 0, c.nullName ? nullptr : &name, nwait, seen.sem()));
        EXPECT_GCI(c.status, gciTest(&block));
        EXPECT_EQ(1, seen.count.load());
        EXPECT_EQ(0, sesCount());
      }
    }
    EXPECT_GCI(GCI_BAD_ARGUMENT, open(nullptr, "loopnet", 0, nullptr, 0, 0));
  }
  // Transfer exports: a null block, a block naming no session, null buffers on a live session.
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciSend(nullptr, nullptr, 10, 0, 0));
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciReceive(nullptr, nullptr, 10, nullptr, 0, 0));
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciHangup(nullptr, 0, 0));
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciCancel(nullptr));
  GciBlock stranger;
  std::memset(&stranger, 0x5A, sizeof stranger);  // a session id and command token nobody made
  EXPECT_GCI(GCI_NO_SESSION, gciSend(&stranger, nullptr, 0, 0, 0));
  std::memset(&stranger, 0x5A, sizeof stranger);
  uint16_t cancelled = gciCancel(&stranger);
  EXPECT_TRUE(cancelled == GCI_NOTHING_PENDING) << gciStatusName(cancelled);
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciGetVersion(nullptr));
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciGetNumInst(nullptr));
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciGetNodeId(nullptr));
  gciDone();  // while initialised a second gciSubInit does nothing, whatever its argument
  EXPECT_GCI(GCI_BAD_ARGUMENT, gciSubInit(nullptr));
}

// A 30-byte name at the very end of its allocation: nothing past it is read (the sanitizer
// build reports a read one byte past), neither for the call nor for its trace line.
TEST_F(BadCallerTest, NothingReadPastThirtyBytes) {
  std::unique_ptr<char[]> memory(new char[sizeof(GciName)]);
  auto* name = reinterpret_cast<GciName*>(memory.get());
  name->length = GCI_NAME_MAX;
  std::memset(name->text, 'n', GCI_NAME_MAX);
  trcSetLevel(1);
  std::vector<std::string> lines = traced([&] {
    GciBlock block;
    EXPECT_GCI(0, gciAddName(&block, "loopnet", 0, name, 0, 0));
    EXPECT_GCI(0, gciDelName(&block, "loopnet", 0, name, 0, 0));
  });
  trcSetLevel(0);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos, lines[0].find("\"" + std::string(30, 'n') + "\" gci="));
}

// A block reused while its command is pending: the new command gets the block; the old one
// still completes and notifies once; neither crashes nor leaks.
TEST_F(BadCallerTest, BlockReusedWhilePending) {
  GciName name = gciNameOf("reuse");
  GciBlock listener, caller;
  ASSERT_GCI(GCI_PENDING, gciListen(&listener, "loopnet", 0, &name, 1, 0));
  ASSERT_EQ(1, net.waitInside(9, 1, 5000));
  ASSERT_GCI(0, gciCall(&caller, "loopnet", 0, &name, 0, 0));
  for (int i = 0; i < 5000 && gciTest(&listener) == GCI_PENDING; ++i) plSleep(1);
  GciBlock block = listener;
  char in[8];
  uint32_t got = 0;
  NotifySeen first, second;
  first.block = &block;
  second.block = &block;
  ASSERT_GCI(GCI_PENDING, gciReceive(&block, in, sizeof in, &got, 1, first.sem()));
  ASSERT_EQ(1, net.waitInside(6, 1, 5000));
  GciBlock again = block;  // the caller keeps a copy and reuses its block
  uint16_t status = gciReceive(&block, in, sizeof in, &got, 1, second.sem());
  EXPECT_TRUE(status == GCI_PENDING || status == GCI_BAD_ARGUMENT) << gciStatusName(status);
  EXPECT_GCI(0, gciSend(&caller, in, 1, 0, 0));
  EXPECT_GCI(0, gciSend(&caller, in, 1, 0, 0));
  EXPECT_TRUE(waitNotified(first, 1));
  if (status == GCI_PENDING) {
    EXPECT_TRUE(waitNotified(second, 1));
  }
  plSleep(20);
  EXPECT_EQ(1, first.count.load());
  EXPECT_LE(second.count.load(), 1);
  (void)again;
  gciHangup(&caller, 0, 0);
  gciHangup(&listener, 0, 0);
  EXPECT_EQ(0, sesCount());
}

}  // namespace
