// Shared by the backends only: the installed test hooks.
#pragma once

#include <atomic>

#include "platform/platform.h"

namespace pl_internal {
extern std::atomic<PlMessageBoxHook> messageBoxHook;
extern std::atomic<PlTickCountHook> tickCountHook;
extern std::atomic<PlLocalTimeHook> localTimeHook;
// Counts one heap allocation; true when the injected failure hits it.
bool heapAllocShouldFail();
}  // namespace pl_internal
