// SPDX-License-Identifier: MIT
// Loading the transports that the program's section of DVR.INI names.
//
// netConfigure opens the section "<program>.DLL" and walks its keywords: DEBUG switches tracing
// on (optionally into a file), each COMDLL loads one transport library. A value too long for
// its buffer is never acted on by a cut text.
#include <cstring>

#include "config/catalog.h"
#include "config/keywords.h"
#include "config/reader.h"
#include "gci/library.h"
#include "gci/records.h"
#include "gci/trace.h"
#include "platform/platform.h"
#include "runtime/context.h"
#include "runtime/memory.h"
#include "text/chars.h"

namespace {

constexpr int kSectionSize = 32;
// Values are read into a buffer that holds a whole entry line, so a value longer than its
// documented buffer is seen as such instead of arriving cut.
constexpr int kValueBuffer = CFG_WORK_LINE;
// The last error reported for a COMDLL value longer than 127 characters (the filename or
// extension is too long).
constexpr uint32_t kNameTooLong = 206;

void freeTransport(GciTransport* transport) {
  if (transport == nullptr) return;
  if (transport->info != nullptr) memFree(const_cast<char*>(transport->info->libraryName));
  memFree(transport->info);
  memFree(transport);
}

void traceLoadFailure(const char* value, uint32_t error, const char* detail) {
  if (trcLevel() == 0) return;
  trcLine("Unable to load DLL \"%s\"; NT error code = %u\n", value, error);
  if (detail[0] != '\0') trcLine("%s\n", detail);
}

uint16_t netLoad(const char* programName) {
  char value[kValueBuffer];
  uint16_t status = cfgGetParameter(CFG_PARAM_WORD, value, sizeof value);
  if (status != 0) return status;
  return netLoadTransport(value, programName);
}

// The configuration only ever sets level 1; message dumps (level 2 and above) are asked for by
// the environment variable VADEVEV_TRACE_LEVEL holding a whole number above 1.
int levelFromEnvironment() {
  const char* text = plGetEnv("VADEVEV_TRACE_LEVEL");
  if (text == nullptr || *text == '\0') return 1;
  int level = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || level > 100000) return 1;
    level = level * 10 + (*c - '0');
  }
  return level > 1 ? level : 1;
}

void switchTracingOn(const char* value) {
  trcSetLevel(levelFromEnvironment());
  const char* comma = std::strchr(value, ',');
  if (comma != nullptr && comma[1] != '\0') {
    // A value longer than its 255-character buffer names a file that is not opened by its cut
    // name: it is reported as a file that cannot be opened.
    bool opened = std::strlen(value) <= static_cast<size_t>(GCI_DEBUG_MAX) && trcOpenFile(comma + 1);
    if (!opened) cfgError(1, MSG_CFG_TEXT, trcOpenFailureText());
  }
  trcLine("General Communication Interface Tracing On\n");
  trcLine("GCI loaded at %04X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(gciEntryAddress())));
}

uint16_t netReadSection(const char* programName) {
  uint16_t status = 0;
  bool sawComdll = false;
  do {
    uint16_t keyword = 0;
    status = cfgNextKeyword(&keyword);
    if (status != 0) break;
    if (keyword == CFG_KEYWORD_DEBUG) {
      char value[kValueBuffer];
      status = cfgGetParameter(CFG_PARAM_WORD, value, sizeof value);
      if (status == 0) switchTracingOn(value);
    } else if (keyword == CFG_KEYWORD_COMDLL) {
      status = netLoad(programName);
      sawComdll = true;
    } else {
      status = GCI_BAD_KEYWORD;
    }
  } while (netLoadGoesOn(status));
  if (status == CFG_END_OF_SECTION) status = 0;
  if (status == 0 && netCount() == 0) status = sawComdll ? GCI_NONE_LOADED : GCI_NO_COMDLL;
  return status;
}

}  // namespace

uint16_t netLoadTransport(const char* value, const char* programName, NetLoadObserver* observer) {
  NetLoadObserver quiet;
  NetLoadObserver& see = observer != nullptr ? *observer : quiet;
  if (std::strlen(value) > static_cast<size_t>(GCI_COMDLL_MAX)) {
    // Too long for the value's buffer: skipped as a library that cannot be loaded.
    const char* detail = "the library name is longer than 127 characters";
    traceLoadFailure(value, kNameTooLong, detail);
    see.notLoaded(kNameTooLong, detail);
    return 0;
  }
  size_t length = std::strlen(value);
  auto* copy = static_cast<char*>(memAlloc(static_cast<int32_t>(length + 1)));
  if (copy == nullptr) return GCI_NO_MEMORY;
  std::memcpy(copy, value, length + 1);

  char detail[1024];
  detail[0] = '\0';
  PlLibrary library = plLibraryLoad(copy, detail, sizeof detail);
  if (library == 0) {
    uint32_t error = plLastError();
    traceLoadFailure(copy, error, detail);
    see.notLoaded(error, detail);
    memFree(copy);
    return 0;
  }
  see.loaded(library);

  auto* info = static_cast<TransportInfo*>(memAlloc(sizeof(TransportInfo)));
  auto* transport = static_cast<GciTransport*>(memAlloc(sizeof(GciTransport)));
  if (info == nullptr || transport == nullptr) {
    memFree(info);
    memFree(transport);
    memFree(copy);
    plLibraryFree(library);
    return GCI_NO_MEMORY;
  }
  std::memset(transport, 0, sizeof *transport);
  info->libraryName = copy;
  info->programName = programName;
  transport->library = library;
  transport->info = info;
  for (int i = 0; i < GCI_TRANSPORT_NAME - 1 && copy[i] != '\0'; ++i) transport->name[i] = chrToUpper(copy[i]);

  const GciEntries& entries = transport->entries;
  uint32_t missing = gciResolveEntries(library, &transport->entries);
  if (entries.version != nullptr && trcLevel() != 0)
    trcLine("COMDLL loaded at %04X\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(entries.version)));
  see.resolved(entries, missing);
  if (missing != 0) {
    freeTransport(transport);
    plLibraryFree(library);
    return GCI_MISSING_ENTRY;
  }

  uint16_t version = 0;
  uint16_t status = entries.version(&version);
  see.version(status, version);
  if (status != 0 || version != GCI_TRANSPORT_VERSION) {
    status = GCI_BAD_VERSION;
  } else {
    status = entries.initialise(2, info);
    see.initialised(status);
  }
  if (trcLevel() != 0) trcLine("Net Initialize \"%s\" = %u\n", copy, status);

  if (status == 0) {
    netAppend(transport);
    status = entries.capabilities(transport->capabilities);
    see.capabilities(status, transport->capabilities);
  }
  if (status == 0) {
    transport->threadSafe = entries.isThreadSafe != nullptr ? entries.isThreadSafe() : 0;
    see.threadSafe(transport->threadSafe);
    if (transport->threadSafe == 0) {
      transport->mutex = plMutexCreate();
      if (transport->mutex == 0) status = GCI_NO_MUTEX;
    }
  }
  if (status != 0) {
    // Dropped without its done entry.
    netUnlink(transport);
    freeTransport(transport);
    plLibraryFree(library);
    return status;
  }
  see.started(transport);
  return 0;
}

uint16_t netConfigure(const char* programName) {
  char section[kSectionSize];
  size_t length = std::strlen(programName);
  std::memcpy(section, programName, length);
  std::memcpy(section + length, ".DLL", 5);
  // A failed open leaves no reader behind, so only an opened reader is closed: closing after a
  // failed open would close an enclosing reader of the caller's.
  bool opened = false;
  return errCatch(
      [&]() -> uint16_t {
        uint16_t status = cfgOpen(nullptr, section, 0);
        if (status != 0) return status;
        opened = true;
        status = netReadSection(programName);
        opened = false;
        cfgClose();
        return status;
      },
      [&](int16_t code) -> uint16_t {
        if (opened) cfgClose();
        return static_cast<uint16_t>(code);
      });
}

void netCallDone(GciTransport* transport, uint16_t index, NetLoadObserver* observer) {
  uint16_t status = transport->entries.done();
  if (trcLevel() != 0) trcLine("Net Done On %u = %u\n", index, status);
  if (observer != nullptr) observer->done(transport, status);
}

void netFree(GciTransport* transport) {
  plLibraryFree(transport->library);
  if (transport->mutex != 0) plHandleClose(transport->mutex);
  freeTransport(transport);
}

void netUnloadAll(NetLoadObserver* observer) {
  uint16_t index = 0;
  while (GciTransport* transport = netFirst()) {
    netCallDone(transport, index++, observer);
    netUnlink(transport);
    netFree(transport);
  }
}
