// SPDX-License-Identifier: MIT
// Fuzzes the error message lookup: a random ERROR.DVR, looked up for a random number with random
// parts selected into an output of exact random size (an overrun is caught by the sanitizer).
//
// Input: the last bytes choose the number, the selection and the output size; the rest is the
// file.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "files/msgfile.h"
#include "gci/process.h"
#include "platform/platform.h"
#include "runtime/memory.h"

namespace {

std::string filePath;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "errordvr_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vadevevProcessAttach();
  const char* base = plAccess("/dev/shm", PL_ACCESS_WRITABLE) ? "/dev/shm" : "/tmp";
  filePath = std::string(base) + "/vadevev-errordvr-" + std::to_string(plProcessId()) + ".dvr";
  // The file handle table grows on the first lookup and stays: grow it before counting blocks.
  if (std::FILE* file = std::fopen(filePath.c_str(), "wb")) std::fclose(file);
  char warm[16];
  msgFileLookup(filePath.c_str(), 1, 7, warm, sizeof warm, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const auto number = input.ConsumeIntegral<int16_t>();
  const auto selection = input.ConsumeIntegralInRange<uint16_t>(0, 8);
  const auto outputSize = input.ConsumeIntegralInRange<uint16_t>(0, 600);
  const bool askLength = input.ConsumeBool();
  std::string content = input.ConsumeRemainingBytesAsString();
  {
    std::FILE* file = std::fopen(filePath.c_str(), "wb");
    check(file != nullptr, "cannot write the input file");
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }
  const int live = memLiveCount();
  // Exactly outputSize bytes (at least one, so that a zero size is still a valid pointer).
  std::unique_ptr<char[]> output(new char[outputSize > 0 ? outputSize : 1]);
  std::memset(output.get(), 'x', outputSize > 0 ? outputSize : 1);
  uint16_t length = 0xFFFF;
  uint16_t status = msgFileLookup(filePath.c_str(), number, selection, output.get(), outputSize,
                                  askLength ? &length : nullptr);
  check(status == 0 || status == 120 || status == 133 || status == 134 || status == 147, "status");
  if (outputSize > 0) {
    check(std::memchr(output.get(), '\0', outputSize) != nullptr, "output not terminated");
    size_t written = std::strlen(output.get());
    if (askLength && status == 0) check(written <= length, "text longer than the length reported");
    msgStripMarkup(output.get(), static_cast<uint16_t>(written));
  }
  check(memLiveCount() == live, "blocks leaked");
  return 0;
}
