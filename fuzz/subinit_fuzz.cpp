// SPDX-License-Identifier: MIT
// Fuzzes gciSubInit over a random section of DVR.INI: DEBUG and COMDLL lines (loopnet and its
// variants sit beside the fuzzer), other keywords, over-long values, bytes of any kind. Each
// input initialises, asks for the transports and shuts down again; nothing may stay live.
//
// Values holding "/", "\" or ".." are dropped before the run, so that the fuzzer neither loads a
// library from elsewhere nor writes a trace file outside its own directory.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/catalog.h"
#include "config/reader.h"
#include "gci.h"
#include "gci/process.h"
#include "gci/records.h"
#include "gci/trace.h"
#include "gci/workers.h"
#include "platform/platform.h"
#include "runtime/context.h"
#include "runtime/memory.h"

namespace {

std::string directory;
std::FILE* sink = nullptr;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "subinit_fuzz: %s\n", what);
    std::abort();
  }
}

int quietBox(uintptr_t, const char* text, const char*, uint32_t) {
  check(text != nullptr && std::strlen(text) <= 499, "report text");
  return 1;
}

int live() { return memLiveCount() - cmdPersistentBlocks() - wrkCount(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vadevevProcessAttach();
  const char* base = plAccess("/dev/shm", PL_ACCESS_WRITABLE) ? "/dev/shm" : "/tmp";
  directory = std::string(base) + "/vadevev-subinit-" + std::to_string(plProcessId());
  plDirCreate(directory.c_str());
  check(plSetCwd(directory.c_str()), "cannot enter the work directory");
  plSetEnv("DOVRANE", directory.c_str());
  plSetMessageBoxHook(quietBox);
  cfgSetReportChannelForTest(CFG_REPORT_MESSAGE_BOX);
  sink = std::fopen("/dev/null", "w");
  ctxConfigState();
  std::string ini = directory + "/DVR.INI";
  if (std::FILE* file = std::fopen(ini.c_str(), "wb")) std::fclose(file);
  if (cfgOpen(ini.c_str(), nullptr, 0) == 0) cfgClose();
  // The transports stay loaded by this reference, so that gciDone's unload does not drop the
  // modules' own state (loopnet keeps it for the life of the module) on every input.
  for (const char* name : {"loopnet", "loopnots", "loopver", "loopnoent"}) plLibraryLoad(name, nullptr, 0);
  // The first initialisation makes the library's lasting tables: make them before counting.
  if (std::FILE* file = std::fopen(ini.c_str(), "wb")) {
    std::fputs("[FUZZ.DLL]\nCOMDLL=loopnet\n", file);
    std::fclose(file);
  }
  gciSubInit("FUZZ");
  gciDone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string section(reinterpret_cast<const char*>(data), size);
  if (section.find('/') != std::string::npos || section.find('\\') != std::string::npos ||
      section.find("..") != std::string::npos)
    return -1;  // kept out of the corpus
  {
    std::string text = "[OTHER.DLL]\nCOMDLL=nothing\n[FUZZ.DLL]\n" + section + "\n[LAST]\nx=1\n";
    std::FILE* file = std::fopen((directory + "/DVR.INI").c_str(), "wb");
    check(file != nullptr, "cannot write DVR.INI");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  trcSetStream(sink);
  const int before = live();
  uint16_t status = gciSubInit("FUZZ");
  uint16_t count = 0;
  uint16_t counted = gciGetNumInst(&count);
  if (status == 0) {
    check(counted == 0 && count >= 1, "initialised without a transport");
  } else {
    check(counted == GCI_NOT_INITIALISED && count == 0, "a failed initialisation left the library initialised");
  }
  gciDone();
  check(ctxConfigState()->flags == 0, "reader left open");
  trcSetLevel(0);
  trcResetForTest();
  check(live() == before, "blocks leaked");
  check(gciSubInit("FUZZ") == status, "a second initialisation ended differently");
  trcSetStream(sink);  // gciDone traces too while the level is still on
  gciDone();
  trcSetLevel(0);
  trcResetForTest();
  return 0;
}
