// Internal check failures.
#include "runtime/check.h"

#include <cstdio>

#include "runtime/context.h"
#include "runtime/fatal.h"

void errCheckFailed(int code, const char*, const char*, int) { errRaise(code); }

void errDie(int16_t code) {
  // The context itself has failed, so no lookup that needs a frame can run: the bare code.
  static char text[128];
  std::snprintf(text, sizeof text, "%d", code);
  std::printf("%s\n", text);
  rtExit(1);
}
