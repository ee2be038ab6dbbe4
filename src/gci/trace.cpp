// Call tracing.
#include "gci/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "files/locate.h"
#include "gci/records.h"
#include "platform/platform.h"

namespace {
std::atomic<int> level{0};
FILE* stream = nullptr;    // guarded by the library lock; null stands for the standard output
FILE* openedFile = nullptr;  // the trace file the library opened, if any

FILE* current() { return stream != nullptr ? stream : stdout; }
}  // namespace

int trcLevel() { return level.load(std::memory_order_relaxed); }
void trcSetLevel(int value) { level.store(value, std::memory_order_relaxed); }

void trcSetStream(FILE* value) {
  GciLockGuard lock;
  stream = value;
}

FILE* trcStream() {
  GciLockGuard lock;
  return current();
}

namespace {
// A configuration file the search passed over because another user could have planted it.
void traceSkippedFile(const char* path, const char* why) {
  if (trcLevel() != 0) trcLine("Skipped \"%s\": %s\n", path, why);
}
[[maybe_unused]] const bool skipNoteInstalled = (cfgSetSkipNote(traceSkippedFile), true);

thread_local const char* openRefusal = nullptr;  // why the last trace file was refused, if it was
}  // namespace

bool trcOpenFile(const char* path) {
  FILE* file = plOpenTraceFile(path, &openRefusal);
  if (file == nullptr) return false;
  GciLockGuard lock;
  stream = file;
  openedFile = file;  // never closed: lines may still be written until the process ends
  return true;
}

const char* trcOpenFailureText() {
  static constexpr const char* kText = "cannot open specified file to log debug output";
  const char* why = openRefusal;
  openRefusal = nullptr;  // told once
  if (why == nullptr) return kText;
  thread_local char text[160];
  std::snprintf(text, sizeof text, "%s: %s", kText, why);
  return text;
}

void trcResetForTest() {
  GciLockGuard lock;
  if (openedFile != nullptr) std::fclose(openedFile);
  openedFile = nullptr;
  stream = nullptr;
}

void trcLine(const char* format, ...) {
  GciLockGuard lock;
  FILE* out = current();
  std::fputs("VXTGCI: ", out);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(out, format, arguments);
  va_end(arguments);
  std::fflush(out);
}

void trcDump(const char* label, const void* buffer, uint32_t length) {
  GciLockGuard lock;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  if (bytes == nullptr) length = 0;
  std::printf("VXTGCI: %s '", label);
  uint32_t column = static_cast<uint32_t>(std::strlen(label)) + 10;
  auto step = [&column] {
    if (column > 72) {
      std::fputs(" \\\n", stdout);
      column = 0;
    } else {
      ++column;
    }
  };
  for (uint32_t i = 0; i < length; ++i) {
    step();
    std::putchar(bytes[i] >= 0x20 && bytes[i] <= 0x7E ? bytes[i] : '.');
  }
  ++column;
  step();
  std::fputs("' ", stdout);
  for (uint32_t i = 0; i < length; ++i) {
    column += bytes[i] >= 16 ? 2 : 1;
    step();
    std::printf(" %X", bytes[i]);
  }
  std::putchar('\n');
}
