// SPDX-License-Identifier: MIT
// The library's process set-up: detach and attach again, and a process that ends while other
// threads still use the library.
#include "gci/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "runtime/context.h"
#include "runtime/memory.h"
#include "support/child.h"

namespace {

TEST_CHILD(attachDetachAttach) {
  ctxGet();
  int live = memLiveCount();
  vadevevProcessDetach();
  vadevevProcessAttach();
  std::printf("%d %d\n", live, memLiveCount());
  void* p = memAlloc(4);  // the allocator works again after a new attach
  memFree(p);
  errCatch([]() -> int { errRaise(7); }, [](int code) { return code; });
  return 0;
}

TEST(ProcessSetUp, DetachFreesTheCallersContextAndAttachStartsAgain) {
  ChildResult r = runChild("attachDetachAttach");
  EXPECT_EQ(r.exitStatus, 0);
  int live = -1, after = -1;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "%d %d", &live, &after), 2) << r.output;
  EXPECT_EQ(after, live - 1);
}

// ---- Process exit under live threads -----------------------------------------------------------

std::atomic<int> threadsInLoop{0};

[[noreturn]] uint32_t allocateUntilTheEnd(void*) {
  for (bool first = true;; first = false) {
    memFree(memAlloc(64));
    if (first) ++threadsInLoop;
  }
}

[[noreturn]] uint32_t catchUntilTheEnd(void*) {
  for (bool first = true;; first = false) {
    errCatch([] { return 0; }, [](int) { return 1; });
    if (first) ++threadsInLoop;
  }
}

// Four threads keep using the library while the program's main returns 0.
int returnUnderThreads(PlThreadRoutine routine) {
  for (int i = 0; i < 4; ++i)
    if (plThreadCreate(routine, nullptr, 0) == 0) return 99;
  while (threadsInLoop.load() < 4) plSleep(1);
  return 0;
}

TEST_CHILD(exitUnderAllocatingThreads) { return returnUnderThreads(allocateUntilTheEnd); }
TEST_CHILD(exitUnderCatchingThreads) { return returnUnderThreads(catchUntilTheEnd); }

// Runs the child 40 times, 8 at once, and expects each run to end with status 0 and no output.
// With the process-wide set-up torn down under the running threads, a few runs of 40 aborted
// inside the memory lock, and most printed a stray context failure line with status 1.
void expectCleanExits(const char* name) {
  if (testUnderEmulator()) GTEST_SKIP() << "qemu-user's fork in a program of several threads can hang before its exec";
  constexpr int kBatches = 5, kParallel = 8;
  int failed = 0;
  std::string firstFailure;
  for (int batch = 0; batch < kBatches; ++batch) {
    ChildResult results[kParallel];
    std::vector<std::thread> runners;
    for (int i = 0; i < kParallel; ++i) runners.emplace_back([&results, name, i] { results[i] = runChild(name); });
    for (std::thread& runner : runners) runner.join();
    for (const ChildResult& r : results) {
      if (r.exitStatus == 0 && r.output.empty()) continue;
      if (failed++ == 0) firstFailure = "status " + std::to_string(r.exitStatus) + ", output \"" + r.output + "\"";
    }
  }
  EXPECT_EQ(failed, 0) << failed << " of " << kBatches * kParallel << " runs failed; the first: " << firstFailure;
}

TEST(ProcessExit, ThreadsInTheAllocatorChangeNeitherTheExitStatusNorTheOutput) {
  if (plPathSeparator() == '\\')
    GTEST_SKIP() << "Wine's process exit can hang when it ends a thread inside the process heap, library or not";
  expectCleanExits("exitUnderAllocatingThreads");
}

TEST(ProcessExit, ThreadsInErrorFramesChangeNeitherTheExitStatusNorTheOutput) {
  expectCleanExits("exitUnderCatchingThreads");
}

}  // namespace
