// SPDX-License-Identifier: MIT
// Per-thread context and error frames.
//
// A failure deep in the run-time is raised as a 16-bit code to the innermost error frame of the
// calling thread. A frame lives in the catching function's own storage and is chained through the
// thread's context; a raise removes the frame from the chain before the catcher runs, and every
// normal exit pops it. Raises travel as a C++ exception (ErrorRaised), so destructors on the way
// run; errCatch below is the one way frames are pushed and caught.
//
// Contexts are created by a thread's first use, zero-filled, from the run-time heap, and freed when
// the thread ends (ctxThreadEnd, or the thread-local slot's clean-up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

struct ConfigState;  // the configuration reader's per-thread state (config/state.h)

struct ErrorFrame {
  ErrorFrame* link;  // the frame that was the top when this one was pushed; null when outermost
};

struct ThreadContext {
  void* messageRecord;        // last-resort message texts; nothing in this library sets it
  ConfigState* configState;   // owned, a run-time heap block; null until first requested
  ErrorFrame* topFrame;       // innermost frame; null when none
};

constexpr bool kPointers32 = sizeof(void*) == 4;
static_assert(sizeof(ErrorFrame) == (kPointers32 ? 4 : 8));
static_assert(sizeof(ThreadContext) == (kPointers32 ? 12 : 24));
static_assert(offsetof(ThreadContext, configState) == (kPointers32 ? 4 : 8));
static_assert(offsetof(ThreadContext, topFrame) == (kPointers32 ? 8 : 16));

// What a raise throws; only errCatch catches it.
struct ErrorRaised {
  int16_t code;
};

ThreadContext* ctxGet();          // never null; ends the process when no context can be had
void* ctxMessageRecord();
// The calling thread's context if it has one, without creating it (null otherwise).
ThreadContext* ctxPeek();

ErrorFrame* errTopFrame();
void errSetTopFrame(ErrorFrame* frame);
ErrorFrame* errPushFrame(ErrorFrame* frame);  // frame.link = top; top = frame
void errPopFrame();                           // top = top.link
// Raises the code to the top frame; with no frame prints "ZERO FRAME ERROR = %d" and exits 1.
// A code of 0 arrives as 1.
[[noreturn]] void errRaise(int code);

// Prints the code's text and a line end, and ends the process with exit code 1. The text comes
// from the installed text function when this thread has a context (none is created for it), else
// it is the bare number.
[[noreturn]] void errDie(int16_t code);
// Writes the text of a code, terminated, into size bytes (errDie gives 128). Installed at process
// attach by the layer that owns the message texts; none installed means bare numbers.
using ErrDieTextFunction = void (*)(int16_t code, char* text, size_t size);
void errSetDieText(ErrDieTextFunction function);

// The thread-local slot of the contexts: allocated at attach; detach frees the caller's context
// and the slot. ctxThreadEnd frees the caller's context only.
void ctxProcessAttach();
void ctxThreadEnd();
void ctxProcessDetach();

// Runs work() under a new error frame and returns its result; when a code is raised below it,
// the frame is already off the chain and onRaise(code) runs instead, returning the same type (or
// raising further). Set the resources the handler looks at before calling, so it sees them.
template <class Work, class Handler>
auto errCatch(Work&& work, Handler&& onRaise) -> decltype(work()) {
  ErrorFrame frame;
  errPushFrame(&frame);
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      errPopFrame();
      return;
    } else {
      decltype(auto) result = work();
      errPopFrame();
      return result;
    }
  } catch (const ErrorRaised& raised) {
    return onRaise(raised.code);
  } catch (...) {
    // Not a raise (a bug elsewhere): keep the chain sound before it travels on.
    if (errTopFrame() == &frame) errSetTopFrame(frame.link);
    throw;
  }
}
