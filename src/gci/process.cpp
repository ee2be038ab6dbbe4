// The library's process set-up and tear-down.
#include "gci/process.h"

#include <cstring>

#include "files/handles.h"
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
  errSetDieText(dieText);
  ctxProcessAttach();
  memProcessAttach();
  gfsProcessAttach();
}

void vadevevThreadEnd() { ctxThreadEnd(); }

void vadevevProcessDetach() {
  ctxProcessDetach();
  gfsProcessDetach();
  memProcessDetach();
}
