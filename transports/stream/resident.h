// SPDX-License-Identifier: MIT
// An object in the module's own storage, made on first use and never destroyed: a thread still
// leaving an entry at process exit must not find it destroyed under it, and the storage goes with
// the module when it is unloaded, so a program that loads the module again and again keeps
// nothing of the earlier loads.
//
// It is made without the guard of a function's static object: under 64-bit Windows the thread
// library of the run-time linked into each module gives the first thread through such a guard a
// record of that thread, which stays behind on the heap when the module is unloaded (784 bytes a
// load). A Resident is constant-initialised, so a static one needs no guard.
#pragma once

#include <atomic>
#include <new>
#include <thread>
#include <utility>

namespace stream {

template <typename T>
class Resident {
 public:
  constexpr Resident() = default;
  Resident(const Resident&) = delete;
  Resident& operator=(const Resident&) = delete;

  // The object, made from the arguments by the first caller (later callers' arguments are not
  // used); a caller that comes while it is being made waits for it.
  template <typename... Args>
  T& get(Args&&... args) {
    if (state_.load(std::memory_order_acquire) != kMade) make(std::forward<Args>(args)...);
    return *std::launder(reinterpret_cast<T*>(storage_));
  }

 private:
  static constexpr int kNone = 0, kMaking = 1, kMade = 2;

  template <typename... Args>
  void make(Args&&... args) {
    int expected = kNone;
    if (state_.compare_exchange_strong(expected, kMaking, std::memory_order_acquire)) {
      new (storage_) T(std::forward<Args>(args)...);
      state_.store(kMade, std::memory_order_release);
      return;
    }
    while (state_.load(std::memory_order_acquire) != kMade) std::this_thread::yield();
  }

  alignas(T) unsigned char storage_[sizeof(T)] = {};
  std::atomic<int> state_{kNone};
};

}  // namespace stream
