// SPDX-License-Identifier: MIT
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
// Counts one file operation of the kind; the last error to report when an injected failure
// hits it, else 0.
uint32_t fileOpFailure(PlFileOp op);
}  // namespace pl_internal
