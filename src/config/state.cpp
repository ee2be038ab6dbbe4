// SPDX-License-Identifier: MIT
// The configuration reader's per-thread state in the thread's context.
#include "config/state.h"

#include <cstring>

#include "runtime/codes.h"
#include "runtime/context.h"
#include "runtime/memory.h"

ConfigState* ctxConfigState() {
  ThreadContext* context = ctxGet();
  if (context->configState == nullptr) {
    auto* state = static_cast<ConfigState*>(memAlloc(sizeof(ConfigState)));
    if (state == nullptr) errRaise(CTX_NO_MEMORY);
    std::memset(state, 0, sizeof *state);
    context->configState = state;
  }
  return context->configState;
}
