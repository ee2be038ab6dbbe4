// SPDX-License-Identifier: MIT
// Call tracing.
#include "gci/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "files/locate.h"
#include "platform/platform.h"

namespace {
std::atomic<int> level{0};
FILE* stream = nullptr;    // guarded by the trace lock; null stands for the standard output
FILE* openedFile = nullptr;  // the trace file the library opened, if any

// The trace lock: writers take it only while tracing is on, so threads that do not trace never
// wait on another's trace output. Initialised by the first use and never deleted, so tracing
// works while the library is not initialised and at process end.
PlCriticalSection& traceLock() {
  static PlCriticalSection* lock = [] {
    static PlCriticalSection storage;
    plLockInit(&storage);
    return &storage;
  }();
  return *lock;
}

struct TraceGuard {
  TraceGuard() { plLockEnter(&traceLock()); }
  ~TraceGuard() { plLockLeave(&traceLock()); }
  TraceGuard(const TraceGuard&) = delete;
  TraceGuard& operator=(const TraceGuard&) = delete;
};

FILE* current() { return stream != nullptr ? stream : stdout; }

// Output gathered on the stack and handed to the stream a chunk at a time, so a line or a dump
// costs a few writes instead of one call per byte.
class Chunk {
 public:
  explicit Chunk(FILE* out) : out_(out) {}
  ~Chunk() { flush(); }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  void put(char c) {
    if (used_ == sizeof text_) flush();
    text_[used_++] = c;
  }
  void put(const char* text) {
    while (*text != '\0') put(*text++);
  }
  void flush() {
    if (used_ != 0) std::fwrite(text_, 1, used_, out_);
    used_ = 0;
  }

 private:
  FILE* out_;
  size_t used_ = 0;
  char text_[4096];
};
}  // namespace

int trcLevel() { return level.load(std::memory_order_relaxed); }
void trcSetLevel(int value) { level.store(value, std::memory_order_relaxed); }

void trcSetStream(FILE* value) {
  TraceGuard lock;
  stream = value;
}

FILE* trcStream() {
  TraceGuard lock;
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
  TraceGuard lock;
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
  TraceGuard lock;
  if (openedFile != nullptr) std::fclose(openedFile);
  openedFile = nullptr;
  stream = nullptr;
}

void trcForkPrepare() { plLockEnter(&traceLock()); }
void trcForkParent() { plLockLeave(&traceLock()); }
void trcForkChild() { plLockReinitInChild(&traceLock()); }

void trcLine(const char* format, ...) {
  // The line is formatted first, outside the lock, and written with one call; a line longer
  // than the buffer is written straight through the stream instead.
  char text[1024];
  std::memcpy(text, "VXTGCI: ", 8);
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(text + 8, sizeof text - 8, format, arguments);
  va_end(arguments);
  TraceGuard lock;
  FILE* out = current();
  if (length >= 0 && static_cast<size_t>(length) < sizeof text - 8) {
    std::fwrite(text, 1, static_cast<size_t>(length) + 8, out);
  } else {
    std::fputs("VXTGCI: ", out);
    va_start(arguments, format);
    std::vfprintf(out, format, arguments);
    va_end(arguments);
  }
  std::fflush(out);
}

void trcDump(const char* label, const void* buffer, uint32_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  TraceGuard lock;
  Chunk out(stdout);
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  if (bytes == nullptr) length = 0;
  out.put("VXTGCI: ");
  out.put(label);
  out.put(" '");
  uint32_t column = static_cast<uint32_t>(std::strlen(label)) + 10;
  auto step = [&column, &out] {
    if (column > 72) {
      out.put(" \\\n");
      column = 0;
    } else {
      ++column;
    }
  };
  for (uint32_t i = 0; i < length; ++i) {
    step();
    out.put(bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '.');
  }
  ++column;
  step();
  out.put("' ");
  for (uint32_t i = 0; i < length; ++i) {
    column += bytes[i] >= 16 ? 2 : 1;
    step();
    out.put(' ');
    if (bytes[i] >= 16) out.put(kHex[bytes[i] >> 4]);
    out.put(kHex[bytes[i] & 15]);
  }
  out.put('\n');
}
