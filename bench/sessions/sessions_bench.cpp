// SPDX-License-Identifier: MIT
// sesRegister + sesFind + sesRelease while 1 or 30,000 sessions are live, in one run.
//
// Each step is one session's whole life on the records: sesNew, sesRegister, sesFind (one more
// reference), sesRelease of that reference, sesRelease of the base reference (which unlinks and
// frees it). Both cases register the same ids: the live sessions hold ids 1 to 30,000 (or id 1
// only) and every batch starts with the last id at 30,000, so the ids handed out are the 2,767
// free ones above the live ones and the id search never meets a taken id. (Past 32,767 the ids
// wrap, and 30,000 taken ids in a row are the documented end of the search: GCI_NO_SESSION_ID.)
//
// Beside it, in the same rounds: sesFind + sesRelease of a live session picked at random (with
// 30,000 live it is almost never near the head, so it moves there), and memAlloc + memFree of a
// session-sized block behind the same live blocks, which is the allocator's share of a step.
//
// Rounds alternate between the two live counts; each figure is the median of its rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gci/process.h"
#include "gci/records.h"
#include "runtime/memory.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLive = 30000;
constexpr int kBatch = GCI_SESSION_ID_MAX - kLive;  // free ids above the live ones
constexpr int kBatchesPerRound = 40;
constexpr int kRounds = 9;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "sessions_bench: %s\n", what);
  std::exit(1);
}

GciSession* registered() {
  GciSession* session = sesNew();
  if (session == nullptr || sesRegister(session) != 0) fail("no session");
  return session;
}

double nanosecondsPerStep(Clock::time_point start, long steps) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(steps);
}

// One session's life, kBatch times per batch.
double lifeRound() {
  auto start = Clock::now();
  for (int batch = 0; batch < kBatchesPerRound; ++batch) {
    sesSetLastIdForTest(kLive);
    for (int i = 0; i < kBatch; ++i) {
      GciSession* session = registered();
      GciSession* found = sesFind(session->id);
      if (found != session) fail("registered session not found");
      sesRelease(found);
      if (sesRelease(session) != nullptr) fail("session outlived its last reference");
    }
  }
  return nanosecondsPerStep(start, static_cast<long>(kBatchesPerRound) * kBatch);
}

// A lookup of a live session picked by a fixed pseudo-random walk over the live ids.
double findRound(int live) {
  constexpr long kSteps = 200000;
  uint32_t x = 12345;
  auto start = Clock::now();
  for (long i = 0; i < kSteps; ++i) {
    x = x * 1103515245u + 12345u;
    uint32_t id = 1 + (x >> 8) % static_cast<uint32_t>(live);
    GciSession* found = sesFind(id);
    if (found == nullptr) fail("live session not found");
    sesRelease(found);
  }
  return nanosecondsPerStep(start, kSteps);
}

double allocatorRound() {
  constexpr long kSteps = 200000;
  auto start = Clock::now();
  for (long i = 0; i < kSteps; ++i) {
    void* block = memAlloc(sizeof(GciSession));
    if (block == nullptr) fail("no memory");
    *static_cast<volatile char*>(block) = 1;
    memFree(block);
  }
  return nanosecondsPerStep(start, kSteps);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figures {
  std::vector<double> life, find, allocator;
};

void round(int live, Figures& figures) {
  std::vector<GciSession*> sessions;
  sesSetLastIdForTest(0);
  for (int i = 0; i < live; ++i) sessions.push_back(registered());
  if (sesCount() != live) fail("live count");
  figures.life.push_back(lifeRound());
  figures.find.push_back(findRound(live));
  figures.allocator.push_back(allocatorRound());
  for (GciSession* session : sessions) sesRelease(session);
  if (sesCount() != 0) fail("sessions left live");
}

}  // namespace

int main() {
  vadevevProcessAttach();
  Figures one, many;
  round(1, one);  // warm-up of the allocator's and the index's pages
  round(kLive, many);
  one = many = Figures{};
  for (int r = 0; r < kRounds; ++r) {
    round(1, one);
    round(kLive, many);
  }
  struct Row {
    const char* name;
    double one, many;
  } rows[] = {
      {"sesNew+sesRegister+sesFind+sesRelease", median(one.life), median(many.life)},
      {"sesFind+sesRelease, random live session", median(one.find), median(many.find)},
      {"memAlloc+memFree of a session record", median(one.allocator), median(many.allocator)},
  };
  std::printf("%-42s %12s %12s %8s\n", "operation (ns, median)", "1 live", "30,000 live", "ratio");
  for (const Row& row : rows) std::printf("%-42s %12.1f %12.1f %8.2f\n", row.name, row.one, row.many, row.many / row.one);
  std::printf("target: the first ratio at most 1.20\n");
  return 0;
}
