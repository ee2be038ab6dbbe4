// SPDX-License-Identifier: MIT
// Tests' access to a loopnet module: loads it through the platform layer (which gives back the
// module already loaded by the interface library, if any), and resolves its entries by ordinal and
// its control interface by name.
//
//   Loopnet net;                       // or Loopnet net("loopver");
//   ASSERT_TRUE(net.loaded()) << net.detail();
//   net.reset();
//   net.setGate(GCI_ENTRY_SEND, 1);
//   net.entry.send(&block, data, size);
#pragma once

#include <cstring>
#include <string>

#include "../../../transports/loopnet/loopnet.h"
#include "gci/entries.h"
#include "platform/platform.h"
#include "support/driver.h"
#include "support/status_names.h"

class Loopnet {
 public:
  // The transport's entries by ordinal, null when the module lacks one (isThreadSafe: by name,
  // null in loopnots).
  using Entries = TransportEntries;

  explicit Loopnet(const char* library = "loopnet") {
    char detail[512];
    library_ = plLibraryLoad(library, detail, sizeof detail);
    if (library_ == 0) {
      detail_ = std::string(library) + ": error " + std::to_string(plLastError()) + ", " + detail;
      return;
    }
    gciResolveEntries(library_, &entry);
    bool all = true;
#define LOOPNET_RESOLVE(field, function) all = (field = named<decltype(&function)>(#function)) != nullptr && all;
    LOOPNET_RESOLVE(reset, loopnetReset)
    LOOPNET_RESOLVE(resetCounters, loopnetResetCounters)
    LOOPNET_RESOLVE(setResult, loopnetSetResult)
    LOOPNET_RESOLVE(setVersion, loopnetSetVersion)
    LOOPNET_RESOLVE(setCapabilities, loopnetSetCapabilities)
    LOOPNET_RESOLVE(setThreadSafe, loopnetSetThreadSafe)
    LOOPNET_RESOLVE(setProgress, loopnetSetProgress)
    LOOPNET_RESOLVE(setGate, loopnetSetGate)
    LOOPNET_RESOLVE(setDelay, loopnetSetDelay)
    LOOPNET_RESOLVE(inside, loopnetInside)
    LOOPNET_RESOLVE(insideMax, loopnetInsideMax)
    LOOPNET_RESOLVE(waitInside, loopnetWaitInside)
    LOOPNET_RESOLVE(calls, loopnetCalls)
    LOOPNET_RESOLVE(openHandles, loopnetOpenHandles)
    LOOPNET_RESOLVE(logCount, loopnetLogCount)
    LOOPNET_RESOLVE(logRead, loopnetLogRead)
    LOOPNET_RESOLVE(setLogging, loopnetSetLogging)
#undef LOOPNET_RESOLVE
    if (!all) detail_ = std::string(library) + ": the control interface is incomplete";
    loaded_ = all;
  }
  ~Loopnet() { plLibraryFree(library_); }
  Loopnet(const Loopnet&) = delete;
  Loopnet& operator=(const Loopnet&) = delete;

  bool loaded() const { return loaded_; }
  const std::string& detail() const { return detail_; }
  PlLibrary library() const { return library_; }

  // Record index of the call log (a zeroed record with entry 0 when there is none).
  LoopnetCall logAt(uint32_t index) const {
    LoopnetCall call{};
    logRead(index, &call);
    return call;
  }

  Entries entry{};
  decltype(&loopnetReset) reset = nullptr;
  decltype(&loopnetResetCounters) resetCounters = nullptr;
  decltype(&loopnetSetResult) setResult = nullptr;
  decltype(&loopnetSetVersion) setVersion = nullptr;
  decltype(&loopnetSetCapabilities) setCapabilities = nullptr;
  decltype(&loopnetSetThreadSafe) setThreadSafe = nullptr;
  decltype(&loopnetSetProgress) setProgress = nullptr;
  decltype(&loopnetSetGate) setGate = nullptr;
  decltype(&loopnetSetDelay) setDelay = nullptr;
  decltype(&loopnetInside) inside = nullptr;
  decltype(&loopnetInsideMax) insideMax = nullptr;
  decltype(&loopnetWaitInside) waitInside = nullptr;
  decltype(&loopnetCalls) calls = nullptr;
  decltype(&loopnetOpenHandles) openHandles = nullptr;
  decltype(&loopnetLogCount) logCount = nullptr;
  decltype(&loopnetLogRead) logRead = nullptr;
  decltype(&loopnetSetLogging) setLogging = nullptr;

 private:
  template <typename Function>
  Function named(const char* name) {
    return reinterpret_cast<Function>(plLibraryEntryByName(library_, name));
  }

  PlLibrary library_ = 0;
  bool loaded_ = false;
  std::string detail_;
};

// The progress word as another thread sees it while the transport may be writing it.
inline uint32_t loopnetProgress(const TransportBlock& block) { return __atomic_load_n(&block.progress, __ATOMIC_SEQ_CST); }

// A GciName holding text (cut to 30 bytes).
inline GciName loopnetName(const char* text) {
  GciName name{};
  size_t length = std::strlen(text);
  if (length > GCI_NAME_MAX) length = GCI_NAME_MAX;
  name.length = static_cast<int16_t>(length);
  std::memcpy(name.text, text, length);
  return name;
}

// A status by its constant's name, for assertions that print names: loopnet's own and the
// interface's session-gone statuses, else the number.
inline std::string loopnetStatusName(uint32_t status) {
  switch (status) {
    case 0: return "0";
    LOOPNET_STATUS_CODES(STATUS_NAME_CASE)
    case LOOPNET_RUNNING: return "LOOPNET_RUNNING";
    default: return std::to_string(status);
  }
}
#define EXPECT_LOOPNET_STATUS(expected, status) EXPECT_EQ(loopnetStatusName(status), loopnetStatusName(expected))
#define ASSERT_LOOPNET_STATUS(expected, status) ASSERT_EQ(loopnetStatusName(status), loopnetStatusName(expected))
