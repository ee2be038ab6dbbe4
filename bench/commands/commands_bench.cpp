// SPDX-License-Identifier: MIT
// The cost the library adds to one command, measured in one run against baselines of the same run.
//
// The program loads loopnet through a DVR.INI of its own and opens a session pair (a listen on
// one block, a call on another). loopnet's send entry is scripted to return 0 at once and its call
// log is off, so the transport's share is one short function call. Per command:
//
//   entry, direct         the send entry called with a transport block of our own
//   gciSend, sync         the library's front and completion in the calling thread
//   event hand-off        a second thread waits on an event, calls the entry, sets an event the
//                         calling thread waits on: the bare cost of handing a command to another
//                         thread and back (an eventfd on POSIX, an event on Windows)
//   gciSend, nowait       the same through the library's worker, its notify function setting the
//                         caller's event; target at most 1.1 times the hand-off
//
// Each is measured with the pair alone and with 30,000 open sessions (the pair and 29,998 more,
// opened by calls that loopnet's scripted call entry accepts at once); target at most 1.2 times.
// Rounds alternate between the two; each figure is the median of short blocks of its rounds.
//
// Last, the steady state: after a warm-up, a stream of real synchronous sends and receives and of
// asynchronous ones, one command at a time, over the pair, with
// the heap allocations it made (plHeapAllocCount; target 0) and the worker threads left (target 1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gci.h"
#include "gci/process.h"
#include "gci/workers.h"
#include "gcitransport.h"
#include "loopnet.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kOpen = 30000;
constexpr int kRounds = 7;
constexpr int kBlocksPerRound = 10;
constexpr int kSyncCommands = 20000;
constexpr int kAsyncCommands = 1000;
constexpr uint32_t kWaitMs = 10000;  // a lost notification ends the run instead of hanging it

[[noreturn]] void fail(const char* what, unsigned status = 0) {
  std::fprintf(stderr, "commands_bench: %s (%u)\n", what, status);
  std::exit(1);
}

void check(uint16_t status, const char* what) {
  if (status != 0) fail(what, status);
}

void await(PlHandle event, const char* what) {
  if (plEventWait(event, kWaitMs) != PL_WAIT_OBJECT) fail(what);
}

struct Loopnet {
  PlLibrary library = 0;
  int (*setResult)(uint32_t, int32_t) = nullptr;
  void (*setLogging)(int) = nullptr;
  int (*waitInside)(uint32_t, uint32_t, uint32_t) = nullptr;
  GciEntrySend send = nullptr;

  void load() {
    char detail[512] = {};
    library = plLibraryLoad("loopnet", detail, sizeof detail);
    if (library == 0) fail(detail);
    setResult = reinterpret_cast<decltype(setResult)>(plLibraryEntryByName(library, "loopnetSetResult"));
    setLogging = reinterpret_cast<decltype(setLogging)>(plLibraryEntryByName(library, "loopnetSetLogging"));
    waitInside = reinterpret_cast<decltype(waitInside)>(plLibraryEntryByName(library, "loopnetWaitInside"));
    send = reinterpret_cast<GciEntrySend>(plLibraryEntryByOrdinal(library, GCI_ENTRY_SEND));
    if (setResult == nullptr || setLogging == nullptr || waitInside == nullptr || send == nullptr) fail("loopnet's entries");
  }
};
Loopnet net;

std::string directory;

// DVR.INI with the section BENCH.DLL naming loopnet, in a directory of our own that DOVRANE names.
void configure() {
  directory = std::filesystem::temp_directory_path().string() + plPathSeparator() + "commands_bench_" +
              std::to_string(plProcessId());
  plDirCreate(directory.c_str());
  std::string ini = directory + plPathSeparator() + "DVR.INI";
  std::FILE* file = std::fopen(ini.c_str(), "wb");
  if (file == nullptr) fail("cannot write DVR.INI");
  std::fputs("[BENCH.DLL]\r\nCOMDLL=loopnet\r\n", file);
  std::fclose(file);
  plSetEnv("DOVRANE", directory.c_str());
  check(gciSubInit("BENCH"), "gciSubInit");
}

void unconfigure() {
  gciDone();
  plFileDelete((directory + plPathSeparator() + "DVR.INI").c_str());
  plDirRemove(directory.c_str());
}

GciName benchName() {
  GciName name = {};
  name.length = 5;
  std::memcpy(name.text, "BENCH", 5);
  return name;
}

// A session pair: a listen on the listener block, a call on the caller block.
void openPair(GciBlock* listener, GciBlock* caller, PlHandle event) {
  GciName name = benchName();
  uint16_t status = gciListen(listener, "loopnet", 0, &name, 1, event);
  if (status != GCI_PENDING) fail("gciListen", status);
  if (net.waitInside(GCI_ENTRY_LISTEN, 1, kWaitMs) == 0) fail("the listen never reached loopnet");
  check(gciCall(caller, "loopnet", 0, &name, 0, 0), "gciCall");
  await(event, "the listen's notification");
  check(gciTest(listener), "the listen");
}

// Sessions beside the pair, opened by the scripted call entry, and closed again.
std::vector<GciBlock> fillers(kOpen - 2);
void openFillers() {
  net.setResult(GCI_ENTRY_CALL, 0);
  GciName name = benchName();
  for (GciBlock& block : fillers) check(gciCall(&block, "loopnet", 0, &name, 0, 0), "a filler call");
  net.setResult(GCI_ENTRY_CALL, LOOPNET_NORMAL);
}
void closeFillers() {
  net.setResult(GCI_ENTRY_HANGUP, 0);
  for (GciBlock& block : fillers) check(gciHangup(&block, 0, 0), "a filler hangup");
  net.setResult(GCI_ENTRY_HANGUP, LOOPNET_NORMAL);
}

char message[16] = "fifteen bytes..";

double nanosecondsPer(Clock::time_point start, int commands) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / commands;
}

double directRound() {
  TransportBlock block = {};
  auto start = Clock::now();
  for (int i = 0; i < kSyncCommands; ++i) check(net.send(&block, message, sizeof message), "the entry");
  return nanosecondsPer(start, kSyncCommands);
}

double syncRound(GciBlock* block) {
  auto start = Clock::now();
  for (int i = 0; i < kSyncCommands; ++i) check(gciSend(block, message, sizeof message, 0, 0), "gciSend");
  return nanosecondsPer(start, kSyncCommands);
}

double nowaitRound(GciBlock* block, PlHandle event) {
  auto start = Clock::now();
  for (int i = 0; i < kAsyncCommands; ++i) {
    uint16_t status = gciSend(block, message, sizeof message, 1, event);
    if (status != GCI_PENDING) fail("gciSend nowait", status);
    await(event, "the send's notification");
    check(gciTest(block), "the send");
  }
  return nanosecondsPer(start, kAsyncCommands);
}

// The baseline: the same entry call handed to a second thread and back through two events.
struct HandOff {
  PlHandle go = plEventCreate();
  PlHandle done = plEventCreate();
  bool stop = false;
  PlHandle thread = 0;

  static uint32_t serve(void* argument) {
    auto* self = static_cast<HandOff*>(argument);
    TransportBlock block = {};
    for (;;) {
      if (plEventWait(self->go, kWaitMs) != PL_WAIT_OBJECT) fail("the hand-off's go event");
      if (self->stop) return 0;  // written before go was set
      net.send(&block, message, sizeof message);
      plEventSet(self->done);
    }
  }
  HandOff() {
    if (go == 0 || done == 0) fail("no event");
    thread = plThreadCreate(serve, this, 0);
    if (thread == 0) fail("no thread");
  }
  ~HandOff() {
    stop = true;
    plEventSet(go);
    plThreadWait(thread, kWaitMs);
    plHandleClose(thread);
    plHandleClose(go);
    plHandleClose(done);
  }
  double round() {
    auto start = Clock::now();
    for (int i = 0; i < kAsyncCommands; ++i) {
      plEventSet(go);
      await(done, "the hand-off's done event");
    }
    return nanosecondsPer(start, kAsyncCommands);
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Per block, in the order measured.
struct Figures {
  std::vector<double> direct, sync, handOff, nowait;
};

// The median over blocks of one figure's ratio to another measured right beside it.
double pairedRatio(const std::vector<double>& over, const std::vector<double>& under) {
  std::vector<double> ratios;
  for (size_t i = 0; i < over.size() && i < under.size(); ++i) ratios.push_back(over[i] / under[i]);
  return median(ratios);
}

// The median over rounds of the ratio of the rounds' medians (30,000 open : 1 session).
double roundRatio(const std::vector<double>& many, const std::vector<double>& one) {
  std::vector<double> ratios;
  for (size_t r = 0; r + kBlocksPerRound <= many.size() && r + kBlocksPerRound <= one.size(); r += kBlocksPerRound) {
    std::vector<double> m(many.begin() + r, many.begin() + r + kBlocksPerRound);
    std::vector<double> o(one.begin() + r, one.begin() + r + kBlocksPerRound);
    ratios.push_back(median(m) / median(o));
  }
  return median(ratios);
}

// Short blocks of each kind, alternating, so that the hand-off and the library's nowait path meet
// the same state of the machine (wake-up latencies drift over seconds).
void measure(Figures& figures, GciBlock* caller, PlHandle event, HandOff& handOff) {
  for (int block = 0; block < kBlocksPerRound; ++block) {
    figures.direct.push_back(directRound());
    figures.sync.push_back(syncRound(caller));
    figures.handOff.push_back(handOff.round());
    figures.nowait.push_back(nowaitRound(caller, event));
  }
}

// Sends and receives over the pair, count times each way of running them, one command at a time;
// the allocations made.
uint64_t stream(GciBlock* listener, GciBlock* caller, PlHandle event, int count) {
  char in[sizeof message];
  uint32_t received = 0;
  uint64_t before = plHeapAllocCount();
  for (int i = 0; i < count; ++i) {
    check(gciSend(caller, message, sizeof message, 0, 0), "gciSend");
    check(gciReceive(listener, in, sizeof in, &received, 0, 0), "gciReceive");
    uint16_t status = gciSend(caller, message, sizeof message, 1, event);
    if (status != GCI_PENDING) fail("gciSend nowait", status);
    await(event, "the send's notification");
    check(gciTest(caller), "the send");
    status = gciReceive(listener, in, sizeof in, &received, 1, event);
    if (status != GCI_PENDING) fail("gciReceive nowait", status);
    await(event, "the receive's notification");
    check(gciTest(listener), "the receive");
    if (received != sizeof message) fail("a message of the wrong length", received);
  }
  return plHeapAllocCount() - before;
}

}  // namespace

int main() {
  vadevevProcessAttach();
  net.load();
  configure();
  PlHandle event = plEventCreate();
  if (event == 0) fail("no event");
  GciBlock listener = {}, caller = {};
  openPair(&listener, &caller, event);
  net.setLogging(0);

  {
    net.setResult(GCI_ENTRY_SEND, 0);
    HandOff handOff;
    Figures one, many;
    measure(one, &caller, event, handOff);  // warm-up
    one = Figures{};
    for (int r = 0; r < kRounds; ++r) {
      measure(one, &caller, event, handOff);
      openFillers();
      measure(many, &caller, event, handOff);
      closeFillers();
    }
    net.setResult(GCI_ENTRY_SEND, LOOPNET_NORMAL);

    struct Row {
      const char* name;
      const std::vector<double>& one;
      const std::vector<double>& many;
    } rows[] = {{"entry, direct", one.direct, many.direct},
                {"gciSend, sync", one.sync, many.sync},
                {"event hand-off (baseline)", one.handOff, many.handOff},
                {"gciSend, nowait + event", one.nowait, many.nowait}};
    std::printf("%-28s %12s %14s %8s\n", "per command (ns, median)", "1 session", "30,000 open", "ratio");
    for (const Row& row : rows)
      std::printf("%-28s %12.1f %14.1f %8.2f\n", row.name, median(row.one), median(row.many),
                  roundRatio(row.many, row.one));
    std::printf("(ratio: 30,000 open : 1 session, the median of the rounds' ratios; target at most 1.20 for gciSend)\n");
    std::printf("added by the library, sync: %.1f ns over the entry\n", median(one.sync) - median(one.direct));
    std::printf("nowait : hand-off, the median of adjacent blocks' ratios: %.2f with 1 session, %.2f with 30,000 "
                "open (target at most 1.10)\n",
                pairedRatio(one.nowait, one.handOff), pairedRatio(many.nowait, many.handOff));
    std::printf("worker threads after the timed rounds: %d\n", wrkLiveCount());
  }

  stream(&listener, &caller, event, 100);  // warm-up
  uint64_t allocations = stream(&listener, &caller, event, 2000);
  std::printf("steady stream of 2,000 x (sync send, sync receive, nowait send, nowait receive): "
              "%llu heap allocations (target 0), %d worker threads (target 1)\n",
              static_cast<unsigned long long>(allocations), wrkLiveCount());

  check(gciHangup(&caller, 0, 0), "hangup");
  check(gciHangup(&listener, 0, 0), "hangup");
  plHandleClose(event);
  unconfigure();
  return 0;
}
