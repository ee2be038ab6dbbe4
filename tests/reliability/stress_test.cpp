// SPDX-License-Identifier: MIT
// Randomised stress over loopnet and over tcpnet on loopback: eight threads open sessions, send and receive synchronously and
// with nowait, cancel at random moments, hang up from either side, and meet scripted transport
// failures and lost sessions (loopnet only: tcpnet is not scriptable). Every command notifies exactly once, after its final status is in
// its block; no session or block is left at the end.
//
// VADEVEV_STRESS_OPS sets the number of operations (default 4000, a few seconds; the long run
// uses 100000 or more), VADEVEV_STRESS_SEED replays a run: the seed is printed at the start.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "gci/gci_fixture.h"
#include "gci/loopnet_handle.h"
#include "reliability/reliability.h"

namespace {

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* text = plGetEnv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// One command with its own block, kept until the end so that a late second notification is seen.
struct Command {
  GciBlock block;
  NotifySeen seen;
  char buffer[16];
  uint32_t received = 0;
};

// A scripted loss leaves the transport's side open (the library has forgotten the session, the
// transport never closed it), so the transport's open handles are bounded by them, not zero.
std::atomic<int> scriptedLosses{0};

bool lost(int status) {
  return status == GCI_SESSION_GONE_A || status == GCI_SESSION_GONE_B || status == GCI_SESSION_GONE_C ||
         status == GCI_NO_SESSION;
}

using StressTest = LoopnetTest;

struct Worker {
  int index;
  const char* protocol = "loopnet";
  Loopnet* net = nullptr;  // scripted failures; none over tcpnet
  std::string ownName;     // tcpnet: the name this thread added (a port of its own)
  std::mt19937_64 random;
  GciBlock a{}, b{};
  bool paired = false;
  int names = 0;
  std::vector<std::unique_ptr<Command>> commands;
  std::vector<std::string> faults;
  uint64_t operations = 0;

  int pick(int n) { return static_cast<int>(random() % static_cast<uint64_t>(n)); }
  void fault(const std::string& what) {
    if (faults.size() < 20) faults.push_back(what);
  }

  Command* start() {
    commands.push_back(std::make_unique<Command>());
    Command* c = commands.back().get();
    c->seen.block = &c->block;
    return c;
  }
  // Waits for a nowait command's notification; with cancel, cancels it after a random pause.
  int finish(Command* c, int returned, bool cancel) {
    if (returned != GCI_PENDING) {
      if (!waitNotified(c->seen, 1, 10000)) fault("no notification for a command that returned " + std::to_string(returned));
      return returned;
    }
    if (cancel) {
      std::this_thread::sleep_for(std::chrono::microseconds(pick(2000)));
      int status = gciCancel(&c->block);
      if (status != 0 && status != GCI_NOTHING_PENDING && status != GCI_NOT_CANCELLABLE)
        fault("cancel: " + gciStatusName(status));
    }
    if (!waitNotified(c->seen, 1, 10000)) {
      fault("a nowait command never notified");
      // Bounded: cancel until it ends, so that the run does not hang.
      for (int i = 0; i < 100 && gciTest(&c->block) == GCI_PENDING; ++i) gciCancel(&c->block);
      waitNotified(c->seen, 1, 10000);
    }
    int status = gciTest(&c->block);
    if (status == GCI_PENDING) fault("still pending after its notification");
    if (c->seen.statusAtNotify.load() != status) fault("notified before the final status was stored");
    return status;
  }
  int run(bool nowait, bool cancel, const std::function<int(GciBlock*, int16_t, uintptr_t)>& call, Command* c) {
    int returned = call(&c->block, nowait ? 1 : 0, c->seen.sem());
    if (!nowait) {
      if (c->seen.count.load() != 1) fault("a synchronous command did not notify once");
      if (c->seen.statusAtNotify.load() != returned) fault("sync: status at notify differs");
      return returned;
    }
    return finish(c, returned, cancel);
  }

  void unpair() {
    for (GciBlock* side : {&a, &b}) {
      Command* c = start();
      c->block = *side;
      run(pick(2) == 0, false, [](GciBlock* g, int16_t w, uintptr_t s) { return gciHangup(g, w, s); }, c);
    }
    paired = false;
  }
  void pair() {
    for (int attempt = 0; attempt < 20 && !paired; ++attempt) {
      GciName name = gciNameOf(!ownName.empty() ? ownName : "t" + std::to_string(index) + "-" + std::to_string(++names));
      Command* listen = start();
      int returned = gciListen(&listen->block, protocol, 0, &name, 1, listen->seen.sem());
      if (returned != GCI_PENDING) {
        finish(listen, returned, false);
        continue;
      }
      Command* call = start();
      int status = run(pick(2) == 0, false,
                       [&](GciBlock* g, int16_t w, uintptr_t s) { return gciCall(g, protocol, 0, &name, w, s); }, call);
      // A call that came before the listen was inside, or a scripted failure: the listen is
      // cancelled and the pairing tried again.
      int listened = finish(listen, GCI_PENDING, status != 0);
      if (status == 0 && listened == 0) {
        a = listen->block;
        b = call->block;
        paired = true;
      } else {
        if (status == 0) gciHangup(&call->block, 0, 0);
        if (listened == 0) gciHangup(&listen->block, 0, 0);
      }
    }
  }

  void step() {
    ++operations;
    if (!paired) {
      pair();
      return;
    }
    GciBlock& from = pick(2) == 0 ? a : b;
    GciBlock& to = &from == &a ? b : a;
    int kind = pick(10);
    if (kind >= 6 && kind <= 8) {
      if (kind == 6) {
        unpair();  // hang up from either side
      } else if (net != nullptr && pick(8) == 0) {
        // A lost session (the transport reports it gone on sends) or a failing call entry, for a
        // moment, while the other threads work.
        uint32_t entry = kind == 7 ? GCI_ENTRY_SEND : GCI_ENTRY_CALL;
        if (kind == 7) scriptedLosses.fetch_add(1);
        net->setResult(entry, kind == 7 ? GCI_SESSION_GONE_B : 4444);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        net->setResult(entry, LOOPNET_NORMAL);
      }
      return;
    }
    Command* c = start();
    int status = 0;
    switch (kind) {
      case 0: case 1: case 2: {  // send
        c->block = from;
        char out[8] = {'m', static_cast<char>(index)};
        status = run(pick(2) == 0, pick(4) == 0,
                     [&](GciBlock* g, int16_t w, uintptr_t s) { return gciSend(g, out, 8, w, s); }, c);
        break;
      }
      case 3: case 4: case 5: {  // receive, cancelled when nothing comes
        c->block = to;
        status = run(true, true, [&](GciBlock* g, int16_t w, uintptr_t s) {
          return gciReceive(g, c->buffer, sizeof c->buffer, &c->received, w, s);
        }, c);
        break;
      }
      default: {  // test a finished block
        c->block = from;
        int tested = gciTest(&c->block);
        if (tested == GCI_PENDING) fault("a copied idle block reads as pending");
        c->seen.count.store(1);
        c->seen.statusAtNotify.store(tested);
        return;
      }
    }
    if (lost(status)) unpair();
  }
};

// Runs the randomised commands on eight threads and checks what they left; the seed is printed.
void stress(const char* protocol, Loopnet* net, uint64_t defaultOps, const std::function<std::string(int)>& nameOf) {
  const uint64_t seed = envNumber("VADEVEV_STRESS_SEED", static_cast<uint64_t>(plTickCount()) * 2654435761u);
  const uint64_t total = envNumber("VADEVEV_STRESS_OPS", defaultOps);
  std::printf("stress over %s: seed %llu, %llu operations (VADEVEV_STRESS_SEED replays it)\n", protocol,
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(total));
  testing::Test::RecordProperty("seed", std::to_string(seed));
  constexpr int kThreads = 8;
  std::vector<Worker> workers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    workers[i].index = i;
    workers[i].protocol = protocol;
    workers[i].net = net;
    workers[i].ownName = nameOf(i);
    if (testing::Test::HasFatalFailure()) return;
    workers[i].random.seed(seed + static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull);
    threads.emplace_back([&, i] {
      Worker& w = workers[i];
      while (w.operations < total / kThreads) w.step();
      if (w.paired) w.unpair();
    });
  }
  for (std::thread& t : threads) t.join();
  plSleep(50);  // a late second notification would arrive meanwhile

  uint64_t operations = 0, commands = 0;
  for (Worker& w : workers) {
    operations += w.operations;
    for (const std::string& f : w.faults) ADD_FAILURE() << "thread " << w.index << ": " << f << " (seed " << seed << ")";
    for (auto& c : w.commands) {
      ++commands;
      if (c->seen.count.load() != 1) {
        ADD_FAILURE() << "a command notified " << c->seen.count.load() << " times (seed " << seed << ")";
        break;
      }
    }
  }
  std::printf("stress over %s: %llu operations, %llu commands\n", protocol, static_cast<unsigned long long>(operations),
              static_cast<unsigned long long>(commands));
  EXPECT_GE(operations, total - kThreads);
  EXPECT_EQ(0, sesCount()) << "sessions left (seed " << seed << ")";
  if (net != nullptr) {
    EXPECT_LE(net->openHandles(), 2u * static_cast<uint32_t>(scriptedLosses.load()));
  }
  EXPECT_EQ(cmdRecordCount(), cmdPoolCount()) << "commands left outstanding";
}

TEST_F(StressTest, EightThreadsOfRandomisedCommands) {
  stress("loopnet", &net, 4000, [](int) { return std::string(); });
}

// The same over tcpnet on loopback: each thread listens on a port of its own, added first.
class TcpStressTest : public GciTest {
 protected:
  void SetUp() override {
    GciTest::SetUp();
    config({"COMDLL=tcpnet"});
    ASSERT_GCI(0, gciSubInit("TEST"));
    if (netFind("tcpnet") == nullptr) GTEST_SKIP() << "tcpnet is not built here";
    gciSetNotifyFunc(countNotify);
  }
  void TearDown() override {
    for (const std::string& text : added_) {
      GciName name = gciNameOf(text);
      GciBlock block;
      gciDelName(&block, "tcpnet", 0, &name, 0, 0);
    }
    gciDone();
    GciTest::TearDown();
  }
  std::string addName(int index) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::string text = "127.0.0.1:" + std::to_string(20000 + (plProcessId() * 37 + index * 977 + attempt * 101) % 30000);
      GciName name = gciNameOf(text);
      GciBlock block;
      if (gciAddName(&block, "tcpnet", 0, &name, 0, 0) == 0) {
        added_.push_back(text);
        return text;
      }
    }
    ADD_FAILURE() << "no port could be added";
    return "";
  }
  std::vector<std::string> added_;
};

TEST_F(TcpStressTest, EightThreadsOfRandomisedCommands) {
  stress("tcpnet", nullptr, 2000, [this](int index) { return addName(index); });
}

}  // namespace
