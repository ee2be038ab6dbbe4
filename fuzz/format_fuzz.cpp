// SPDX-License-Identifier: MIT
// Fuzzes diaFormat: a random format, its arguments built from the input to match each conversion
// (texts, byte lists, numbers, name sets, operand records, all in buffers of exact size), and a
// random end limit in an output buffer that ends exactly DIA_LIMIT_ROOM bytes past it.
//
// The arguments are passed as machine words and doubles to one variadic call, which reads them
// as the conversions ask: on x86-64 the words and the doubles are taken from separate sequences,
// so the conversions may interleave them freely. (The fuzz build is native x86-64 only.)
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/diag.h"

namespace {

constexpr int kWords = 24;
constexpr int kDoubles = 8;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "format_fuzz: %s\n", what);
    std::abort();
  }
}

int32_t format(char* out, const char* limit, const char* text, ...) {
  va_list args;
  va_start(args, text);
  int32_t written = diaFormat(text, args, out, limit);
  va_end(args);
  return written;
}

// Owns the argument buffers of one input; each is allocated at its exact size.
struct Arena {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  uint8_t* bytes(const std::string& content, bool terminate) {
    size_t size = content.size() + (terminate ? 1 : 0);
    blocks.emplace_back(new uint8_t[size > 0 ? size : 1]);
    uint8_t* block = blocks.back().get();
    std::memcpy(block, content.data(), content.size());
    if (terminate) block[content.size()] = 0;
    return block;
  }
  template <class T>
  T* array(size_t count) {
    blocks.emplace_back(new uint8_t[sizeof(T) * count]);
    return reinterpret_cast<T*>(blocks.back().get());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::string text = input.ConsumeRandomLengthString(160);
  const int32_t limitOffset = input.ConsumeIntegralInRange<int32_t>(0, DIA_LINE_LIMIT);
  uintptr_t words[kWords] = {};
  double doubles[kDoubles] = {};
  int wordCount = 0;
  int doubleCount = 0;
  Arena arena;
  auto word = [&](uintptr_t value) { words[wordCount++] = value; };
  auto pointer = [&](const void* value) { word(reinterpret_cast<uintptr_t>(value)); };

  // Walks the format as the formatter does and supplies each conversion's arguments; the format
  // is cut before a conversion whose arguments would not fit the fixed call.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 >= text.size()) continue;
    char letter = text[i + 1];
    if (wordCount > kWords - 2 || doubleCount >= kDoubles) {
      text.resize(i);
      break;
    }
    bool null = input.ConsumeIntegralInRange<int>(0, 15) == 0;
    switch (letter) {
      case 'd': case 'D': case 'x': case 'X': case 'a': case 'A': case 'c': case 'p':
        word(static_cast<uint32_t>(input.ConsumeIntegral<int32_t>()));
        break;
      case 's':
        pointer(null ? nullptr : arena.bytes(input.ConsumeRandomLengthString(300), true));
        break;
      case 'b': case 'e': case 'n': {
        std::string bytes = input.ConsumeRandomLengthString(letter == 'n' ? 40 : 300);
        pointer(null ? nullptr : arena.bytes(bytes, false));
        // The count never claims more than the buffer holds; 0 and negatives are allowed.
        word(static_cast<uint32_t>(input.ConsumeIntegralInRange<int32_t>(-2, static_cast<int32_t>(bytes.size()))));
        break;
      }
      case 'f':
        doubles[doubleCount++] = input.ConsumeFloatingPoint<double>();
        break;
      case 'g': {
        const char** names = null ? nullptr : arena.array<const char*>(32);
        if (names != nullptr)
          for (int bit = 0; bit < 32; ++bit)
            names[bit] = input.ConsumeBool() ? nullptr
                                             : reinterpret_cast<const char*>(arena.bytes(input.ConsumeRandomLengthString(20), true));
        pointer(names);
        word(input.ConsumeIntegral<uint32_t>());
        break;
      }
      case 'l': {
        int32_t* pair = null ? nullptr : arena.array<int32_t>(2);
        if (pair != nullptr) {
          pair[0] = input.ConsumeIntegral<int32_t>();
          pair[1] = input.ConsumeIntegral<int32_t>();
        }
        pointer(pair);
        break;
      }
      case 't':
        pointer(null ? nullptr : arena.bytes(input.ConsumeBytesAsString(6) + std::string(6, '\0'), false));
        break;
      case 'o': {
        DiaOperand* operand = null ? nullptr : arena.array<DiaOperand>(1);
        if (operand != nullptr) {
          std::string bytes = input.ConsumeRandomLengthString(300);
          operand->data = input.ConsumeIntegralInRange<int>(0, 15) == 0 ? nullptr : arena.bytes(bytes, false);
          operand->length = static_cast<uint32_t>(input.ConsumeIntegralInRange<size_t>(0, bytes.size()));
          operand->type = input.ConsumeIntegralInRange<uint8_t>(0, 9);
        }
        pointer(operand);
        break;
      }
      default:
        break;  // "%%" and unknown letters take no argument
    }
    ++i;  // the letter
  }

  const size_t outSize = static_cast<size_t>(limitOffset) + DIA_LIMIT_ROOM;
  std::unique_ptr<char[]> out(new char[outSize]);
  std::memset(out.get(), '#', outSize);
  const char* limit = out.get() + limitOffset;
  int32_t written = format(out.get(), limit, text.c_str(), words[0], words[1], words[2], words[3], words[4],
                           words[5], words[6], words[7], words[8], words[9], words[10], words[11], words[12],
                           words[13], words[14], words[15], words[16], words[17], words[18], words[19],
                           words[20], words[21], words[22], words[23], doubles[0], doubles[1], doubles[2],
                           doubles[3], doubles[4], doubles[5], doubles[6], doubles[7]);
  check(written >= 0 && static_cast<size_t>(written) < outSize, "length outside the buffer");
  check(out[static_cast<size_t>(written)] == '\0', "no terminator at the returned length");
  return 0;
}
