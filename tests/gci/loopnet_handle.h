// The loopnet instance that the library loaded, reached by loading the same module again and
// resolving its control interface by name.
#pragma once

#include <gtest/gtest.h>

#include "loopnet.h"
#include "platform/platform.h"

struct Loopnet {
  explicit Loopnet(const char* name = "loopnet") {
    char detail[512] = {};
    library = plLibraryLoad(name, detail, sizeof detail);
    EXPECT_NE(0u, library) << detail;
    if (library == 0) return;
#define LOOPNET_RESOLVE(field, symbol) field = reinterpret_cast<decltype(field)>(plLibraryEntryByName(library, #symbol))
    LOOPNET_RESOLVE(reset, loopnetReset);
    LOOPNET_RESOLVE(resetCounters, loopnetResetCounters);
    LOOPNET_RESOLVE(setResult, loopnetSetResult);
    LOOPNET_RESOLVE(setVersion, loopnetSetVersion);
    LOOPNET_RESOLVE(setThreadSafe, loopnetSetThreadSafe);
    LOOPNET_RESOLVE(setProgress, loopnetSetProgress);
    LOOPNET_RESOLVE(setGate, loopnetSetGate);
    LOOPNET_RESOLVE(setDelay, loopnetSetDelay);
    LOOPNET_RESOLVE(inside, loopnetInside);
    LOOPNET_RESOLVE(insideMax, loopnetInsideMax);
    LOOPNET_RESOLVE(waitInside, loopnetWaitInside);
    LOOPNET_RESOLVE(calls, loopnetCalls);
    LOOPNET_RESOLVE(openHandles, loopnetOpenHandles);
    LOOPNET_RESOLVE(logCount, loopnetLogCount);
    LOOPNET_RESOLVE(logRead, loopnetLogRead);
#undef LOOPNET_RESOLVE
    reset();
  }
  ~Loopnet() {
    if (library == 0) return;
    reset();
    plLibraryFree(library);
  }
  Loopnet(const Loopnet&) = delete;
  Loopnet& operator=(const Loopnet&) = delete;

  PlProc entry(uint32_t ordinal) const { return plLibraryEntryByOrdinal(library, ordinal); }

  PlLibrary library = 0;
  void (*reset)();
  void (*resetCounters)();
  int (*setResult)(uint32_t, int32_t);
  void (*setVersion)(uint16_t);
  void (*setThreadSafe)(uint16_t);
  int (*setProgress)(uint32_t, uint32_t);
  int (*setGate)(uint32_t, int);
  int (*setDelay)(uint32_t, uint32_t);
  uint32_t (*inside)(uint32_t);
  uint32_t (*insideMax)();
  int (*waitInside)(uint32_t, uint32_t, uint32_t);
  uint32_t (*calls)(uint32_t);
  uint32_t (*openHandles)();
  uint32_t (*logCount)();
  int (*logRead)(uint32_t, LoopnetCall*);
};
