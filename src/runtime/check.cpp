// Internal check failures.
#include "runtime/check.h"

#include <cstdio>
#include <cstring>

#include "files/msgfile.h"
#include "runtime/context.h"
#include "runtime/fatal.h"

void errCheckFailed(int code, const char*, const char*, int) { errRaise(code); }

void errDie(int16_t code) {
  static char text[128];
  if (ctxPeek() != nullptr) {
    // The lookup needs this thread's context for its error frame; it exists, so none is created.
    // Its text (up to 240 characters) is cut to the 127 that the buffer holds.
    char message[MSG_TEXT_SIZE];
    msgText(code, message);
    size_t length = strnlen(message, sizeof text - 1);
    std::memcpy(text, message, length);
    text[length] = '\0';
  } else {
    // No context can be had without creating one, which is what failed: the bare code.
    std::snprintf(text, sizeof text, "%d", code);
  }
  std::printf("%s\n", text);
  rtExit(1);
}
