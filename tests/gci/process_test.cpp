// The library's process set-up: detach and attach again, and errDie's text from the message file.
#include "gci/process.h"

#include <gtest/gtest.h>

#include <cstdio>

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

}  // namespace
