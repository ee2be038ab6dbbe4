// SPDX-License-Identifier: MIT
// diaFormat of a typical diagnostic line and decToText of a typical number, each beside the
// standard snprintf of a comparable line or number.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>

#include "runtime/diag.h"
#include "text/decimal.h"

namespace {

int32_t formatLine(char* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t n = diaFormat(format, args, out, out + DIA_LINE_LIMIT);
  va_end(args);
  return n;
}

void diaFormatLine(benchmark::State& state) {
  char line[DIA_LINE_SIZE];
  int32_t error = 5, handle = 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(formatLine(line, "filWntFlush: OS error %D, handle %D\n", error, handle));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(diaFormatLine);

void snprintfLine(benchmark::State& state) {
  char line[DIA_LINE_SIZE];
  int error = 5, handle = 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(std::snprintf(line, sizeof line, "filWntFlush: OS error %d, handle %d\n", error, handle));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(snprintfLine);

// 12345.678 as a packed value, and as a double for the baseline.
const uint8_t number[] = {195, 1, 23, 45, 67, 80, 0, 0};

void decToTextNumber(benchmark::State& state) {
  char out[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(decToText(out, 25, number, sizeof number, 0));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(decToTextNumber);

void snprintfNumber(benchmark::State& state) {
  char out[32];
  double value = 12345.678;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(std::snprintf(out, sizeof out, "%.3f", value));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(snprintfNumber);

}  // namespace

BENCHMARK_MAIN();
