// Trace files on Windows: a text stream, as the run-time library opens one.
#include <cstdio>

#include "platform/platform.h"

FILE* plOpenTraceFile(const char* path) {
  if (path == nullptr) return nullptr;
  return std::fopen(path, "w");
}
