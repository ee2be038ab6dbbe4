// SPDX-License-Identifier: MIT
// msgFileLookup (a binary search over byte offsets) in a file of 5,000 records, beside a linear
// scan of the same file through the same file handle table, in the same run. Both report the
// reads they made per lookup.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "files/handles.h"
#include "files/msgfile.h"
#include "gci/process.h"
#include "platform/platform.h"
#include "runtime/context.h"

#ifdef VADEVEV_GOOGLE_BENCHMARK
#include <benchmark/benchmark.h>
#endif

namespace {

constexpr int kRecords = 5000;
std::string filePath;

// Records 00010 to 50000 in steps of 10, each with a message, a reason and a remedy.
void writeFile() {
  char dir[512];
  const char* temp = plGetEnv("TMPDIR");
  if (temp == nullptr) temp = plGetEnv("TEMP");
  std::snprintf(dir, sizeof dir, "%s%cmsgfile_bench_%u.dvr", temp != nullptr ? temp : ".", plPathSeparator(),
                static_cast<unsigned>(plProcessId()));
  filePath = dir;
  std::string text = "\f1.0.0 Dovrane error messages\r\n\r\n";
  char line[160];
  for (int i = 1; i <= kRecords; ++i) {
    std::snprintf(line, sizeof line, "%05d DVR BEN Message of record %d, which says what went wrong.\r\n\r\n", i * 10, i);
    text += line;
    text += "      REASON: The reason, in a line of plain words of moderate length.\r\n\r\n";
    text += "      REMEDY: The remedy, in a line of plain words of moderate length.\r\n\r\n";
  }
  std::FILE* file = std::fopen(filePath.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

// The next record number to look up: a fixed stride through every record.
int nextNumber() {
  static int i = 0;
  i = (i + 1237) % kRecords;
  return (i + 1) * 10;
}

uint32_t binaryLookup(int number, char* out) {
  msgFileLookup(filePath.c_str(), static_cast<int16_t>(number), MSG_PART_MESSAGE, out, 255, nullptr);
  return msgLastLookupReads();
}

// Reads the file from its start in 510-byte windows until a line begins with the key; the message
// line is copied out. The reads it made.
uint32_t linearLookup(int number, char* out) {
  char key[16];
  std::snprintf(key, sizeof key, "\n%05d ", number);
  int32_t handle = gfsOpen(0, filePath.c_str(), 0);
  char window[520];
  int32_t kept = 0;
  uint32_t reads = 0;
  out[0] = '\0';
  for (;;) {
    int32_t n = gfsRead(handle, window + kept, 510);
    ++reads;
    if (n <= 0) break;
    int32_t filled = kept + n;
    std::string_view seen(window, filled);
    size_t at = seen.find(std::string_view(key, 7));
    if (at != std::string_view::npos) {
      const char* hit = window + at;
      const char* end = static_cast<const char*>(std::memchr(hit + 1, '\r', window + filled - hit - 1));
      size_t length = end != nullptr ? static_cast<size_t>(end - hit - 1) : 0;
      std::memcpy(out, hit + 1, length);
      out[length] = '\0';
      break;
    }
    kept = filled < 7 ? filled : 7;  // a key may straddle two windows
    std::memmove(window, window + filled - kept, kept);
  }
  gfsClose(&handle);
  return reads;
}

}  // namespace

#ifdef VADEVEV_GOOGLE_BENCHMARK

static void binarySearch(benchmark::State& state) {
  char out[256];
  uint64_t reads = 0;
  for (auto _ : state) reads += binaryLookup(nextNumber(), out);
  state.counters["reads"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}
BENCHMARK(binarySearch);

static void linearScan(benchmark::State& state) {
  char out[256];
  uint64_t reads = 0;
  for (auto _ : state) reads += linearLookup(nextNumber(), out);
  state.counters["reads"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}
BENCHMARK(linearScan);

int main(int argc, char** argv) {
  vadevevProcessAttach();
  writeFile();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  plFileDelete(filePath.c_str());
  return 0;
}

#else

int main() {
  vadevevProcessAttach();
  writeFile();
  char out[256];
  struct {
    const char* name;
    uint32_t (*lookup)(int, char*);
    int iterations;
  } runs[] = {{"binarySearch", binaryLookup, 20000}, {"linearScan", linearLookup, 500}};
  std::printf("%-14s %12s %12s\n", "lookup", "us/lookup", "reads");
  for (const auto& run : runs) {
    uint64_t reads = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < run.iterations; ++i) reads += run.lookup(nextNumber(), out);
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-14s %12.2f %12.1f\n", run.name, us / run.iterations, static_cast<double>(reads) / run.iterations);
  }
  plFileDelete(filePath.c_str());
  return 0;
}

#endif
