// SPDX-License-Identifier: MIT
// The library's process set-up and tear-down.
#include "gci/process.h"

#include <cstring>

#include "files/handles.h"
#include "gci/library.h"
#include "gci/trace.h"
#include "files/msgfile.h"
#include "runtime/context.h"
#include "runtime/memory.h"

namespace {

// errDie's text: the message file's text of the code, cut to what the caller's buffer holds.
void dieText(int16_t code, char* text, size_t size) {
  char message[MSG_TEXT_SIZE];
  msgText(code, message);
  size_t length = strnlen(message, size - 1);
  std::memcpy(text, message, length);
  text[length] = '\0';
}

}  // namespace

void vadevevProcessAttach() {
  trcSetStream(nullptr);  // the standard output
  gciSetEntryAddress(reinterpret_cast<const void*>(&vadevevProcessAttach));
  errSetDieText(dieText);
  ctxProcessAttach();
  memProcessAttach();
  gfsProcessAttach();
}

void vadevevThreadEnd() { ctxThreadEnd(); }

void vadevevProcessDetach() {
  gciDone();
  ctxProcessDetach();
  gfsProcessDetach();
  memProcessDetach();
}

void vadevevProcessExit() {
  gciDoneAtExit();
  ctxThreadEnd();
}
