// SPDX-License-Identifier: MIT
// loopnet, the in-process transport: loaded through the platform layer and driven through its
// entries by ordinal and its control interface, as the interface library and its tests use it.
// What every transport does is in the conformance cases (tests/transports/
// transport_conformance_test.cpp); here is what loopnet's scripts and observers show.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "transports/loopnet/loopnet_control.h"

namespace {

// Ten seconds, as a limit and not a pause: it turns a hang between threads into a failed assertion
// instead of a run that never ends.
constexpr uint32_t kWaitMs = 10000;

// One entry call on its own thread, for the entries that wait. join() gives its status; a
// command still inside after the bound is a failure and is released by a reset.
class Background {
 public:
  // The work captures the test's blocks, names and buffers by reference, so a Background is
  // declared after them: it is destroyed first and joins its thread while they still exist.
  template <typename Work>
  Background(Loopnet& net, Work work) : net_(net) {
    // The task puts the result into a future, which join can wait for with a limit;
    // std::thread::join has none. The cast lets the work return an entry's status or a plain 0.
    std::packaged_task<uint16_t()> task([this, work]() mutable {
      threadId_ = plThreadId();
      return static_cast<uint16_t>(work());
    });
    result_ = task.get_future();
    // Started in the body, when all members are initialised. As an initialiser of thread_, which
    // is declared before threadId_, the thread could store its id and then have it overwritten by
    // the default 0.
    thread_ = std::thread(std::move(task));
  }
  // The thread is still joinable here when a fatal assertion left the test before join. Destroying
  // a joinable std::thread ends the program, and joining without the reset could wait for ever on
  // a command held at a gate or in a listen.
  ~Background() {
    if (thread_.joinable()) {
      net_.reset();
      thread_.join();
    }
  }
  // The running task holds this, so the object has to stay at its address; a test that needs
  // several keeps them behind unique_ptr.
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // To be called once, since joining the thread a second time throws. After a timeout the test is
  // marked as failed but goes on: the reset makes the command return, so that the thread can be
  // joined and its status read.
  uint16_t join() {
    if (result_.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the command is still inside loopnet";
      net_.reset();
    }
    thread_.join();
    return result_.get();
  }
  // The thread writes the id before it runs the work, and its end happens before join returns, so
  // the plain field needs no lock.
  uint32_t threadId() const { return threadId_; }  // after join

 private:
  Loopnet& net_;
  std::thread thread_;
  std::future<uint16_t> result_;
  uint32_t threadId_ = 0;
};

// The module's state can outlive a single test, so each one is reset on both sides: before it,
// against what an earlier user left, and after it, so that gates, scripts and sessions do not
// reach the next.
class LoopnetTest : public testing::Test {
 protected:
  void SetUp() override {
    // Comes before the reset because reset is itself a pointer resolved from the module and may be
    // null. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(net.loaded()) << net.detail();
    net.reset();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed SetUp, so the pointer needs the check here too.
    if (net.loaded()) net.reset();
  }

  // Opens a session on name: a listen on a thread, then a call. Handles of the two sides.
  void pair(const char* text, uint32_t* listener, uint32_t* caller) {
    TransportBlock listenBlock{}, callBlock{};
    GciName name = loopnetName(text);
    Background listen(net, [&] { return net.entry.listen(&listenBlock, 1, &name); });
    // A call does not wait for a listener but fails at once with LOOPNET_NO_LISTENER, so the
    // listen must be inside before the call is made.
    ASSERT_TRUE(net.waitInside(GCI_ENTRY_LISTEN, 1, kWaitMs));
    ASSERT_LOOPNET_STATUS(0, net.entry.call(&callBlock, 2, &name));
    // The join comes before listenBlock.handle is read, as the other thread writes it. A failed
    // assertion returns from this helper only and leaves both results unset, which is why the
    // tests wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_LOOPNET_STATUS(0, listen.join());
    *listener = listenBlock.handle;
    *caller = callBlock.handle;
  }

  uint16_t send(uint32_t handle, const std::string& text) {
    TransportBlock block{};
    block.handle = handle;
    // The entry takes a pointer to non-const data, hence the cast. The length is 16 bits wide, so
    // a text above 65535 bytes would be cut to its size modulo 65536.
    return net.entry.send(&block, const_cast<char*>(text.data()), static_cast<uint16_t>(text.size()));
  }

  // Receives into a buffer of buflen bytes; the received text, or the status in brackets.
  std::string receive(uint32_t handle, uint16_t buflen = 64) {
    TransportBlock block{};
    block.handle = handle;
    std::string buffer(buflen, '\0');
    // A value no receive here can give. If the entry returned 0 without storing a length, substr
    // would clip 57005 to the buffer's size and return all 64 bytes, which no expected text
    // equals.
    uint32_t received = 0xDEADu;
    uint16_t status = net.entry.receive(&block, buffer.data(), buflen, &received);
    if (status != 0) return "[" + loopnetStatusName(status) + "]";
    return buffer.substr(0, received);
  }

  Loopnet net;
};

// ---- loading -----------------------------------------------------------------------------------

TEST_F(LoopnetTest, LoadSequenceGetsTheDefaultsAndIsLogged) {
  uint16_t version = 0;
  EXPECT_LOOPNET_STATUS(0, net.entry.version(&version));
  EXPECT_EQ(version, GCI_TRANSPORT_VERSION);
  TransportInfo info{};
  info.libraryName = "loopnet";
  info.programName = "PROG";
  EXPECT_LOOPNET_STATUS(0, net.entry.initialise(2, &info));
  EXPECT_LOOPNET_STATUS(LOOPNET_BAD_ARGUMENT, net.entry.initialise(3, &info));
  // One byte longer than the entry may write and filled with a pattern, so that the last byte
  // shows a write past the end.
  uint8_t area[GCI_CAPABILITY_SIZE + 1];
  std::memset(area, 0x55, sizeof area);
  EXPECT_LOOPNET_STATUS(0, net.entry.capabilities(area));
  // The length is given because the text holds zero bytes: built from the pointer alone, the
  // string would stop after the seven letters of LOOPNET.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area), GCI_CAPABILITY_SIZE), std::string("LOOPNET\0\0\0", 10));
  EXPECT_EQ(area[GCI_CAPABILITY_SIZE], 0x55) << "ten bytes, no more";
  ASSERT_NE(net.entry.isThreadSafe, nullptr);
  EXPECT_EQ(net.entry.isThreadSafe(), 1);
  EXPECT_LOOPNET_STATUS(0, net.entry.reserved());

  ASSERT_EQ(net.logCount(), 6u);
  // The order of the calls above. Entry 2 stands twice because the refused initialise with 3 is
  // logged like the accepted one, at index 2.
  const uint32_t entries[] = {1, 2, 2, 12, LOOPNET_ENTRY_IS_THREAD_SAFE, 13};
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(net.logAt(i).entry, entries[i]) << i;
    EXPECT_EQ(net.logAt(i).threadId, plThreadId()) << i;
  }
  LoopnetCall init = net.logAt(1);
  EXPECT_EQ(init.stype, 2u);
  EXPECT_EQ(init.argument, reinterpret_cast<uintptr_t>(&info));
  EXPECT_STREQ(init.libraryName, "loopnet");
  EXPECT_STREQ(init.programName, "PROG");
  EXPECT_EQ(init.status, 0u);
  // Adding 0u makes the constant unsigned, so that both sides of the comparison have the same
  // signedness.
  EXPECT_EQ(net.logAt(2).status, LOOPNET_BAD_ARGUMENT + 0u);
  EXPECT_EQ(net.logAt(3).argument, reinterpret_cast<uintptr_t>(area));
}

// The two objects resolve their entries separately but reach one set of state: what is scripted
// through one is answered and counted through the other. TearDown's reset removes the version 7
// again.
TEST_F(LoopnetTest, ASecondLoadReachesTheSameInstance) {
  Loopnet again;
  ASSERT_TRUE(again.loaded()) << again.detail();
  EXPECT_EQ(again.library(), net.library());
  again.setVersion(7);
  uint16_t version = 0;
  EXPECT_LOOPNET_STATUS(0, net.entry.version(&version));
  EXPECT_EQ(version, 7);
  EXPECT_EQ(again.calls(GCI_ENTRY_VERSION), 1u);
}

// ---- sessions and messages ---------------------------------------------------------------------

TEST_F(LoopnetTest, ListenAndCallPairIntoASessionWithAHandlePerSide) {
  uint32_t listener = 0, caller = 0;
  ASSERT_NO_FATAL_FAILURE(pair("alpha", &listener, &caller));
  EXPECT_NE(listener, 0u);
  EXPECT_NE(caller, 0u);
  EXPECT_NE(listener, caller);
  EXPECT_EQ(net.openHandles(), 2u);

  ASSERT_EQ(net.logCount(), 2u);
  // Records stand in the order in which calls came in, not in which they ended. The listen is
  // therefore record 0 although it returned only because of the call in record 1, and its status
  // is filled in when it ends.
  LoopnetCall listen = net.logAt(0), call = net.logAt(1);
  EXPECT_EQ(listen.entry, GCI_ENTRY_LISTEN + 0u);
  EXPECT_EQ(call.entry, GCI_ENTRY_CALL + 0u);
  EXPECT_EQ(listen.stype, 1u);
  EXPECT_EQ(call.stype, 2u);
  EXPECT_EQ(call.nameLength, 5);
  EXPECT_STREQ(call.name, "alpha");
  EXPECT_STREQ(listen.name, "alpha");
  EXPECT_EQ(listen.status, 0u);
  EXPECT_NE(listen.threadId, call.threadId);
}

TEST_F(LoopnetTest, MessagesArriveInOrderOnePerReceiveInBothDirections) {
  uint32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(pair("order", &a, &b));
  // The empty text is a message of its own: it takes up one receive, which gives length 0, and
  // does not merge with its neighbours.
  for (const char* text : {"one", "two", "", "three"}) EXPECT_LOOPNET_STATUS(0, send(b, text));
  EXPECT_LOOPNET_STATUS(0, send(a, "back"));
  EXPECT_EQ(receive(a), "one");
  EXPECT_EQ(receive(a), "two");
  EXPECT_EQ(receive(a), "");
  EXPECT_EQ(receive(a), "three");
  EXPECT_EQ(receive(b), "back");

  // A receive that waits is woken by the next message.
  std::string got;
  Background waiting(net, [&] {
    got = receive(a);
    return 0;
  });
  // Without this wait the message could be queued before the receive started, and the test would
  // pass without a waiting receive ever being woken.
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_RECEIVE, 1, kWaitMs));
  EXPECT_LOOPNET_STATUS(0, send(b, "later"));
  waiting.join();
  EXPECT_EQ(got, "later");

  // Records 0 and 1 are the listen and the call made by pair, so 2 is the first send, \"one\",
  // with its length 3.
  LoopnetCall sent = net.logAt(2);
  EXPECT_EQ(sent.entry, GCI_ENTRY_SEND + 0u);
  EXPECT_EQ(sent.handle, b);
  EXPECT_EQ(sent.length, 3u);
}

TEST_F(LoopnetTest, ReceiveStoresTheLengthAndCopiesNoMore) {
  uint32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(pair("len", &a, &b));
  EXPECT_LOOPNET_STATUS(0, send(b, "abc"));
  TransportBlock block{};
  block.handle = a;
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  uint32_t received = 0;
  EXPECT_LOOPNET_STATUS(0, net.entry.receive(&block, buffer, sizeof buffer, &received));
  EXPECT_EQ(received, 3u);
  // The message fills bytes 0 to 2; the five marks after it show that nothing was written beyond
  // the received length, not even a terminating zero.
  EXPECT_EQ(std::string(buffer, sizeof buffer), "abc#####");
  LoopnetCall call = net.logAt(net.logCount() - 1);
  // The record's length for a receive is the size of the buffer offered, 8, and not the 3 bytes
  // that arrived.
  EXPECT_EQ(call.length, sizeof buffer);
  EXPECT_EQ(call.argument, reinterpret_cast<uintptr_t>(buffer));
  EXPECT_EQ(call.received, reinterpret_cast<uintptr_t>(&received));
}

TEST_F(LoopnetTest, HangupEndsTheSessionForBothSides) {
  uint32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(pair("bye", &a, &b));
  EXPECT_LOOPNET_STATUS(0, send(b, "last words"));
  TransportBlock hangup{};
  hangup.handle = b;
  EXPECT_LOOPNET_STATUS(0, net.entry.hangup(&hangup));
  EXPECT_EQ(hangup.handle, 0u) << "the hung-up side's handle is cleared";
  // A hangup closes only the handle of its own side. The other stays open until its owner hangs up
  // too, even though the session is already over.
  EXPECT_EQ(net.openHandles(), 1u);

  // The other side still gets what was sent before, then the session is gone.
  EXPECT_EQ(receive(a), "last words");
  EXPECT_EQ(receive(a), "[LOOPNET_SESSION_GONE]");
  EXPECT_LOOPNET_STATUS(LOOPNET_SESSION_GONE, send(a, "anyone?"));
  // The hung-up side's handle is no session any more.
  EXPECT_LOOPNET_STATUS(LOOPNET_NO_SESSION, send(b, "x"));
  EXPECT_EQ(receive(b), "[LOOPNET_NO_SESSION]");
  // The successful hangup cleared the block's handle, so the old number is put back to show that
  // the number itself is no longer valid.
  hangup.handle = b;
  EXPECT_LOOPNET_STATUS(LOOPNET_NO_SESSION, net.entry.hangup(&hangup));
  hangup.handle = a;
  EXPECT_LOOPNET_STATUS(0, net.entry.hangup(&hangup));
  EXPECT_EQ(net.openHandles(), 0u);
}

TEST_F(LoopnetTest, ACallWithNobodyListeningFailsAtOnce) {
  TransportBlock block{};
  GciName name = loopnetName("nobody");
  EXPECT_LOOPNET_STATUS(LOOPNET_NO_LISTENER, net.entry.call(&block, 0, &name));
  EXPECT_EQ(block.handle, 0u);

  // A listen on another name, or one differing only in case, does not answer it.
  TransportBlock listenBlock{};
  GciName other = loopnetName("NOBODY");
  Background listen(net, [&] { return net.entry.listen(&listenBlock, 0, &other); });
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_LISTEN, 1, kWaitMs));
  EXPECT_LOOPNET_STATUS(LOOPNET_NO_LISTENER, net.entry.call(&block, 0, &name));
  // No call will ever pair this listen, so it has to be cancelled before it can be joined.
  EXPECT_LOOPNET_STATUS(0, net.entry.cancel(&listenBlock));
  EXPECT_LOOPNET_STATUS(LOOPNET_CANCELLED, listen.join());
  EXPECT_EQ(net.openHandles(), 0u);
}

TEST_F(LoopnetTest, ListensOnOneNamePairInArrivalOrder) {
  TransportBlock first{}, second{}, call{};
  GciName name = loopnetName("queue");
  Background one(net, [&] { return net.entry.listen(&first, 0, &name); });
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_LISTEN, 1, kWaitMs));
  Background two(net, [&] { return net.entry.listen(&second, 0, &name); });
  // Waiting for each listen before starting the next fixes the order of arrival, which the start
  // order of two threads alone would not.
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_LISTEN, 2, kWaitMs));
  ASSERT_LOOPNET_STATUS(0, net.entry.call(&call, 0, &name));
  // The first is paired, so a cancel no longer stops it; the second still waits.
  EXPECT_LOOPNET_STATUS(LOOPNET_NOT_WAITING, net.entry.cancel(&first));
  // The status proves that the second was not paired: a cancel gives 0 only while its command
  // still waits, and the one call took the first listen.
  EXPECT_LOOPNET_STATUS(0, net.entry.cancel(&second));
  EXPECT_LOOPNET_STATUS(0, one.join());
  EXPECT_LOOPNET_STATUS(LOOPNET_CANCELLED, two.join());
  EXPECT_NE(first.handle, 0u);
  EXPECT_EQ(second.handle, 0u);
  EXPECT_LOOPNET_STATUS(0, send(call.handle, "hi"));
  EXPECT_EQ(receive(first.handle), "hi");
}

// ---- cancel ------------------------------------------------------------------------------------

TEST_F(LoopnetTest, CancelWakesAWaitingListenOrReceiveAndLeavesNothingBehind) {
  uint32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(pair("cancel", &a, &b));
  GciName name = loopnetName("cancel");

  TransportBlock listenBlock{};
  Background listen(net, [&] { return net.entry.listen(&listenBlock, 0, &name); });
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_LISTEN, 1, kWaitMs));
  // Read through the atomic helper, as the listen on the other thread still owns the block.
  EXPECT_EQ(loopnetProgress(listenBlock), 1u);
  EXPECT_LOOPNET_STATUS(0, net.entry.cancel(&listenBlock));
  EXPECT_LOOPNET_STATUS(LOOPNET_CANCELLED, listen.join());
  EXPECT_LOOPNET_STATUS(LOOPNET_NOT_WAITING, net.entry.cancel(&listenBlock)) << "nothing is inside any more";
  TransportBlock callBlock{};
  EXPECT_LOOPNET_STATUS(LOOPNET_NO_LISTENER, net.entry.call(&callBlock, 0, &name)) << "the listen is gone";

  TransportBlock receiveBlock{};
  receiveBlock.handle = a;
  char buffer[16];
  uint32_t received = 0;
  Background waiting(net, [&] { return net.entry.receive(&receiveBlock, buffer, sizeof buffer, &received); });
  // Nothing is queued for this side, so the receive has to wait and the cancel is sure to find it
  // inside.
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_RECEIVE, 1, kWaitMs));
  EXPECT_LOOPNET_STATUS(0, net.entry.cancel(&receiveBlock));
  EXPECT_LOOPNET_STATUS(LOOPNET_CANCELLED, waiting.join());
  EXPECT_LOOPNET_STATUS(0, send(b, "kept"));
  EXPECT_EQ(receive(a), "kept") << "the cancelled receive took nothing";

  // The last three records are this cancel, the send and the receive of \"kept\". With ten calls
  // logged in all, the index is 10 - 3 = 7.
  LoopnetCall cancel = net.logAt(net.logCount() - 3);
  EXPECT_EQ(cancel.entry, GCI_ENTRY_CANCEL + 0u);
  EXPECT_EQ(cancel.block, reinterpret_cast<uintptr_t>(&receiveBlock));
  EXPECT_EQ(cancel.handle, a);
}

TEST_F(LoopnetTest, CancelOfABlockWithNoCommandInsideFindsNothing) {
  TransportBlock block{};
  EXPECT_LOOPNET_STATUS(LOOPNET_NOT_WAITING, net.entry.cancel(&block));
  EXPECT_LOOPNET_STATUS(LOOPNET_NOT_WAITING, net.entry.cancel(nullptr));
}

// ---- names and arguments -----------------------------------------------------------------------

TEST_F(LoopnetTest, AddAndDeleteNameKeepARegistryOfExactNames) {
  TransportBlock block{};
  GciName lower = loopnetName("svc"), upper = loopnetName("SVC");
  EXPECT_LOOPNET_STATUS(0, net.entry.addName(&block, 0, &lower));
  EXPECT_LOOPNET_STATUS(LOOPNET_NAME_IN_USE, net.entry.addName(&block, 0, &lower));
  EXPECT_LOOPNET_STATUS(0, net.entry.addName(&block, 0, &upper));
  EXPECT_LOOPNET_STATUS(0, net.entry.deleteName(&block, 0, &lower));
  EXPECT_LOOPNET_STATUS(LOOPNET_NAME_UNKNOWN, net.entry.deleteName(&block, 0, &lower));
  EXPECT_LOOPNET_STATUS(0, net.entry.deleteName(&block, 0, &upper));
  EXPECT_EQ(block.handle, 0u);
  // Refused calls count as well: of the three adds one failed as a duplicate, and of the three
  // deletes one failed for an unknown name.
  EXPECT_EQ(net.calls(GCI_ENTRY_ADD_NAME), 3u);
  EXPECT_EQ(net.calls(GCI_ENTRY_DELETE_NAME), 3u);
}

TEST_F(LoopnetTest, BadArgumentsAreRefused) {
  TransportBlock block{};
  GciName name = loopnetName("x");
  // The valid range is 1 to GCI_NAME_MAX. The list has the value just below it, a negative one,
  // the value just above it and the largest the field can hold.
  const int16_t badLengths[] = {0, -1, GCI_NAME_MAX + 1, INT16_MAX};
  for (GciEntryOpen open : {net.entry.call, net.entry.listen, net.entry.addName, net.entry.deleteName}) {
    for (int16_t length : badLengths) {
      name.length = length;
      EXPECT_LOOPNET_STATUS(LOOPNET_BAD_ARGUMENT, open(&block, 0, &name)) << length;
    }
    EXPECT_LOOPNET_STATUS(LOOPNET_BAD_ARGUMENT, open(&block, 0, nullptr));
  }
  // Each call here makes one record, so index 3 is the fourth length, INT16_MAX, tried on the
  // first entry of the list.
  LoopnetCall logged = net.logAt(3);
  EXPECT_EQ(logged.nameLength, INT16_MAX);
  EXPECT_STREQ(logged.name, "") << "no byte of a name with a bad length is read";

  uint32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(pair("args", &a, &b));
  block.handle = b;
  EXPECT_LOOPNET_STATUS(LOOPNET_BAD_ARGUMENT, net.entry.send(&block, nullptr, 3));
  // A null pointer is accepted when the length is 0. This queues an empty message, which the
  // second receive below needs: with an empty queue that receive would wait on the test's own
  // thread.
  EXPECT_LOOPNET_STATUS(0, net.entry.send(&block, nullptr, 0));
  block.handle = a;
  uint32_t received = 1;
  // Refused before anything is taken from the queue, so the empty message is still there for the
  // next receive, which turns received from 1 to 0.
  EXPECT_LOOPNET_STATUS(LOOPNET_BAD_ARGUMENT, net.entry.receive(&block, nullptr, 5, &received));
  EXPECT_LOOPNET_STATUS(0, net.entry.receive(&block, nullptr, 0, &received));
  EXPECT_EQ(received, 0u);
  EXPECT_LOOPNET_STATUS(LOOPNET_BAD_ARGUMENT, net.entry.version(nullptr));
  EXPECT_LOOPNET_STATUS(LOOPNET_BAD_ARGUMENT, net.entry.capabilities(nullptr));
  EXPECT_LOOPNET_STATUS(LOOPNET_BAD_ARGUMENT, net.entry.initialise(2, nullptr));
  for (uint32_t handle : {0u, 999u}) {
    block.handle = handle;
    // The buffer is valid and the length is not 0, so the handle is the only thing that can be
    // refused.
    EXPECT_LOOPNET_STATUS(LOOPNET_NO_SESSION, net.entry.send(&block, &received, 1)) << handle;
    EXPECT_EQ(receive(handle), "[LOOPNET_NO_SESSION]") << handle;
    EXPECT_LOOPNET_STATUS(LOOPNET_NO_SESSION, net.entry.hangup(&block)) << handle;
  }
}

// ---- scripting ---------------------------------------------------------------------------------

TEST_F(LoopnetTest, AScriptedResultReplacesTheWorkOfEachEntry) {
  uint32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(pair("script", &a, &b));
  EXPECT_LOOPNET_STATUS(0, send(b, "queued"));
  GciName name = loopnetName("script");
  uint16_t version = 0;
  TransportInfo info{};
  uint8_t area[GCI_CAPABILITY_SIZE] = {};
  char buffer[16] = {};
  uint32_t received = 0;
  TransportBlock block{};
  auto invoke = [&](uint32_t entry) -> uint16_t {
    // A fresh block for each entry, so that nothing an earlier call wrote is carried over. Sending
    // and hanging up use side b, the other entries side a, where the message is queued.
    block = TransportBlock{};
    block.handle = entry == GCI_ENTRY_SEND || entry == GCI_ENTRY_HANGUP ? b : a;
    switch (entry) {
      case 1: return net.entry.version(&version);
      case 2: return net.entry.initialise(2, &info);
      case 3: return net.entry.done();
      case 4: return net.entry.call(&block, 0, &name);
      case 5: return net.entry.send(&block, buffer, 4);
      case 6: return net.entry.receive(&block, buffer, sizeof buffer, &received);
      case 7: return net.entry.hangup(&block);
      case 8: return net.entry.cancel(&block);
      case 9: return net.entry.listen(&block, 0, &name);
      case 10: return net.entry.addName(&block, 0, &name);
      case 11: return net.entry.deleteName(&block, 0, &name);
      case 12: return net.entry.capabilities(area);
      case 13: return net.entry.reserved();
      default: return net.entry.isThreadSafe();
    }
  };
  for (uint32_t entry = 1; entry <= LOOPNET_ENTRIES; ++entry) {
    // Each entry gets a status of its own, 4201 for entry 1 and 4205 for entry 5, so an answer
    // taken from another entry's script would not match.
    ASSERT_EQ(net.setResult(entry, 4200 + static_cast<int32_t>(entry)), 1);
    EXPECT_LOOPNET_STATUS(4200 + entry, invoke(entry)) << "entry " << entry;
  }
  // None of it did its work: no version or capability stored, nothing received or sent, the
  // session and the queued message are still there, the listen did not wait.
  EXPECT_EQ(version, 0);
  EXPECT_EQ(area[0], 0);
  EXPECT_EQ(received, 0u);
  // Still two, so neither the scripted hangup nor the scripted done touched the session. A
  // scripted listen that did its work would have waited inside the loop for a caller.
  EXPECT_EQ(net.openHandles(), 2u);
  // Entry numbers run from 1 to LOOPNET_ENTRIES. A number outside is refused with 0, where an
  // accepted script gives 1.
  EXPECT_EQ(net.setResult(0, 1), 0);
  EXPECT_EQ(net.setResult(LOOPNET_ENTRIES + 1, 1), 0);

  // The scripts are taken back one by one because a reset would also end the session and lose the
  // queued message that the next line looks for.
  for (uint32_t entry = 1; entry <= LOOPNET_ENTRIES; ++entry) net.setResult(entry, LOOPNET_NORMAL);
  EXPECT_EQ(receive(a), "queued");
  EXPECT_LOOPNET_STATUS(0, net.entry.version(&version));
  EXPECT_EQ(version, GCI_TRANSPORT_VERSION);
}

TEST_F(LoopnetTest, VersionCapabilitiesAndThreadSafeAnswerAreScripted) {
  net.setVersion(99);
  const uint8_t bytes[GCI_CAPABILITY_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  net.setCapabilities(bytes);
  net.setThreadSafe(0);
  net.setResult(GCI_ENTRY_INITIALISE, GCI_NET_SKIPPED_A);
  uint16_t version = 0;
  EXPECT_LOOPNET_STATUS(0, net.entry.version(&version));
  EXPECT_EQ(version, 99);
  TransportInfo info{};
  EXPECT_LOOPNET_STATUS(GCI_NET_SKIPPED_A, net.entry.initialise(2, &info));
  uint8_t area[GCI_CAPABILITY_SIZE] = {};
  EXPECT_LOOPNET_STATUS(0, net.entry.capabilities(area));
  EXPECT_EQ(std::memcmp(area, bytes, sizeof area), 0);
  EXPECT_EQ(net.entry.isThreadSafe(), 0);

  // One reset undoes scripted answers of both kinds: the values set for version and isThreadSafe,
  // and the status that replaced the work of initialise.
  net.reset();
  EXPECT_LOOPNET_STATUS(0, net.entry.version(&version));
  EXPECT_EQ(version, GCI_TRANSPORT_VERSION);
  EXPECT_EQ(net.entry.isThreadSafe(), 1);
  EXPECT_LOOPNET_STATUS(0, net.entry.initialise(2, &info));
}

// The progress word as seen while the command is held at the gate, and after it passed.
TEST_F(LoopnetTest, TheProgressWordIsSetAsScriptedAroundTheGate) {
  // Each row gives the word at two moments. LOOPNET_PROGRESS_AFTER_GATE is the only mode where
  // they differ, 0 while held and 1 once passed; the default behaves like
  // LOOPNET_PROGRESS_AT_ENTRY.
  struct Case {
    int mode;  // -1: the default
    uint32_t atGate, after;
  } const cases[] = {
      {-1, 1, 1},
      {LOOPNET_PROGRESS_NEVER, 0, 0},
      {LOOPNET_PROGRESS_AT_ENTRY, 1, 1},
      {LOOPNET_PROGRESS_AFTER_GATE, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Needed in each round: it brings back the default mode for the first row, empties the log so
    // that index 0 is this round's call, and forgets the name, which would otherwise be in use
    // from the second round on.
    net.reset();
    if (c.mode >= 0) {
      ASSERT_EQ(net.setProgress(GCI_ENTRY_ADD_NAME, static_cast<uint32_t>(c.mode)), 1);
    }
    ASSERT_EQ(net.setGate(GCI_ENTRY_ADD_NAME, 1), 1);
    TransportBlock block{};
    GciName name = loopnetName("gated");
    Background add(net, [&] { return net.entry.addName(&block, 0, &name); });
    ASSERT_TRUE(net.waitInside(GCI_ENTRY_ADD_NAME, 1, kWaitMs));
    EXPECT_EQ(loopnetProgress(block), c.atGate);
    // The record is made when the command comes in and shows LOOPNET_RUNNING until the command
    // returns; the same record has status 0 after the join.
    EXPECT_EQ(net.logAt(0).status, LOOPNET_RUNNING);
    net.setGate(GCI_ENTRY_ADD_NAME, 0);
    EXPECT_LOOPNET_STATUS(0, add.join());
    EXPECT_EQ(loopnetProgress(block), c.after);
    EXPECT_EQ(net.logAt(0).progress, 0u) << "the log shows the word as it came in";
    EXPECT_EQ(net.logAt(0).status, 0u);
  }
  EXPECT_EQ(net.setProgress(GCI_ENTRY_ADD_NAME, 3), 0);
}

TEST_F(LoopnetTest, AGateHoldsAnyEntryAndACancelReleasesAPerCommandOne) {
  // Entry 1 has no block: only opening the gate lets it go.
  net.setGate(GCI_ENTRY_VERSION, 1);
  uint16_t version = 0;
  Background load(net, [&] { return net.entry.version(&version); });
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_VERSION, 1, kWaitMs));
  // Entry number 0 asks for the commands inside all entries together.
  EXPECT_EQ(net.inside(0), 1u);
  net.setGate(GCI_ENTRY_VERSION, 0);
  EXPECT_LOOPNET_STATUS(0, load.join());
  EXPECT_EQ(version, GCI_TRANSPORT_VERSION);

  // A gated command that is cancelled returns at once without doing its work.
  net.setGate(GCI_ENTRY_ADD_NAME, 1);
  TransportBlock block{};
  GciName name = loopnetName("held");
  Background add(net, [&] { return net.entry.addName(&block, 0, &name); });
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_ADD_NAME, 1, kWaitMs));
  EXPECT_LOOPNET_STATUS(0, net.entry.cancel(&block));
  EXPECT_LOOPNET_STATUS(LOOPNET_CANCELLED, add.join());
  // Has to be opened before the next add, which runs on the test's own thread: held at the gate,
  // it would have nobody to release it.
  net.setGate(GCI_ENTRY_ADD_NAME, 0);
  EXPECT_LOOPNET_STATUS(0, net.entry.addName(&block, 0, &name)) << "the name was not added";
  EXPECT_EQ(net.inside(0), 0u);
}

TEST_F(LoopnetTest, ADelayHoldsTheCommandUntilItEndsOrACancel) {
  GciName name = loopnetName("slow");
  TransportBlock block{};
  net.setDelay(GCI_ENTRY_ADD_NAME, 20);
  EXPECT_LOOPNET_STATUS(0, net.entry.addName(&block, 0, &name));

  // Ten minutes, far beyond the ten seconds that join allows, so only the cancel can end the
  // command in time. The name is already registered from the first add, so a command that did its
  // work would give LOOPNET_NAME_IN_USE and not LOOPNET_CANCELLED.
  net.setDelay(GCI_ENTRY_ADD_NAME, 600000);
  Background add(net, [&] { return net.entry.addName(&block, 0, &name); });
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_ADD_NAME, 1, kWaitMs));
  EXPECT_LOOPNET_STATUS(0, net.entry.cancel(&block));
  EXPECT_LOOPNET_STATUS(LOOPNET_CANCELLED, add.join());
}

// ---- observing ---------------------------------------------------------------------------------

TEST_F(LoopnetTest, TheLogAndCountersFollowSeveralThreads) {
  constexpr int kThreads = 4;
  net.setGate(GCI_ENTRY_ADD_NAME, 1);
  TransportBlock blocks[kThreads] = {};
  GciName names[kThreads];
  std::vector<std::unique_ptr<Background>> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The digit at the end identifies the thread in the log. It is a single character, so kThreads
    // must not go above 10.
    names[i] = loopnetName(("thread" + std::to_string(i)).c_str());
    // The index is captured by value, because the loop changes i while the thread may still be
    // starting. The block and the name are separate for each thread and are filled in before it
    // starts.
    threads.push_back(std::make_unique<Background>(net, [&, i] { return net.entry.addName(&blocks[i], 0, &names[i]); }));
  }
  // The gate keeps all four inside at the same moment, which makes the largest number exactly 4
  // whatever the scheduling, and keeps their thread ids distinct because none has ended.
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_ADD_NAME, kThreads, kWaitMs));
  EXPECT_EQ(net.inside(0), static_cast<uint32_t>(kThreads));
  EXPECT_EQ(net.inside(GCI_ENTRY_SEND), 0u);
  EXPECT_EQ(net.insideMax(), static_cast<uint32_t>(kThreads));
  EXPECT_FALSE(net.waitInside(GCI_ENTRY_ADD_NAME, kThreads + 1, 1)) << "a bounded wait that is not met";
  net.setGate(GCI_ENTRY_ADD_NAME, 0);
  std::set<uint32_t> threadIds;
  for (auto& thread : threads) {
    EXPECT_LOOPNET_STATUS(0, thread->join());
    threadIds.insert(thread->threadId());
  }
  EXPECT_EQ(net.inside(0), 0u);
  EXPECT_EQ(net.insideMax(), static_cast<uint32_t>(kThreads)) << "the largest number stays";
  EXPECT_EQ(net.calls(GCI_ENTRY_ADD_NAME), static_cast<uint32_t>(kThreads));

  ASSERT_EQ(net.logCount(), static_cast<uint32_t>(kThreads));
  std::set<uint32_t> loggedIds;
  for (uint32_t i = 0; i < kThreads; ++i) {
    LoopnetCall call = net.logAt(i);
    // In \"thread2\" the letters take indexes 0 to 5, so index 6 is the digit. The threads come in
    // in any order, so a record is matched by its name and not by its position.
    int which = call.name[6] - '0';
    ASSERT_TRUE(which >= 0 && which < kThreads) << call.name;
    EXPECT_EQ(call.block, reinterpret_cast<uintptr_t>(&blocks[which]));
    EXPECT_EQ(call.argument, reinterpret_cast<uintptr_t>(&names[which]));
    EXPECT_EQ(call.status, 0u);
    loggedIds.insert(call.threadId);
  }
  EXPECT_EQ(loggedIds, threadIds);
  EXPECT_EQ(net.logAt(kThreads).entry, 0u) << "no record past the end";

  net.reset();
  EXPECT_EQ(net.logCount(), 0u);
  EXPECT_EQ(net.calls(GCI_ENTRY_ADD_NAME), 0u);
  EXPECT_EQ(net.insideMax(), 0u);
}

TEST_F(LoopnetTest, LoggingCanBeSwitchedOffWhileTheCountersGoOn) {
  net.setLogging(0);
  uint16_t version = 0;
  net.entry.version(&version);
  net.setLogging(1);
  net.entry.version(&version);
  // The first call was made with logging off: it left no record but was counted, so one record
  // stands against two calls.
  EXPECT_EQ(net.logCount(), 1u);
  EXPECT_EQ(net.calls(GCI_ENTRY_VERSION), 2u);
}

TEST_F(LoopnetTest, ResettingTheCountersKeepsScriptsAndSessions) {
  uint32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(pair("keep", &a, &b));
  net.setVersion(5);
  net.resetCounters();
  EXPECT_EQ(net.logCount(), 0u);
  EXPECT_EQ(net.calls(GCI_ENTRY_LISTEN), 0u);
  EXPECT_EQ(net.insideMax(), 0u);
  uint16_t version = 0;
  EXPECT_LOOPNET_STATUS(0, net.entry.version(&version));
  EXPECT_EQ(version, 5);
  EXPECT_LOOPNET_STATUS(0, send(b, "still open"));
  EXPECT_EQ(receive(a), "still open");
  // The version call, the send and the receive made since the counters were cleared; the listen
  // and the call of pair are gone from the log.
  EXPECT_EQ(net.logCount(), 3u);
}

// ---- done and reset ----------------------------------------------------------------------------

TEST_F(LoopnetTest, DoneEndsEverySessionAndListenButTheEntriesStillWork) {
  uint32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(pair("done", &a, &b));
  std::string got;
  Background waiting(net, [&] {
    got = receive(a);
    return 0;
  });
  TransportBlock listenBlock{}, addBlock{};
  GciName name = loopnetName("other");
  Background listen(net, [&] { return net.entry.listen(&listenBlock, 0, &name); });
  // Both commands must be inside before done is called. A listen that came in afterwards would not
  // be ended by it but would wait for a caller, as the entries go on working.
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_RECEIVE, 1, kWaitMs));
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_LISTEN, 1, kWaitMs));
  EXPECT_LOOPNET_STATUS(0, net.entry.addName(&addBlock, 0, &name));
  EXPECT_LOOPNET_STATUS(0, net.entry.done());
  waiting.join();
  // The two waiting commands end with different statuses: the receive sees its session gone, the
  // listen is told of the shutdown.
  EXPECT_EQ(got, "[LOOPNET_SESSION_GONE]");
  EXPECT_LOOPNET_STATUS(LOOPNET_SHUT_DOWN, listen.join());
  EXPECT_EQ(net.openHandles(), 0u);
  EXPECT_LOOPNET_STATUS(0, net.entry.addName(&addBlock, 0, &name)) << "names are forgotten";
  uint32_t c = 0, d = 0;
  ASSERT_NO_FATAL_FAILURE(pair("again", &c, &d));
  EXPECT_LOOPNET_STATUS(0, send(d, "fresh"));
  EXPECT_EQ(receive(c), "fresh");
}

TEST_F(LoopnetTest, ResetReleasesAGatedCommandAndStartsHandlesAgain) {
  uint32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(pair("first", &a, &b));
  net.setGate(GCI_ENTRY_RESERVED, 1);
  Background held(net, [&] { return net.entry.reserved(); });
  ASSERT_TRUE(net.waitInside(GCI_ENTRY_RESERVED, 1, kWaitMs));
  net.reset();
  // The held command passes the gate and ends with its normal status 0, unlike a cancelled one,
  // which gives LOOPNET_CANCELLED.
  EXPECT_LOOPNET_STATUS(0, held.join());
  EXPECT_EQ(net.logCount(), 0u) << "a call that outlives a reset leaves no record";
  EXPECT_EQ(net.openHandles(), 0u);
  uint32_t c = 0, d = 0;
  ASSERT_NO_FATAL_FAILURE(pair("second", &c, &d));
  // Numbering starts again after the reset, so the new session gets the same two numbers. They are
  // compared as sets, which leaves open which side gets which.
  EXPECT_EQ(std::set<uint32_t>({c, d}), std::set<uint32_t>({a, b}));
}

// ---- variants ----------------------------------------------------------------------------------

TEST(LoopnetVariants, EachLacksOrChangesExactlyWhatItsNameSays) {
  struct Case {
    const char* name;
    bool reserved, threadSafe;
    uint16_t version;
  } const cases[] = {
      {"loopnet", true, true, 100},
      {"loopnoent", false, true, 100},
      {"loopver", true, true, 99},
      {"loopnots", true, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopnet variant(c.name);
    ASSERT_TRUE(variant.loaded()) << variant.detail();
    // These tests do not use the fixture, so the variant is reset here; the count of 1 below
    // depends on it.
    variant.reset();
    // Only ordinals 1 to 12 are common to all variants. Ordinal 13 is the reserved entry, which
    // loopnoent lacks, and isThreadSafe is looked up by name; both are compared with the table
    // below.
    for (uint32_t ordinal = 1; ordinal <= 12; ++ordinal)
      EXPECT_NE(plLibraryEntryByOrdinal(variant.library(), ordinal), nullptr) << ordinal;
    EXPECT_EQ(variant.entry.reserved != nullptr, c.reserved);
    EXPECT_EQ(variant.entry.isThreadSafe != nullptr, c.threadSafe);
    uint16_t version = 0;
    EXPECT_LOOPNET_STATUS(0, variant.entry.version(&version));
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(variant.calls(GCI_ENTRY_VERSION), 1u) << "each variant counts its own calls";
  }
}

TEST(LoopnetVariants, TheTextFileIsNoLibrary) {
  char detail[512];
  // A handle of 0 tells only that the load failed; the error code checked next ties the failure to
  // the format of the file.
  EXPECT_EQ(plLibraryLoad("loopbad", detail, sizeof detail), 0u);
  EXPECT_EQ(plLastError(), PL_ERROR_BAD_EXE_FORMAT) << detail;
}

}  // namespace
