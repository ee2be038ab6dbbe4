// SPDX-License-Identifier: MIT
// dvrcheck: checks the section "PROGRAM.DLL" of the DVR.INI that the library would find for a
// program, the way gciSubInit reads it, without stopping at the first error and without changing
// anything.
//
//   dvrcheck [--file PATH] [--installed] [--json | --list] PROGRAM
//
// It shows where DVR.INI was found and every place tried before it; each keyword line of the
// section and what the library makes of it; every configuration error as the library reports it
// (all of them: the reports are collected instead of ending the process); for each COMDLL the
// library that loads, its entries, version, initialise and capabilities results, and whether it
// is thread-safe; then the status gciSubInit would return. Lines after the one at which the
// library would stop are still checked and marked as not reached.
//
// Nothing is written: DVR.INI is opened for reading only, and a DEBUG trace file is only tested
// for whether it could be opened. Hint lines say what to fix. Exit status: 0 when gciSubInit would
// return 0 and no report would end a console program, 1 when not, 2 for bad usage.
//
// Map: 1. options and texts - 2. locating DVR.INI - 3. loading a transport - 4. the section walk -
//      5. output (text, JSON) - 6. main
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../examples.h"
#include "../json.h"
#include "../options.h"
#include "config/catalog.h"
#include "config/codes.h"
#include "config/keywords.h"
#include "config/reader.h"
#include "config/state.h"
#include "files/locate.h"
#include "files/msgfile.h"
#include "gci/library.h"
#include "gci/process.h"
#include "gcitransport.h"
#include "tlsnet_settings.h"
#include "platform/platform.h"

namespace {

// ---- 1. Options and texts ----------------------------------------------------------------------

constexpr const char* kUsage =
    "usage: dvrcheck [--file PATH] [--installed] [--json | --list] PROGRAM\n"
    "Checks the section PROGRAM.DLL of the DVR.INI that the library would find for PROGRAM: where\n"
    "the file is, each line of the section, every configuration error, each COMDLL transport\n"
    "(loaded, initialised, asked for its capabilities, done and unloaded again), and the status\n"
    "that gciSubInit would return. Nothing is changed.\n"
    "  --file PATH   check PATH instead of the DVR.INI that the library would find\n"
    "  --installed   look for DVR.INI as a program of a registered installation does (one that\n"
    "                holds its installation mutex): in the registry's configured directory only\n"
    "  --json        the results as one JSON object, for scripts\n"
    "  --list        only the section's transports: each one's library, version, capabilities\n"
    "                and thread safety\n"
    "  --help        this text\n"
    "  --version     the library's version and its interface version\n"
    "Options are given in full; --file=PATH works too, and -- ends the options.\n"
    "Environment:\n"
    "  DOVRANE              where DVR.INI is looked for (then nowhere else)\n"
    "  VADEVEV_TRACE_LEVEL  the trace level that DEBUG=1 would switch on (2: message bytes)\n"
    "  VADEVEV_REGISTRY     (Linux) the .reg file that stands for the registry, for --installed\n"
    "  LD_LIBRARY_PATH      (Linux) searched for a bare COMDLL name after the program's and the\n"
    "                       library's own transport directory\n"
    "Exit status: 0 gciSubInit would return 0 and no line would end a console program, 1 it\n"
    "would not or one would, 2 bad usage.\n";

constexpr const char* kConfigName = "DVR.INI";
constexpr size_t kPathSize = 260;  // the reader's path buffer
constexpr const char* kKeyBase = "SOFTWARE\\Brevant\\Dovrane\\";
constexpr uint32_t kRegExpandSz = 2;

struct Options {
  const char* program = nullptr;
  const char* file = nullptr;
  bool installed = false;
  bool json = false;
  bool list = false;
};

int usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "dvrcheck: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
}

std::string directoryOf(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut == 0 ? 1 : cut);
}

std::string joined(const std::string& directory, const std::string& name) {
  char path[kPathSize];
  const char* pieces[] = {directory.c_str(), name.c_str(), nullptr};
  return cfgJoinPath(path, sizeof path, pieces) ? std::string(path) : std::string();
}

// The ERROR.DVR whose texts are shown: the one the library would find, else the one beside the
// DVR.INI checked, else the examples shipped with the tools (beside the program, or in the
// installed share directory).
std::string errorFile;

void chooseErrorFile(const std::string& configPath) {
  char located[MSG_PATH_SIZE];
  if (cfgLocate("ERROR.DVR", located, sizeof located) == 0) {
    errorFile = located;
    return;
  }
  std::vector<std::string> candidates;
  if (!configPath.empty()) candidates.push_back(joined(directoryOf(configPath), "ERROR.DVR"));
  for (const std::string& dir : toolexamples::directories()) candidates.push_back(joined(dir, "ERROR.DVR"));
  for (const std::string& candidate : candidates) {
    if (!candidate.empty() && plAccess(candidate.c_str(), PL_ACCESS_READABLE)) {
      errorFile = candidate;
      return;
    }
  }
  errorFile = "ERROR.DVR";
}

// The message of an error number from ERROR.DVR, without its "NNNNN DVR MMM " prefix; empty for 0.
std::string statusText(uint32_t status) {
  if (status == 0 || status > 0xFFFF) return "";
  char text[MSG_LOOKUP_SIZE];
  uint16_t length = 0;
  msgFileLookup(errorFile.c_str(), static_cast<int16_t>(static_cast<uint16_t>(status)), MSG_PART_MESSAGE, text,
                sizeof text, &length);
  msgStripMarkup(text, static_cast<uint16_t>(std::strlen(text)));
  std::string line = text;
  if (line.size() > MSG_PREFIX_LENGTH) line = line.substr(MSG_PREFIX_LENGTH);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// Why a path cannot be read as a file: "no such file", "is a directory", "permission denied",
// "not readable (error N)"; empty when it can be.
std::string fileKind(const std::string& path) {
  if (!plAccess(path.c_str(), PL_ACCESS_EXISTS)) return "no such file";
  PlFind find;
  if (plFindFirst(&find, path.c_str())) {
    plFindClose(&find);
    return "is a directory (the library cannot read it as DVR.INI)";
  }
  PlFile file = plFileOpen(path.c_str(), PL_ACCESS_READ, PL_SHARE_READ | PL_SHARE_WRITE, PL_OPEN_EXISTING);
  if (file == PL_NO_FILE) {
    uint32_t error = plLastError();
    return error == 5 ? "permission denied" : "not readable (system error " + std::to_string(error) + ")";
  }
  plFileClose(file);
  return std::string();
}

// ---- 2. Locating DVR.INI -----------------------------------------------------------------------
// The places the library tries, in its order, each with the reason it was passed over. The path
// opened is the library's own answer (cfgLocate, or cfgRegistryDir for --installed); this walk
// only explains it.

struct Place {
  std::string place;   // registry, DOVRANE, current directory, fixed directory, PATH
  std::string path;    // the path tried; empty when the whole place was passed over
  std::string result;  // "found" or why it was passed over
};

void tryPath(std::vector<Place>* tried, const char* place, const std::string& directory, bool* found) {
  if (*found) return;
  std::string path = directory.empty() ? std::string(kConfigName) : joined(directory, kConfigName);
  if (path.empty()) {
    tried->push_back({place, directory, "passed over: the path would be longer than 259 characters"});
    return;
  }
  if (!plAccess(path.c_str(), PL_ACCESS_READABLE)) {
    std::string kind = fileKind(path);
    tried->push_back({place, path, kind.empty() ? std::string("not readable") : kind});
  } else if (const char* why = cfgDistrust(path.c_str())) {
    tried->push_back({place, path, std::string("passed over: ") + why});  // as the library does
  } else {
    *found = true;
    std::string kind = fileKind(path);
    tried->push_back({place, path, kind.empty() ? std::string("found") : "found, but " + kind});
  }
}

// Each directory of a list (";", and ":" on POSIX, between them); an unset or empty list means
// the bare name.
void tryList(std::vector<Place>* tried, const char* place, const char* list, bool* found) {
  if (list == nullptr || list[0] == '\0') {
    tryPath(tried, place, "", found);
    return;
  }
  const char* separators = plListSeparators();
  std::string element;
  for (const char* c = list;; ++c) {
    if (*c == '\0' || std::strchr(separators, *c) != nullptr) {
      if (!element.empty()) tryPath(tried, place, element, found);
      element.clear();
      if (*c == '\0' || *found) return;
    } else {
      element += *c;
    }
  }
}

void explainRegistry(std::vector<Place>* tried, bool* found) {
  std::string active;
  for (char last = '1'; last <= '2' && active.empty(); ++last) {
    std::string key = std::string(kKeyBase) + last;
    PlHandle handle = plRegOpenKey(key.c_str());
    if (handle == 0) {
      tried->push_back({"registry", "", "HKEY_LOCAL_MACHINE\\" + key + ": no such key"});
      continue;
    }
    uint32_t value = 0, type = 0, size = sizeof value;
    uint32_t result = plRegQueryValue(handle, "Active", &type, &value, &size);
    plRegCloseKey(handle);
    if (result == 0 && type == PL_REG_DWORD && size == sizeof value && value == 1)
      active = key;
    else
      tried->push_back({"registry", "", "HKEY_LOCAL_MACHINE\\" + key +
                                            (result != 0 ? ": no Active value" : ": Active is not the number 1")});
  }
  if (active.empty()) {
    tried->push_back({"registry", "", "no active installation: DVR.INI is looked for nowhere else"});
    return;
  }
  PlHandle handle = plRegOpenKey(active.c_str());
  char directory[256];
  uint32_t type = 0, size = sizeof directory;
  uint32_t result = handle != 0 ? plRegQueryValue(handle, "ConfigFilesDirectory", &type, directory, &size) : 2;
  if (handle != 0) plRegCloseKey(handle);
  std::string where = "HKEY_LOCAL_MACHINE\\" + active + " ConfigFilesDirectory";
  bool text = result == 0 && (type == PL_REG_SZ || type == kRegExpandSz) && size <= sizeof directory &&
              std::memchr(directory, '\0', size) != nullptr;
  if (!text) {
    tried->push_back({"registry", "", where + (result == 2 ? ": no such value" : ": not a text of at most 255 characters") +
                                          "; DVR.INI is looked for nowhere else"});
    return;
  }
  std::string first = directory;
  first = first.substr(0, first.find_first_of(plListSeparators()));
  if (first.empty()) {
    tried->push_back({"registry", "", where + ": empty; DVR.INI is looked for nowhere else"});
    return;
  }
  tryPath(tried, "registry", first, found);
}

// Returns the path the library opens (empty when none) and fills tried.
std::string locateConfig(bool installed, std::vector<Place>* tried) {
  bool found = false;
  char located[kPathSize];
  if (installed) {
    explainRegistry(tried, &found);
    return cfgRegistryDir(kConfigName, located, sizeof located) == 0 ? std::string(located) : std::string();
  }
  tried->push_back({"registry", "", "passed over: not run from a registered installation (no installation mutex)"});
  if (const char* list = plGetEnv("DOVRANE")) {
    tryList(tried, "DOVRANE", list, &found);
    if (!found) tried->push_back({"DOVRANE", "", "not in the DOVRANE directories: DVR.INI is looked for nowhere else"});
  } else {
    tried->push_back({"DOVRANE", "", "passed over: not set"});
    tryPath(tried, "current directory", "", &found);
    const std::string separator(1, plPathSeparator());
    tryPath(tried, "fixed directory", std::string(plRootDirectory()) + "DOVRANE" + separator, &found);
    tryPath(tried, "fixed directory", plRootDirectory(), &found);
    tryList(tried, "PATH", plGetEnv("PATH"), &found);
  }
  return cfgLocate(kConfigName, located, sizeof located) == 0 ? std::string(located) : std::string();
}

// ---- 3. Loading a transport --------------------------------------------------------------------
// The library's own load (netLoadTransport), each step recorded as it happens. A transport that
// starts stays in the library's transport list until the end of the walk; netUnloadAll then
// calls its done entry, in load order, and unloads it.

struct TransportCheck {
  std::string value;
  bool loaded = false;
  uint32_t loadError = 0;        // the last error of a failed load (126, 193; 206 for a long value)
  std::string loadDetail;        // the loader's own text and the paths tried
  std::string path;              // the library that loaded
  std::vector<int> missing;      // entries of 1 to 13 that it lacks
  bool hasThreadSafeEntry = false;
  bool versionCalled = false;
  uint16_t versionStatus = 0;
  uint16_t version = 0;
  bool initialiseCalled = false;
  uint16_t initialiseStatus = 0;
  bool capabilitiesCalled = false;
  uint16_t capabilitiesStatus = 0;
  uint8_t capabilities[GCI_CAPABILITY_SIZE] = {};
  int threadSafe = -1;           // -1 not asked
  bool doneCalled = false;
  uint16_t doneStatus = 0;
  uint16_t status = 0;           // what the loader returns for this COMDLL
  const GciTransport* started = nullptr;  // while it stands in the transport list
};

// Records the steps of one load into its TransportCheck.
struct LoadRecorder : NetLoadObserver {
  explicit LoadRecorder(TransportCheck* check) : t(check) {}
  void notLoaded(uint32_t error, const char* detail) override {
    t->loadError = error;
    t->loadDetail = detail;
  }
  void loaded(PlLibrary library) override {
    t->loaded = true;
    char path[1024];
    plLibraryPath(library, path, sizeof path);
    t->path = path;
  }
  void resolved(const GciEntries& entries, uint32_t missing) override {
    for (int n = 1; n <= GCI_ENTRY_COUNT; ++n)
      if ((missing & (1u << n)) != 0) t->missing.push_back(n);
    t->hasThreadSafeEntry = entries.isThreadSafe != nullptr;
  }
  void version(uint16_t status, uint16_t version) override {
    t->versionCalled = true;
    t->versionStatus = status;
    t->version = version;
  }
  void initialised(uint16_t status) override {
    t->initialiseCalled = true;
    t->initialiseStatus = status;
  }
  void capabilities(uint16_t status, const uint8_t* area) override {
    t->capabilitiesCalled = true;
    t->capabilitiesStatus = status;
    std::memcpy(t->capabilities, area, GCI_CAPABILITY_SIZE);
  }
  void threadSafe(uint16_t threadSafe) override { t->threadSafe = threadSafe != 0 ? 1 : 0; }
  void started(const GciTransport* transport) override { t->started = transport; }
  TransportCheck* t;
};

void checkTransport(TransportCheck* t, const char* programName) {
  LoadRecorder recorder(t);
  t->status = netLoadTransport(t->value.c_str(), programName, &recorder);
}

// Records each done entry's status into the check of the transport it belongs to.
struct DoneRecorder : NetLoadObserver {
  explicit DoneRecorder(std::vector<TransportCheck*> checks) : all(std::move(checks)) {}
  void done(const GciTransport* transport, uint16_t status) override {
    for (TransportCheck* t : all) {
      if (t->started != transport) continue;
      t->doneCalled = true;
      t->doneStatus = status;
      t->started = nullptr;
      return;
    }
  }
  std::vector<TransportCheck*> all;
};

// ---- 4. The section walk -----------------------------------------------------------------------

struct ConfigError {
  int line = 0;
  uint16_t status = 0;   // the status the reader gives
  int message = 0;       // the catalog message reported; 0 when the reader reports nothing
  std::string text;      // the message's own text
  std::string report;    // the whole report as the library shows it; empty when none
};

struct Line {
  int number = 0;
  std::string text;
  std::string keyword;   // as the catalog spells it; empty when not recognised
  uint16_t code = 0;
  std::string value;
  std::string meaning;   // what the library makes of the line
  bool reached = true;   // false: the library stops at an earlier line
  std::vector<ConfigError> errors;
  std::unique_ptr<TransportCheck> transport;
};

struct Check {
  std::string program;
  std::string section;
  std::vector<Place> tried;
  std::string file;                // empty when none was found
  bool fileGiven = false;
  uint16_t openStatus = 0;         // of opening the file on the section
  std::vector<Line> lines;
  std::vector<std::pair<int, int>> passedOver;  // line ranges of comments, blank and REMARK lines
  int errorCount = 0;
  int stopLine = 0;                // the line at which the library stops; 0 when it reads to the end
  int consoleExitLine = 0;         // the first report, which ends a console program
  int transportsLoaded = 0;
  uint16_t status = 0;             // what gciSubInit would return
};

// Reports are collected, not shown: the message box channel with a hook that keeps the text.
std::string lastReport;
int keepReport(uintptr_t, const char* text, const char*, uint32_t) {
  lastReport = text;
  return 1;
}

int messageOf(uint16_t status) {
  switch (status) {
    case CFG_MISSING_VALUE: return MSG_CFG_MISSING_VALUE;
    case CFG_BAD_INTEGER:
    case CFG_BAD_BOOLEAN:
    case CFG_BAD_KEYWORD: return MSG_CFG_INVALID;
    case CFG_MISSING_EQUAL: return MSG_CFG_MISSING_EQUAL;
    default: return 0;
  }
}

std::string messageText(uint16_t status) {
  switch (status) {
    case CFG_MISSING_VALUE: return "missing parameter value";
    case CFG_BAD_INTEGER: return "invalid integer parameter";
    case CFG_BAD_BOOLEAN: return "invalid boolean parameter";
    case CFG_BAD_KEYWORD: return "invalid keyword";
    case CFG_MISSING_EQUAL: return "missing equal sign";
    case CFG_LINE_TOO_LONG: return "line longer than 278 characters (not reported by the library)";
    default: return statusText(status);
  }
}

void noteError(Check* check, Line* line, uint16_t status, int message, const std::string& text) {
  ConfigError error;
  error.line = line->number;
  error.status = status;
  error.message = message;
  error.text = text;
  if (message != 0) {
    error.report = lastReport;
    if (line->reached && check->consoleExitLine == 0) check->consoleExitLine = line->number;
  }
  lastReport.clear();
  line->errors.push_back(error);
  ++check->errorCount;
}

// The library's walk ends at the first status other than 0, 9271 and 9337.
void stopAt(Check* check, const Line& line, uint16_t status) {
  if (!line.reached || netLoadGoesOn(status)) return;
  check->stopLine = line.number;
  check->status = status;
}

// Whether the trace file could be opened for writing, without opening it: an existing file must
// be writable, a new one needs a writable directory.
bool traceFileWritable(const std::string& name) {
  if (plAccess(name.c_str(), PL_ACCESS_EXISTS)) return plAccess(name.c_str(), PL_ACCESS_WRITABLE);
  std::string directory = name.find_first_of("/\\") == std::string::npos ? std::string(".") : directoryOf(name);
  return plAccess(directory.c_str(), PL_ACCESS_WRITABLE);
}

// The level DEBUG switches on: 1, or the whole number above 1 in VADEVEV_TRACE_LEVEL.
std::string traceLevel() {
  const char* text = plGetEnv("VADEVEV_TRACE_LEVEL");
  if (text == nullptr || *text == '\0') return "trace level 1";
  int level = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || level > 100000) return "trace level 1";
    level = level * 10 + (*c - '0');
  }
  if (level <= 1) return "trace level 1";
  return "trace level " + std::to_string(level) + " (from VADEVEV_TRACE_LEVEL: message bytes are dumped)";
}

bool dumpsMessages() { return traceLevel() != "trace level 1"; }

void checkDebug(Check* check, Line* line) {
  std::string text = line->value;
  size_t comma = text.find(',');
  std::string file = comma == std::string::npos ? std::string() : text.substr(comma + 1);
  if (file.empty()) {
    line->meaning = traceLevel() + ", to the standard output";
    return;
  }
  line->meaning = traceLevel() + ", into the file " + file + " (emptied at start-up)";
  // The dumps never go into the file: whoever watches the program's output sees the bytes.
  if (dumpsMessages()) line->meaning += "; the message dumps go to the standard output, not into the file";
  const char* refusal = plTraceFileRefusal(file.c_str());
  if (text.size() > static_cast<size_t>(GCI_DEBUG_MAX) || refusal != nullptr || !traceFileWritable(file)) {
    std::string message = "cannot open specified file to log debug output";
    if (refusal != nullptr && text.size() <= static_cast<size_t>(GCI_DEBUG_MAX)) message += std::string(": ") + refusal;
    cfgError(1, MSG_CFG_TEXT, message.c_str());
    noteError(check, line, 0, MSG_CFG_TEXT, message);
    line->meaning += "; it cannot be opened, so tracing goes to the standard output";
  }
}

void checkComdll(Check* check, Line* line, bool* sawComdll) {
  if (line->reached) *sawComdll = true;
  line->transport = std::make_unique<TransportCheck>();
  TransportCheck* t = line->transport.get();
  t->value = line->value;
  checkTransport(t, check->program.c_str());
  if (!t->loaded && t->loadError != 0) {
    line->meaning = "load the transport library " + t->value + ": it cannot be loaded, so it is skipped";
  } else if (t->status == 0) {
    line->meaning = "load the transport library " + t->value + ": it starts";
    if (line->reached) ++check->transportsLoaded;
  } else if (netLoadGoesOn(t->status)) {
    line->meaning = "load the transport library " + t->value + ": it declines, so it is dropped";
  } else {
    line->meaning = "load the transport library " + t->value + ": it fails";
  }
  stopAt(check, *line, t->status);
}

void walkSection(Check* check) {
  bool sawComdll = false;
  ConfigState* state = ctxConfigState();
  int previous = state->lineNumber;
  for (;;) {
    uint16_t code = 0;
    uint16_t status = cfgNextKeyword(&code);
    if (status == CFG_END_OF_SECTION) {
      // The line count holds the next section's head, when one ended the section: the head is
      // put back, so reading once more finds it (the reader is closed after this).
      int last = state->lineNumber;
      char head[CFG_WORK_LINE];
      if (cfgGetLine(head, sizeof head) == 0) --last;
      if (last > previous) check->passedOver.push_back({previous + 1, last});
      break;
    }
    Line line;
    line.reached = check->stopLine == 0;
    if (status == CFG_LINE_TOO_LONG) {
      // The rest of the over-long line is skipped (it counts as read then) so that the walk can go
      // on with the next one.
      cfgGetLine(nullptr, 0);
      line.text = "(longer than 278 characters)";
    } else {
      line.text = std::string(state->entryLine, state->entryLength > 0 ? state->entryLength : 0);
    }
    line.number = state->lineNumber;
    if (line.number > previous + 1) check->passedOver.push_back({previous + 1, line.number - 1});
    previous = line.number;
    if (status != 0) {
      line.meaning = status == CFG_BAD_KEYWORD ? "not a keyword of DVR.INI" : "not a keyword line";
      noteError(check, &line, status, messageOf(status), messageText(status));
      stopAt(check, line, status);
      bool goOn = status == CFG_LINE_TOO_LONG || status == CFG_BAD_KEYWORD || status == CFG_MISSING_EQUAL;
      check->lines.push_back(std::move(line));
      if (!goOn) break;
      continue;
    }
    line.code = code;
    if (const CatalogRecord* record = msgFind(code)) line.keyword = record->text;
    if (code == CFG_KEYWORD_DEBUG || code == CFG_KEYWORD_COMDLL) {
      char value[CFG_WORK_LINE];
      status = cfgGetParameter(CFG_PARAM_WORD, value, sizeof value);
      if (status != 0) {
        line.meaning = line.keyword + " without a value";
        noteError(check, &line, status, messageOf(status), messageText(status));
        stopAt(check, line, status);
        if (code == CFG_KEYWORD_COMDLL && line.reached) sawComdll = true;
      } else {
        line.value = value;
        if (code == CFG_KEYWORD_DEBUG)
          checkDebug(check, &line);
        else
          checkComdll(check, &line, &sawComdll);
      }
    } else {
      line.meaning = "a keyword of DVR.INI that this section does not accept";
      noteError(check, &line, GCI_BAD_KEYWORD, 0, statusText(GCI_BAD_KEYWORD));
      stopAt(check, line, GCI_BAD_KEYWORD);
    }
    check->lines.push_back(std::move(line));
  }
  if (check->stopLine == 0)
    check->status = check->transportsLoaded > 0 ? 0 : sawComdll ? GCI_NONE_LOADED : GCI_NO_COMDLL;
  std::vector<TransportCheck*> transports;
  for (Line& line : check->lines)
    if (line.transport) transports.push_back(line.transport.get());
  DoneRecorder recorder(std::move(transports));
  netUnloadAll(&recorder);
}

void runCheck(Check* check, const Options& options) {
  check->program = options.program;
  check->section = check->program + ".DLL";
  if (options.file != nullptr) {
    check->fileGiven = true;
    check->file = options.file;
  } else {
    check->file = locateConfig(options.installed, &check->tried);
  }
  chooseErrorFile(check->file);
  if (check->program.empty() || check->program.size() > static_cast<size_t>(GCI_PROGRAM_NAME_MAX)) {
    check->status = GCI_BAD_ARGUMENT;
    return;
  }
  if (check->file.empty()) {
    check->openStatus = check->status = CFG_FILE_NOT_FOUND;
    return;
  }
  // The reader locates its file name again; with DOVRANE unset (and no installation mutex, which
  // this program never holds) a readable path is taken as it stands.
  std::string dovrane = plGetEnv("DOVRANE") != nullptr ? plGetEnv("DOVRANE") : "";
  bool hadDovrane = plGetEnv("DOVRANE") != nullptr;
  plSetEnv("DOVRANE", nullptr);
  uint16_t status = cfgOpen(check->file.c_str(), check->section.c_str(), 0);
  plSetEnv("DOVRANE", hadDovrane ? dovrane.c_str() : nullptr);
  if (status != 0) {
    check->openStatus = check->status = status;
    return;
  }
  walkSection(check);
  cfgClose();
}

// ---- 5. Output ---------------------------------------------------------------------------------

std::string hexBytes(const uint8_t* bytes, int count) {
  std::string text;
  char piece[4];
  for (int i = 0; i < count; ++i) {
    std::snprintf(piece, sizeof piece, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += piece;
  }
  return text;
}

std::string withText(uint32_t status) {
  std::string text = statusText(status);
  return std::to_string(status) + (text.empty() ? "" : " (" + text + ")");
}

std::string entryList(const std::vector<int>& entries) {
  std::string text;
  for (int n : entries) text += (text.empty() ? "" : ", ") + std::to_string(n);
  return text;
}

void printReport(const std::string& report, const char* indent) {
  size_t start = 0;
  while (start < report.size()) {
    size_t end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    std::string piece = report.substr(start, end - start);
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    if (!piece.empty()) std::printf("%s%s\n", indent, piece.c_str());
    start = end + 1;
  }
}

// The loader's numbers, as Windows gives them, in words.
std::string loaderErrorMeaning(uint32_t error) {
  switch (error) {
    case 126: return " (module not found: no file of that name in the places searched)";
    case 193: return " (a file was found but is no loadable library of this machine)";
    case 206: return " (the name is too long)";
    default: return std::string();
  }
}

// A line's text with its invisible characters shown: a tab as \t, other control characters as
// \xNN, within quotes so that blanks at either end can be seen.
std::string visible(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The section heads of a file, in order ("[A.DLL]", ...), read from its first 64 KiB.
std::vector<std::string> sectionsOf(const std::string& path, bool* byteOrderMark) {
  std::vector<std::string> heads;
  *byteOrderMark = false;
  PlFile file = plFileOpen(path.c_str(), PL_ACCESS_READ, PL_SHARE_READ | PL_SHARE_WRITE, PL_OPEN_EXISTING);
  if (file == PL_NO_FILE) return heads;
  std::string text(65536, '\0');
  uint32_t done = 0;
  if (!plFileRead(file, &text[0], static_cast<uint32_t>(text.size()), &done)) done = 0;
  plFileClose(file);
  text.resize(done);
  *byteOrderMark = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::string mark;
    if (start == 0 && *byteOrderMark) {
      line.erase(0, 3);
      mark = "(behind the byte-order mark) ";
    }
    size_t close = line.find(']');
    if (!line.empty() && line[0] == '[' && close != std::string::npos) heads.push_back(mark + line.substr(0, close + 1));
    start = end + 1;
  }
  return heads;
}

bool endsWithDll(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return tail == ".DLL";
}

// What to fix, in words: each hint one line.
std::vector<std::string> hintsFor(const Check& check) {
  std::vector<std::string> hints;
  if (check.file.empty()) {
    if (!check.fileGiven) hints.push_back("no DVR.INI in the places above: set DOVRANE to its directory, or give --file");
    return hints;
  }
  bool byteOrderMark = false;
  std::vector<std::string> heads = sectionsOf(check.file, &byteOrderMark);
  if (byteOrderMark)
    hints.push_back("the file begins with a UTF-8 byte-order mark (EF BB BF), which the library reads as part of "
                    "the first line: save it without one");
  if (check.openStatus == CFG_FILE_NOT_FOUND || check.openStatus == CFG_OPEN_FAILED) {
    std::string kind = fileKind(check.file);
    hints.push_back(check.file + ": " + (kind.empty() ? "cannot be opened" : kind));
  }
  if (check.openStatus == CFG_SECTION_NOT_FOUND) {
    std::string list;
    for (const std::string& head : heads) list += (list.empty() ? "" : ", ") + head;
    hints.push_back("the file has no section [" + check.section + "]; " +
                    (list.empty() ? std::string("it has no section at all") : "its sections: " + list));
    if (endsWithDll(check.program))
      hints.push_back("the library adds .DLL to the program name: the section of " + check.program + " is [" +
                      check.section + "]; give the name without .DLL");
  }
  bool unknown = false;
  for (const Line& line : check.lines) {
    for (const ConfigError& e : line.errors) {
      if (e.status != CFG_BAD_KEYWORD && e.status != GCI_BAD_KEYWORD) continue;
      unknown = true;
      std::string word = line.text.substr(0, line.text.find('='));
      if (word.find_first_of(" \t") != std::string::npos)
        hints.push_back("line " + std::to_string(line.number) + ", " + visible(line.text) +
                        ": a tab or blank in or after the keyword makes it unknown; remove it");
      else
        hints.push_back("line " + std::to_string(line.number) + ", " + visible(line.text) + ": not a keyword of this section");
    }
  }
  if (unknown) hints.push_back("the keywords of a program's section: COMDLL, DEBUG and REMARK");
  if (check.consoleExitLine != 0)
    hints.push_back("line " + std::to_string(check.consoleExitLine) +
                    ": a console program ends with exit code 1 at its report; mend that line first");
  return hints;
}

// --list: one block per COMDLL line, like a provider list.
void printList(const Check& check) {
  std::printf("transports of [%s] in %s:\n", check.section.c_str(), check.file.empty() ? "(no DVR.INI)" : check.file.c_str());
  int count = 0;
  for (const Line& line : check.lines) {
    if (!line.transport) continue;
    const TransportCheck& t = *line.transport;
    ++count;
    std::printf("  %s (line %d)\n", t.value.c_str(), line.number);
    if (!t.loaded) {
      std::printf("    not loaded: error %u%s\n", static_cast<unsigned>(t.loadError), loaderErrorMeaning(t.loadError).c_str());
      continue;
    }
    std::printf("    library:      %s\n", t.path.c_str());
    if (t.versionCalled) std::printf("    version:      %u\n", static_cast<unsigned>(t.version));
    if (t.capabilitiesCalled) std::printf("    capabilities: %s\n", hexBytes(t.capabilities, GCI_CAPABILITY_SIZE).c_str());
    if (t.threadSafe >= 0) std::printf("    thread-safe:  %s\n", t.threadSafe != 0 ? "yes" : "no");
    std::printf("    status:       %s\n", withText(t.status).c_str());
  }
  if (count == 0) std::printf("  none\n");
  std::printf("gciSubInit: %s\n", withText(check.status).c_str());
}

void printTransport(const TransportCheck& t) {
  const char* in = "             ";
  if (!t.loaded) {
    std::printf("%snot loaded: error %u%s; %s\n", in, static_cast<unsigned>(t.loadError),
                loaderErrorMeaning(t.loadError).c_str(), t.loadDetail.c_str());
    return;
  }
  std::printf("%slibrary: %s\n", in, t.path.c_str());
  if (!t.missing.empty()) {
    std::printf("%smissing entries: %s; status %s\n", in, entryList(t.missing).c_str(), withText(t.status).c_str());
  } else {
    std::printf("%sentries 1 to 13: present; funcIsThreadSafe: %s\n", in, t.hasThreadSafeEntry ? "present" : "absent");
  }
  if (t.versionCalled) {
    if (t.versionStatus != 0)
      std::printf("%sversion: the entry failed with %u; status %s\n", in, static_cast<unsigned>(t.versionStatus),
                  withText(t.status).c_str());
    else if (t.version != GCI_TRANSPORT_VERSION)
      std::printf("%sversion: %u, not %d; status %s\n", in, static_cast<unsigned>(t.version), GCI_TRANSPORT_VERSION,
                  withText(t.status).c_str());
    else
      std::printf("%sversion: %u\n", in, static_cast<unsigned>(t.version));
  }
  if (t.initialiseCalled) std::printf("%sinitialise: %s\n", in, withText(t.initialiseStatus).c_str());
  if (t.capabilitiesCalled)
    std::printf("%scapabilities: %s; bytes %s\n", in, withText(t.capabilitiesStatus).c_str(),
                hexBytes(t.capabilities, GCI_CAPABILITY_SIZE).c_str());
  if (t.threadSafe >= 0)
    std::printf("%sthread-safe: %s\n", in, t.threadSafe != 0 ? "yes" : "no (calls into it are serialised)");
  if (t.doneCalled) std::printf("%sdone: %s; unloaded\n", in, withText(t.doneStatus).c_str());
}

// The COMDLL values that load tlsnet, whose settings are reported with it.
bool isTlsnet(const std::string& value) {
  std::string lower = value;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "tlsnet";
}

void printText(const Check& check) {
  std::printf("dvrcheck: %s, section [%s]\n", check.program.c_str(), check.section.c_str());
  if (check.fileGiven) {
    std::printf("DVR.INI: %s (given)\n", check.file.c_str());
  } else {
    std::printf("DVR.INI search:\n");
    for (const Place& p : check.tried)
      std::printf("  %-18s %s%s%s\n", p.place.c_str(), p.path.c_str(), p.path.empty() ? "" : ": ", p.result.c_str());
    std::printf("DVR.INI: %s\n", check.file.empty() ? "not found" : check.file.c_str());
  }
  if (check.openStatus != 0) {
    std::printf("opening section [%s]: %s\n", check.section.c_str(), withText(check.openStatus).c_str());
  } else if (check.status == GCI_BAD_ARGUMENT && check.lines.empty()) {
    std::printf("the program name must have 1 to %d characters\n", GCI_PROGRAM_NAME_MAX);
  } else {
    std::printf("section [%s]:\n", check.section.c_str());
    size_t range = 0;
    for (const Line& line : check.lines) {
      for (; range < check.passedOver.size() && check.passedOver[range].first < line.number; ++range) {
        auto [first, last] = check.passedOver[range];
        std::printf("  line %-5d passed over (comments, blank and REMARK lines)%s\n", first,
                    first == last ? "" : (" to line " + std::to_string(last)).c_str());
      }
      std::printf("  line %-5d %s\n", line.number, line.text.c_str());
      if (!line.reached) std::printf("             not reached: the library stops at line %d\n", check.stopLine);
      std::printf("             %s\n", line.meaning.c_str());
      for (const ConfigError& e : line.errors) {
        if (e.status != 0)
          std::printf("             error %s\n", withText(e.status).c_str());
        if (e.message != 0) {
          std::printf("             reported as message %d, \"%s\":\n", e.message, e.text.c_str());
          printReport(e.report, "               ");
        }
      }
      if (line.transport) {
        printTransport(*line.transport);
        if (isTlsnet(line.transport->value)) checkTlsnetSettings(check.file, "             ");
      }
    }
    for (; range < check.passedOver.size(); ++range) {
      auto [first, last] = check.passedOver[range];
      std::printf("  line %-5d passed over (comments, blank and REMARK lines)%s\n", first,
                  first == last ? "" : (" to line " + std::to_string(last)).c_str());
    }
    std::printf("configuration errors: %d\n", check.errorCount);
  }
  std::printf("gciSubInit: %s\n", withText(check.status).c_str());
  if (check.consoleExitLine != 0)
    std::printf("(a console program ends with exit code 1 at the report of line %d)\n", check.consoleExitLine);
  for (const std::string& hint : hintsFor(check)) std::printf("hint: %s\n", hint.c_str());
}

std::string jsonStatus(uint32_t status) {
  return "{\"code\": " + std::to_string(status) + ", \"text\": " + jsonString(statusText(status)) + "}";
}

std::string jsonTransport(const TransportCheck& t) {
  std::string out = "{\"value\": " + jsonString(t.value) + ", \"loaded\": " + (t.loaded ? "true" : "false");
  if (!t.loaded) {
    out += ", \"loadError\": " + std::to_string(t.loadError) + ", \"loadDetail\": " + jsonString(t.loadDetail);
  } else {
    out += ", \"path\": " + jsonString(t.path) + ", \"missingEntries\": [" + entryList(t.missing) + "]";
    out += std::string(", \"threadSafeEntry\": ") + (t.hasThreadSafeEntry ? "true" : "false");
  }
  if (t.versionCalled)
    out += ", \"version\": {\"status\": " + std::to_string(t.versionStatus) + ", \"value\": " + std::to_string(t.version) + "}";
  if (t.initialiseCalled) out += ", \"initialise\": " + jsonStatus(t.initialiseStatus);
  if (t.capabilitiesCalled) {
    out += ", \"capabilities\": " + jsonStatus(t.capabilitiesStatus) + ", \"capabilityBytes\": [";
    for (int i = 0; i < GCI_CAPABILITY_SIZE; ++i) out += (i == 0 ? "" : ", ") + std::to_string(t.capabilities[i]);
    out += "]";
  }
  if (t.threadSafe >= 0) out += std::string(", \"threadSafe\": ") + (t.threadSafe != 0 ? "true" : "false");
  if (t.doneCalled) out += ", \"done\": " + jsonStatus(t.doneStatus);
  return out + ", \"status\": " + jsonStatus(t.status) + "}";
}

void printJson(const Check& check) {
  std::string out = "{\"program\": " + jsonString(check.program) + ", \"section\": " + jsonString(check.section);
  out += ", \"search\": [";
  for (size_t i = 0; i < check.tried.size(); ++i) {
    const Place& p = check.tried[i];
    out += std::string(i == 0 ? "" : ", ") + "{\"place\": " + jsonString(p.place) + ", \"path\": " + jsonString(p.path) +
           ", \"result\": " + jsonString(p.result) + "}";
  }
  out += "], \"file\": " + (check.file.empty() ? std::string("null") : jsonString(check.file));
  out += ", \"open\": " + jsonStatus(check.openStatus) + ", \"lines\": [";
  std::string errors;
  for (size_t i = 0; i < check.lines.size(); ++i) {
    const Line& line = check.lines[i];
    out += std::string(i == 0 ? "" : ", ") + "{\"line\": " + std::to_string(line.number) + ", \"text\": " +
           jsonString(line.text) + ", \"keyword\": " + jsonString(line.keyword) + ", \"code\": " +
           std::to_string(line.code) + ", \"value\": " + jsonString(line.value) + ", \"meaning\": " +
           jsonString(line.meaning) + ", \"reached\": " + (line.reached ? "true" : "false");
    if (line.transport) out += ", \"transport\": " + jsonTransport(*line.transport);
    out += "}";
    for (const ConfigError& e : line.errors) {
      errors += std::string(errors.empty() ? "" : ", ") + "{\"line\": " + std::to_string(e.line) +
                ", \"status\": " + jsonStatus(e.status) + ", \"message\": " + std::to_string(e.message) +
                ", \"text\": " + jsonString(e.text) + ", \"report\": " + jsonString(e.report) + "}";
    }
  }
  out += "], \"passedOver\": [";
  for (size_t i = 0; i < check.passedOver.size(); ++i)
    out += std::string(i == 0 ? "" : ", ") + "[" + std::to_string(check.passedOver[i].first) + ", " +
           std::to_string(check.passedOver[i].second) + "]";
  out += "], \"errors\": [" + errors + "]";
  out += ", \"stopLine\": " + (check.stopLine == 0 ? std::string("null") : std::to_string(check.stopLine));
  out += ", \"consoleExitLine\": " +
         (check.consoleExitLine == 0 ? std::string("null") : std::to_string(check.consoleExitLine));
  out += ", \"transportsLoaded\": " + std::to_string(check.transportsLoaded);
  out += ", \"status\": " + jsonStatus(check.status) + ", \"hints\": [";
  std::vector<std::string> hints = hintsFor(check);
  for (size_t i = 0; i < hints.size(); ++i) out += (i == 0 ? "" : ", ") + jsonString(hints[i]);
  out += "]}";
  std::printf("%s\n", out.c_str());
}

}  // namespace

// ---- 6. main -------------------------------------------------------------------------------------

int main(int argc, char** argv) {
  vadevevProcessAttach();
  Options options;
  enum { kJson, kList, kInstalled, kFile };
  static const tooloptions::Option kOptions[] = {{"json", false}, {"list", false}, {"installed", false}, {"file", true}};
  tooloptions::Parser parser(argc, argv, kOptions, sizeof kOptions / sizeof kOptions[0], "dvrcheck", kUsage);
  for (tooloptions::Item item = parser.next(); item.kind != tooloptions::Item::end; item = parser.next()) {
    if (item.kind == tooloptions::Item::error) return usage(item.problem.c_str());
    if (item.kind == tooloptions::Item::answered) return 0;
    if (item.kind == tooloptions::Item::operand) {
      if (options.program != nullptr) return usage("one program name only");
      options.program = item.value;
      continue;
    }
    switch (item.index) {
      case kJson: options.json = true; break;
      case kList: options.list = true; break;
      case kInstalled: options.installed = true; break;
      case kFile: options.file = item.value; break;
    }
  }
  if (options.program == nullptr) return usage("no program name given");
  if (options.file != nullptr && options.installed) return usage("--file and --installed exclude each other");
  if (options.json && options.list) return usage("--json and --list exclude each other");

  cfgSetLibraryName("VADEVEV");
  cfgSetReportChannelForTest(CFG_REPORT_MESSAGE_BOX);
  plSetMessageBoxHook(keepReport);
  Check check;
  runCheck(&check, options);
  (options.json ? printJson : options.list ? printList : printText)(check);
  std::fflush(stdout);
  // A report that ends a console program fails the check even when the start would succeed.
  return check.status == 0 && check.consoleExitLine == 0 ? 0 : 1;
}
