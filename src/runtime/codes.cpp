// SPDX-License-Identifier: MIT
#include "runtime/codes.h"

// Finds a code's name through a switch generated from the shared list.
const char* runtimeCodeName(int code) {
  switch (code) {
#define VADEVEV_CODE_NAME(name, number, text) \
  case number:                                \
    return #name;
    // Two entries with the same number would not compile.
    VADEVEV_RUNTIME_CODES(VADEVEV_CODE_NAME)
#undef VADEVEV_CODE_NAME
  }
  return nullptr;
}
