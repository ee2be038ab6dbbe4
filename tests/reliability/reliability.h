// Helpers of the reliability tests: names, notification counting and bounded waits.
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "gci.h"
#include "platform/platform.h"

inline GciName relName(const std::string& text) {
  GciName name = {};
  name.length = static_cast<int16_t>(text.size());
  std::memcpy(name.text, text.data(), text.size() < GCI_NAME_MAX ? text.size() : GCI_NAME_MAX);
  return name;
}

// What the notify function saw for one command: how often it ran and the block's status then.
struct RelSeen {
  GciBlock* block = nullptr;
  std::atomic<int> count{0};
  std::atomic<int> statusAtNotify{-1};
  uintptr_t sem() { return reinterpret_cast<uintptr_t>(this); }
};
inline void GCI_CALL relNotify(uintptr_t sem) {
  auto* seen = reinterpret_cast<RelSeen*>(sem);
  seen->statusAtNotify.store(seen->block != nullptr ? gciTest(seen->block) : 0);
  seen->count.fetch_add(1);
}

inline bool relWaitCount(const RelSeen& seen, int count, int ms = 5000) {
  for (int i = 0; i < ms && seen.count.load() < count; ++i) plSleep(1);
  return seen.count.load() >= count;
}
