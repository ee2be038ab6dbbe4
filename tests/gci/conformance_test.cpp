// SPDX-License-Identifier: MIT
// One conformance suite through the gci exports, run over each transport: sessions opened and
// hung up from either side, message sizes, order, parallel sessions, the error statuses, cancels
// of waiting commands, and gciDone with sessions open.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gci/gci_fixture.h"
#include "localnet.h"
#include "loopnet.h"
#include "tcpnet.h"
#include "tlsnet/tlsnet_profile.h"  // the test CA its settings point at

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's run-time
#else
#include <malloc.h>
#endif

namespace {

struct Transport {
  const char* protocol;
  bool namesArePorts;     // names are host:port, and an add name binds them
  uint16_t refused;       // a call nobody answers
  uint16_t tooLong;       // a message longer than the receive buffer (kept for the next receive)
  uint16_t cancelled;     // a waiting command woken by the cancel entry
  uint16_t nameDeleted;   // a listen whose name is deleted meanwhile (0: listens do not end so)
};

const Transport kTransports[] = {
    {"loopnet", false, LOOPNET_NO_LISTENER, LOOPNET_TOO_LONG, LOOPNET_CANCELLED, 0},
    {"tcpnet", true, TCPNET_REFUSED, TCPNET_TOO_LONG, TCPNET_CANCELLED, TCPNET_NAME_DELETED},
    {"localnet", false, LOCALNET_REFUSED, LOCALNET_TOO_LONG, LOCALNET_CANCELLED, LOCALNET_NAME_DELETED},
};
// The suite's own list: tlsnet too, where it can listen.
const Transport kSuiteTransports[] = {
    kTransports[0],
    kTransports[1],
    kTransports[2],
    {"tlsnet", true, TLSNET_REFUSED, TLSNET_TOO_LONG, TLSNET_CANCELLED, TLSNET_NAME_DELETED},
};


class Conformance : public GciTest, public testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    GciTest::SetUp();
    config({"COMDLL=loopnet", "COMDLL=tcpnet", "COMDLL=localnet", "COMDLL=tlsnet"});
    ASSERT_GCI(0, gciSubInit("TEST"));
    if (netFind(GetParam().protocol) == nullptr) GTEST_SKIP() << GetParam().protocol << " is not built here";
    if (std::string(GetParam().protocol) == "tlsnet" && tlsnetCertDir().empty())
      GTEST_SKIP() << "no test CA here (openssl and a shell; the Windows tlsnet does not listen)";
  }
  void TearDown() override {
    for (const std::string& text : added_) {
      GciName name = gciNameOf(text);
      GciBlock block;
      gciDelName(&block, GetParam().protocol, 0, &name, 0, 0);
    }
    gciDone();
    GciTest::TearDown();
  }

  // A name of the transport's own kind, added (an add name binds a port for tcpnet).
  std::string addName() {
    static std::atomic<int> serial{0};
    for (int attempt = 0; attempt < 50; ++attempt) {
      int n = serial.fetch_add(1);
      std::string text = GetParam().namesArePorts
                             ? "127.0.0.1:" + std::to_string(20000 + (plProcessId() * 37 + n * 101) % 12000)
                             : "conformance-" + std::to_string(n);
      GciName name = gciNameOf(text);
      GciBlock block;
      if (gciAddName(&block, GetParam().protocol, 0, &name, 0, 0) == 0) {
        added_.push_back(text);
        return text;
      }
    }
    ADD_FAILURE() << "no name could be added";
    return "";
  }

  // A session: a listen on a worker, then a call (retried while nobody listens yet).
  void open(GciBlock* listener, GciBlock* caller, const std::string& text) {
    GciName name = gciNameOf(text);
    ASSERT_GCI(GCI_PENDING, gciListen(listener, GetParam().protocol, 0, &name, 1, 0));
    uint16_t status = GetParam().refused;
    for (int i = 0; i < 500 && status == GetParam().refused; ++i) {
      status = gciCall(caller, GetParam().protocol, 0, &name, 0, 0);
      if (status == GetParam().refused) plSleep(5);
    }
    ASSERT_GCI(0, status);
    ASSERT_TRUE(gciSettle(listener));
    ASSERT_GCI(0, gciTest(listener));
  }
  void open(GciBlock* listener, GciBlock* caller) { open(listener, caller, addName()); }

  std::vector<std::string> added_;
};

TEST_P(Conformance, SessionsOpenAndHangUpFromEitherSide) {
  for (bool callerHangsUp : {true, false}) {
    SCOPED_TRACE(callerHangsUp ? "caller hangs up" : "listener hangs up");
    GciBlock listener, caller;
    open(&listener, &caller);
    GciBlock* first = callerHangsUp ? &caller : &listener;
    GciBlock* other = callerHangsUp ? &listener : &caller;
    EXPECT_GCI(0, gciSend(first, const_cast<char*>("bye"), 3, 0, 0));
    EXPECT_GCI(0, gciHangup(first, 0, 0));
    EXPECT_GCI(GCI_NO_SESSION, gciSend(first, nullptr, 0, 0, 0));
    char in[8];
    uint32_t got = 0;
    EXPECT_GCI(0, gciReceive(other, in, sizeof in, &got, 0, 0)) << "sent before the hangup";
    EXPECT_EQ(3u, got);
    EXPECT_GCI(GCI_SESSION_GONE_B, gciReceive(other, in, sizeof in, &got, 0, 0));
    EXPECT_GCI(GCI_NO_SESSION, gciReceive(other, in, sizeof in, &got, 0, 0)) << "a lost session is freed";
  }
  EXPECT_EQ(0, sesCount());
}

TEST_P(Conformance, MessagesOfEverySizeClassBothWays) {
  GciBlock listener, caller;
  open(&listener, &caller);
  std::vector<char> out(65535), in(65535);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 131 + 7);
  for (uint32_t size : {0u, 1u, 2u, 255u, 256u, 4096u, 30000u, 65534u, 65535u}) {
    for (bool forth : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (forth ? " caller to listener" : " listener to caller"));
      GciBlock* from = forth ? &caller : &listener;
      GciBlock* to = forth ? &listener : &caller;
      GciBlock receive = *to;
      uint32_t got = 0xFFFFFFFF;
      std::fill(in.begin(), in.end(), 0);
      ASSERT_GCI(GCI_PENDING, gciReceive(&receive, in.data(), 65535, &got, 1, 0));
      ASSERT_GCI(0, gciSend(from, out.data(), static_cast<uint16_t>(size), 0, 0));
      ASSERT_TRUE(gciSettle(&receive));
      ASSERT_GCI(0, gciTest(&receive));
      ASSERT_EQ(size, got);
      EXPECT_EQ(0, std::memcmp(out.data(), in.data(), size));
    }
  }
}

TEST_P(Conformance, ManyMessagesArriveInOrder) {
  GciBlock listener, caller;
  open(&listener, &caller);
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    for (int i = 0; i < 500; ++i) {
      char in[16] = {};
      uint32_t got = 0;
      if (gciReceive(&listener, in, sizeof in, &got, 0, 0) != 0 || std::to_string(i) != std::string(in, got))
        wrong.fetch_add(1);
    }
  });
  for (int i = 0; i < 500; ++i) {
    std::string text = std::to_string(i);
    ASSERT_GCI(0, gciSend(&caller, text.data(), static_cast<uint16_t>(text.size()), 0, 0));
  }
  reader.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_P(Conformance, TwoSessionsRunInParallel) {
  GciBlock l1, c1, l2, c2;
  std::string text = addName();
  open(&l1, &c1, text);
  open(&l2, &c2, text);
  EXPECT_NE(c1.sessionId, c2.sessionId);
  std::atomic<int> wrong{0};
  auto echo = [&wrong](GciBlock* from, GciBlock* to, char tag) {
    for (int i = 0; i < 200; ++i) {
      char out[2] = {tag, static_cast<char>(i)}, in[4] = {};
      uint32_t got = 0;
      if (gciSend(from, out, 2, 0, 0) != 0 || gciReceive(to, in, sizeof in, &got, 0, 0) != 0 || got != 2 ||
          std::memcmp(in, out, 2) != 0)
        wrong.fetch_add(1);
    }
  };
  std::thread one(echo, &c1, &l1, 'a');
  std::thread two(echo, &c2, &l2, 'b');
  one.join();
  two.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_P(Conformance, ErrorStatuses) {
  GciBlock listener, caller;
  open(&listener, &caller);
  // Too long: the message stays for a receive with room for it.
  char out[100] = "0123456789", small[4], large[128];
  uint32_t got = 0;
  ASSERT_GCI(0, gciSend(&caller, out, 10, 0, 0));
  EXPECT_GCI(GetParam().tooLong, gciReceive(&listener, small, sizeof small, &got, 0, 0));
  EXPECT_GCI(0, gciReceive(&listener, large, sizeof large, &got, 0, 0));
  EXPECT_EQ(10u, got);
  // A call nobody answers.
  GciBlock block;
  std::string lonely = GetParam().namesArePorts ? "127.0.0.1:1" : "nobody-listens";
  GciName name = gciNameOf(lonely);
  EXPECT_GCI(GetParam().refused, gciCall(&block, GetParam().protocol, 0, &name, 0, 0));
  EXPECT_EQ(2, sesCount()) << "the failed call left no session";
}

TEST_P(Conformance, CancelOfWaitingCommands) {
  // A listen that nobody calls.
  std::string text = addName();
  GciName name = gciNameOf(text);
  GciBlock listen;
  ASSERT_GCI(GCI_PENDING, gciListen(&listen, GetParam().protocol, 0, &name, 1, 0));
  plSleep(30);
  EXPECT_GCI(0, gciCancel(&listen));
  ASSERT_TRUE(gciSettle(&listen));
  EXPECT_GCI(GetParam().cancelled, gciTest(&listen));
  // A receive that nothing arrives for.
  GciBlock listener, caller;
  open(&listener, &caller, text);
  char in[8];
  uint32_t got;
  GciBlock receive = listener;
  ASSERT_GCI(GCI_PENDING, gciReceive(&receive, in, sizeof in, &got, 1, 0));
  plSleep(30);
  EXPECT_GCI(0, gciCancel(&receive));
  ASSERT_TRUE(gciSettle(&receive));
  EXPECT_GCI(GetParam().cancelled, gciTest(&receive));
  EXPECT_GCI(0, gciSend(&caller, const_cast<char*>("ok"), 2, 0, 0)) << "the session is whole";
  EXPECT_GCI(0, gciReceive(&listener, in, sizeof in, &got, 0, 0));
}

TEST_P(Conformance, ListenerDeletedWhileListenedOn) {
  if (GetParam().nameDeleted == 0) GTEST_SKIP() << GetParam().protocol << " listens do not depend on an added name";
  std::string text = addName();
  GciName name = gciNameOf(text);
  GciBlock listen, del;
  ASSERT_GCI(GCI_PENDING, gciListen(&listen, GetParam().protocol, 0, &name, 1, 0));
  plSleep(30);
  EXPECT_GCI(0, gciDelName(&del, GetParam().protocol, 0, &name, 0, 0));
  added_.clear();
  ASSERT_TRUE(gciSettle(&listen));
  EXPECT_GCI(GetParam().nameDeleted, gciTest(&listen));
}

TEST_P(Conformance, DoneWithSessionsOpenStartsAfresh) {
  GciBlock listener, caller;
  open(&listener, &caller);
  EXPECT_EQ(2, sesCount());
  added_.clear();  // gone with the transport
  gciDone();
  EXPECT_EQ(0, sesCount());
  ASSERT_GCI(0, gciSubInit("TEST"));
  EXPECT_GCI(GCI_NO_SESSION, gciSend(&caller, nullptr, 0, 0, 0));
  GciBlock l2, c2;
  open(&l2, &c2);
}

INSTANTIATE_TEST_SUITE_P(Transports, Conformance, testing::ValuesIn(kSuiteTransports),
                         [](const testing::TestParamInfo<Transport>& info) { return std::string(info.param.protocol); });

// The bytes the process's heap holds for its callers.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  return mallinfo2().uordblks;
#elif defined(_WIN32)
  size_t used = 0;
  _HEAPINFO entry = {};
  int status;
  while ((status = _heapwalk(&entry)) == _HEAPOK)
    if (entry._useflag == _USEDENTRY) used += entry._size;
  return status == _HEAPEND ? used : 0;
#else
  return 0;
#endif
}

// A program that starts and ends the library again and again keeps nothing of each load of the
// transport. Measured beside loading and freeing the module alone: on Windows each load of a C++
// module linked -static keeps its own run-time's blocks (about 19 KB), which is not the
// transport's.
class Reloads : public Conformance {
 protected:
  void SetUp() override {
    Conformance::SetUp();
    if (IsSkipped()) return;
    gciDone();
    config({std::string("COMDLL=") + GetParam().protocol});
    ASSERT_GCI(0, gciSubInit("TEST"));
  }
};

TEST_P(Reloads, StartingAndEndingAgainKeepsNothingOfEachLoad) {
  if (heapInUse() == 0) GTEST_SKIP() << "this system's heap tells no count of the bytes in use";
  auto cycle = [this] {
    GciBlock listener, caller;
    open(&listener, &caller);
    char in[8];
    uint32_t got = 0;
    EXPECT_GCI(0, gciSend(&caller, const_cast<char*>("hi"), 2, 0, 0));
    EXPECT_GCI(0, gciReceive(&listener, in, sizeof in, &got, 0, 0));
    added_.clear();  // gone with the transport
    gciDone();
    ASSERT_GCI(0, gciSubInit("TEST"));
  };
  auto bareLoad = [] {
    char detail[256];
    PlLibrary module = plLibraryLoad(GetParam().protocol, detail, sizeof detail);
    ASSERT_NE(module, 0u) << detail;
    plLibraryFree(module);
  };
  const int kCycles = 100;
  // Per load, after a few loads for what the system and the run-time make on first use.
  auto keptPerLoad = [](auto&& once) {
    for (int i = 0; i < 10; ++i) once();
    const size_t before = heapInUse();
    for (int i = 0; i < kCycles; ++i) once();
    return (static_cast<long long>(heapInUse()) - static_cast<long long>(before)) / kCycles;
  };
  long long cycles = keptPerLoad(cycle);
  gciDone();  // the module is not loaded while it is loaded alone
  long long bare = keptPerLoad(bareLoad);
  // The bound counts the system's bookkeeping of a start in words: twice the bytes on 64 bits.
  // A record of the run-time's thread library left by each load (784 bytes on 64 bits) is over
  // it. loopnet keeps its call log for the program to read after done: that buffer goes with
  // each load of it.
  const bool keepsItsLog = std::string(GetParam().protocol) == "loopnet";
  const long long bound = (keepsItsLog ? 256 : 32) * static_cast<long long>(sizeof(void*));
  EXPECT_LT(cycles - bare, bound) << cycles << " bytes kept per start, " << bare << " per load of the module alone";
}

#ifdef _WIN32
#define RELOADED testing::ValuesIn(kTransports)
#else
// loopnet.so is never unloaded here (a unique symbol of the standard library marks it so): its
// state stays, and its capped call log grows instead.
#define RELOADED testing::Values(kTransports[1])
#endif
INSTANTIATE_TEST_SUITE_P(Transports, Reloads, RELOADED,
                         [](const testing::TestParamInfo<Transport>& info) { return std::string(info.param.protocol); });

}  // namespace
