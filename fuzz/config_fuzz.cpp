// SPDX-License-Identifier: MIT
// Fuzzes the configuration reader and the keyword layer: random file contents, opened on a
// random section (sometimes in update mode, sometimes with a nested reader), walked keyword by
// keyword with every parameter type into destinations of exact random sizes.
//
// Input: the provider's bytes choose the mode, section, sizes and insertions; the rest is the
// file. Reports go to a message box that only checks their shape.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/catalog.h"
#include "config/keywords.h"
#include "config/reader.h"
#include "config/state.h"
#include "gci/process.h"
#include "platform/platform.h"
#include "runtime/context.h"
#include "runtime/memory.h"

namespace {

std::string filePath;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "config_fuzz: %s\n", what);
    std::abort();
  }
}

int checkReport(uintptr_t, const char* text, const char* caption, uint32_t style) {
  size_t length = std::strlen(text);
  check(length > 0 && length <= 499 && text[length - 1] == '\n', "report shape");
  check(std::strcmp(caption, "DVR.INI File Error") == 0 && style == 0x11010, "report caption or style");
  return 1;
}

void checkState() {
  const ConfigState* s = ctxConfigState();
  // The entry line stays from the last keyword line; its length is 0 after a failed read.
  check(s->entryLength >= 0 && s->entryLength <= 280, "entry length");
  check(std::strlen(s->entryLine) <= 280, "entry line");
  check(std::strlen(s->section) <= 24 && std::strlen(s->filePath) < sizeof s->filePath, "state texts");
  if ((s->flags & CFG_STATE_OPEN) != 0)
    check(s->buffered >= 0 && s->buffered <= CFG_BUFFER_SIZE && s->cursor >= s->buffer &&
              s->cursor + s->buffered <= s->buffer + CFG_BUFFER_SIZE,
          "buffer bounds");
}

// Walks the current reader's keywords, asking for every parameter type.
void walkKeywords(FuzzedDataProvider& input, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    uint16_t code = 0;
    uint16_t status = cfgNextKeyword(&code);
    checkState();
    if (status == CFG_END_OF_SECTION || status == CFG_LINE_TOO_LONG || status == CFG_NOT_OPEN) return;
    if (status != 0) continue;
    const ConfigState* s = ctxConfigState();
    check(std::strlen(s->entryLine) == static_cast<size_t>(s->entryLength), "entry line and length");
    for (uint16_t type = 0; type <= 5; ++type) {
      size_t size = input.ConsumeIntegralInRange<size_t>(0, 300);
      std::vector<char> text(size, 'x');  // exactly size bytes: an overrun is caught by the sanitizer
      int32_t number = 0;
      uint8_t flag = 0;
      void* destination = type == CFG_PARAM_INTEGER   ? static_cast<void*>(&number)
                          : type == CFG_PARAM_BOOLEAN ? static_cast<void*>(&flag)
                                                      : static_cast<void*>(text.data());
      uint16_t got = cfgGetParameter(type, destination, size);
      if (got == 0 && (type == CFG_PARAM_WORD || type == CFG_PARAM_REST) && size > 0)
        check(std::memchr(text.data(), '\0', size) != nullptr, "value not terminated");
    }
    if ((ctxConfigState()->flags & CFG_STATE_UPDATE) != 0 && input.ConsumeBool()) {
      std::string line = input.ConsumeRandomLengthString(64);
      cfgInsertLine(line.c_str());
      checkState();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vadevevProcessAttach();
  const char* base = plAccess("/dev/shm", PL_ACCESS_WRITABLE) ? "/dev/shm" : "/tmp";
  filePath = std::string(base) + "/vadevev-fuzz-" + std::to_string(plProcessId()) + ".ini";
  plSetEnv("DOVRANE", nullptr);
  plSetMessageBoxHook(checkReport);
  cfgSetReportChannelForTest(CFG_REPORT_MESSAGE_BOX);
  ctxConfigState();
  // The file handle table grows on the first open and stays: grow it before counting blocks.
  if (std::FILE* file = std::fopen(filePath.c_str(), "wb")) std::fclose(file);
  if (cfgOpen(filePath.c_str(), nullptr, 0) == 0) cfgClose();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool update = input.ConsumeBool();
  const bool nested = input.ConsumeBool();
  const bool noSection = input.ConsumeIntegralInRange<int>(0, 7) == 0;
  std::string section = input.ConsumeRandomLengthString(300);
  std::string innerSection = nested ? input.ConsumeRandomLengthString(40) : std::string();
  std::string content = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(0, input.remaining_bytes()));
  {
    std::FILE* file = std::fopen(filePath.c_str(), "wb");
    check(file != nullptr, "cannot write the input file");
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }
  const int live = memLiveCount();

  errCatch(
      [&]() {
        uint16_t status = cfgOpen(filePath.c_str(), noSection ? nullptr : section.c_str(), update ? 1 : 0);
        checkState();
        if (status != 0) {
          check(ctxConfigState()->flags == 0, "a failed open left a reader");
          return 0;
        }
        walkKeywords(input, 3);
        if (nested) {
          ConfigState before = *ctxConfigState();
          if (cfgOpen(filePath.c_str(), innerSection.c_str(), 0) == 0) {
            walkKeywords(input, 4);
            cfgClose();
          }
          check(std::memcmp(&before, ctxConfigState(), sizeof before) == 0, "outer reader not restored");
        }
        walkKeywords(input, 50);
        cfgClose();
        return 0;
      },
      [](int) {
        while ((ctxConfigState()->flags & CFG_STATE_OPEN) != 0) cfgClose();
        return 0;
      });
  check(ctxConfigState()->flags == 0, "reader left open");
  check(memLiveCount() == live, "blocks leaked");
  return 0;
}
