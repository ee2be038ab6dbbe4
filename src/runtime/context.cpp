// SPDX-License-Identifier: MIT
// Per-thread contexts, the error frame chain, and the run-time's process and thread hooks.
#include "runtime/context.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "runtime/codes.h"
#include "runtime/fatal.h"
#include "runtime/memory.h"

namespace {

uint32_t contextIndex = PL_TLS_NONE;  // written at process attach, read afterwards
std::atomic<ErrDieTextFunction> dieText{nullptr};

void releaseContext(ThreadContext* context) {
  if (context == nullptr) return;
  memFree(context->configState);
  memFree(context);
}

// Runs when a thread that still holds a context ends without the library's thread-end hook.
void contextCleanup(void* value) { releaseContext(static_cast<ThreadContext*>(value)); }

}  // namespace

ThreadContext* ctxPeek() {
  if (contextIndex == PL_TLS_NONE) return nullptr;
  return static_cast<ThreadContext*>(plTlsGet(contextIndex));
}

ThreadContext* ctxGet() {
  plSetLastError(0);
  auto* context = static_cast<ThreadContext*>(plTlsGet(contextIndex));
  if (context != nullptr) return context;
  if (plLastError() != 0) errDie(CTX_TLS_UNREADABLE);
  context = static_cast<ThreadContext*>(memAlloc(sizeof(ThreadContext)));
  if (context == nullptr) errDie(CTX_NO_MEMORY);
  std::memset(context, 0, sizeof *context);
  if (!plTlsSet(contextIndex, context)) {
    memFree(context);
    errDie(CTX_TLS_UNSTORABLE);
  }
  return context;
}

void* ctxMessageRecord() { return ctxGet()->messageRecord; }

ErrorFrame* errTopFrame() { return ctxGet()->topFrame; }
void errSetTopFrame(ErrorFrame* frame) { ctxGet()->topFrame = frame; }

ErrorFrame* errPushFrame(ErrorFrame* frame) {
  ThreadContext* context = ctxGet();
  frame->link = context->topFrame;
  context->topFrame = frame;
  return frame;
}

void errPopFrame() {
  ThreadContext* context = ctxGet();
  if (context->topFrame != nullptr) context->topFrame = context->topFrame->link;
}

void errRaise(int code) {
  auto value = static_cast<int16_t>(code);
  if (value == 0) value = 1;
  ThreadContext* context = ctxGet();
  ErrorFrame* top = context->topFrame;
  if (top == nullptr) {
    std::printf("ZERO FRAME ERROR = %d", value);
    std::fflush(stdout);
    rtExit(1);
  }
  context->topFrame = top->link;
  throw ErrorRaised{value};
}

void errSetDieText(ErrDieTextFunction function) { dieText.store(function); }

void errDie(int16_t code) {
  static char text[128];
  ErrDieTextFunction describe = dieText.load();
  if (ctxPeek() != nullptr && describe != nullptr) {
    // The message lookup needs this thread's context for its error frame; it exists, so none is
    // created.
    describe(code, text, sizeof text);
  } else {
    // No context can be had without creating one, which is what failed: the bare code.
    std::snprintf(text, sizeof text, "%d", code);
  }
  std::printf("%s\n", text);
  rtExit(1);
}

void ctxProcessAttach() {
  if (contextIndex == PL_TLS_NONE) contextIndex = plTlsAlloc(contextCleanup);
}

void ctxThreadEnd() {
  ThreadContext* context = ctxPeek();
  if (context == nullptr) return;
  plTlsSet(contextIndex, nullptr);
  releaseContext(context);
}

void ctxProcessDetach() {
  ctxThreadEnd();
  if (contextIndex != PL_TLS_NONE) {
    plTlsFree(contextIndex);
    contextIndex = PL_TLS_NONE;
  }
}
