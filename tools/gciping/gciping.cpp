// SPDX-License-Identifier: MIT
// gciping: sessions and messages end to end through the library, with timings.
//
//   gciping [--transport NAME] [--count N] [--size N] [--json] [--timeout MS] [--config FILE]
//   gciping --listen ADDR [--sessions N] ...     an echo server, every caller at once
//   gciping --call ADDR ...                      round trips against an echo server
//
// Without --listen or --call it runs both sides in one process: a listener that echoes each
// message on a thread of its own, and a caller that measures round trips of 64 B, 4 KiB and
// 30,000 B, first with synchronous commands, then with nowait commands and events.
//
// Map: 1. options  2. configuration  3. the measured runs  4. output  5. the three ways to run
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../examples.h"
#include "../json.h"
#include "../options.h"
#include "commands.h"
#include "gci.h"
#include "gci/process.h"
#include "names.h"
#include "platform/platform.h"
#include "text/chars.h"
#include "server.h"

namespace gciping {
namespace {

constexpr const char* kProgram = "GCIPING";  // the DVR.INI section is GCIPING.DLL
constexpr const char* kLoopnetName = "GCIPING";
constexpr const char* kTcpHost = "127.0.0.1";
constexpr int kFirstPort = 47480;  // one process: the first port tried on loopback
constexpr int kPortsTried = 16;    // a port in use moves on to the next one
constexpr uint32_t kWarmUp = 8;    // round trips before each measured run, not counted
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// ---- 1. Options --------------------------------------------------------------------------------

constexpr const char* kUsage =
    "usage: gciping [options]                 caller and echoing listener in one process\n"
    "       gciping --listen ADDR [options]   echo server: answers every message it receives\n"
    "       gciping --call ADDR [options]     round trips against an echo server\n"
    "Measures round trips through the communication interface: 64 B, 4 KiB and 30,000 B, with\n"
    "synchronous commands and with nowait commands, and prints round trips, p50, p99, max,\n"
    "messages/s and MB/s for each.\n"
    "  --transport NAME  the transport of DVR.INI to use (default tcpnet; localnet, tlsnet and\n"
    "                    loopnet work too)\n"
    "  --count N         round trips per size and mode (default 2000)\n"
    "  --size N          only this message size, 0 to 65535 bytes\n"
    "  --json            the results as one JSON object, for scripts\n"
    "  --timeout MS      longest wait for the partner (default 10000); past it the command is\n"
    "                    cancelled and gciping ends with a failure; a call waits at least 3 s\n"
    "                    past the transport's own bound (tcpnet: TCPNET_CONNECT_TIMEOUT, 10 s)\n"
    "  --sessions N      --listen: end after N sessions (default: serve until stopped)\n"
    "  --max-sessions N  --listen: sessions at once (default 1000); more callers wait their turn\n"
    "  --idle-timeout MS --listen: hang up on a partner that sends no message for MS\n"
    "                    milliseconds (default 60000)\n"
    "  --delay MS        --listen: answer each message after MS milliseconds (a slow partner)\n"
    "  --config FILE     the DVR.INI to use (a file of that name; its directory is searched\n"
    "                    first, then the examples); default: DOVRANE when set, else the\n"
    "                    examples beside the program or in PREFIX/share/vadevev/examples\n"
    "  --help            this text\n"
    "  --version         the library's version and its interface version\n"
    "Options are given in full; --name=VALUE works as well as --name VALUE, and -- ends the\n"
    "options.\n"
    "Environment:\n"
    "  DOVRANE              where DVR.INI and ERROR.DVR are looked for (then nowhere else)\n"
    "  VADEVEV_TRACE_LEVEL  2: with DEBUG=1 in the section, message bytes in the trace too\n"
    "Addresses: tcpnet and tlsnet \"host:port\" or \"[v6address]:port\" (--listen \":port\" for every local\n"
    "address; a link-local address with its zone as the interface's index, \"[fe80::2%2]:7480\");\n"
    "localnet a path, @name or a file name in its directory; loopnet any name of 1 to 30 bytes.\n"
    "Exit status: 0 success, 1 a failure (its status and text from ERROR.DVR are printed), 2 bad\n"
    "usage.\n";

enum class Role { both, listener, caller };

struct Options {
  Role role = Role::both;
  std::string address;
  std::string transport = "tcpnet";
  std::string config;
  uint32_t count = 2000;
  int32_t size = -1;  // -1: the three standard sizes
  bool json = false;
  uint32_t timeoutMs = 10000;
  uint32_t sessions = 0;  // 0: no limit
  uint32_t delayMs = 0;   // the echo server's pause before each answer
  uint32_t maxSessions = 1000;
  uint32_t idleTimeoutMs = 60000;
  bool serverOption = false;  // one of the options that go with --listen was given
};

int usage(const char* problem, const char* detail = nullptr) {
  if (problem != nullptr) std::fprintf(stderr, "gciping: %s%s%s\n", problem, detail ? ": " : "", detail ? detail : "");
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// A decimal number from low to high.
bool parseNumber(const char* text, uint64_t low, uint64_t high, uint64_t* value) {
  if (*text == '\0') return false;
  uint64_t number = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(*c - '0');
    if (number > high) return false;
  }
  if (number < low) return false;
  *value = number;
  return true;
}

// 0 when the options are good, else the exit status (help, version: 0 with *done set).
int parseOptions(int argc, char** argv, Options* options, bool* done) {
  *done = false;
  enum { kListen, kCall, kTransport, kConfig, kCount, kSize, kTimeout, kSessions, kDelay, kJson, kMaxSessions,
         kIdleTimeout };
  static const tooloptions::Option kOptions[] = {
      {"listen", true}, {"call", true},    {"transport", true}, {"config", true}, {"count", true},
      {"size", true},   {"timeout", true}, {"sessions", true},  {"delay", true},  {"json", false},
      {"max-sessions", true}, {"idle-timeout", true}};
  tooloptions::Parser parser(argc, argv, kOptions, sizeof kOptions / sizeof kOptions[0], "gciping", kUsage);
  for (tooloptions::Item item = parser.next(); item.kind != tooloptions::Item::end; item = parser.next()) {
    if (item.kind == tooloptions::Item::error) return usage(item.problem.c_str());
    if (item.kind == tooloptions::Item::answered) {
      *done = true;
      return 0;
    }
    if (item.kind == tooloptions::Item::operand) return usage("unexpected argument", item.value);
    const char* value = item.value;
    auto number = [&](uint64_t low, uint64_t high, uint64_t* out) { return parseNumber(value, low, high, out); };
    uint64_t n = 0;
    switch (item.index) {
      case kListen:
      case kCall:
        if (options->role != Role::both) return usage("--listen and --call exclude each other");
        options->role = item.index == kListen ? Role::listener : Role::caller;
        options->address = value;
        if (std::string problem = addressProblem(options->address); !problem.empty())
          return usage(item.index == kListen ? "--listen" : "--call", problem.c_str());
        break;
      case kTransport:
        if (*value == '\0') return usage("--transport needs a name");
        options->transport = value;
        break;
      case kConfig:
        if (*value == '\0') return usage("--config needs a file");
        options->config = value;
        break;
      case kCount:
        if (!number(1, 100000000, &n)) return usage("--count needs a number from 1 to 100000000");
        options->count = static_cast<uint32_t>(n);
        break;
      case kSize:
        if (!number(0, 65535, &n)) return usage("--size needs a number from 0 to 65535");
        options->size = static_cast<int32_t>(n);
        break;
      case kTimeout:
        if (!number(100, 3600000, &n)) return usage("--timeout needs milliseconds from 100 to 3600000");
        options->timeoutMs = static_cast<uint32_t>(n);
        break;
      case kSessions:
        if (!number(1, 1000000, &n)) return usage("--sessions needs a number from 1 to 1000000");
        options->sessions = static_cast<uint32_t>(n);
        options->serverOption = true;
        break;
      case kMaxSessions:
        if (!number(1, 100000, &n)) return usage("--max-sessions needs a number from 1 to 100000");
        options->maxSessions = static_cast<uint32_t>(n);
        options->serverOption = true;
        break;
      case kIdleTimeout:
        if (!number(100, 86400000, &n)) return usage("--idle-timeout needs milliseconds from 100 to 86400000");
        options->idleTimeoutMs = static_cast<uint32_t>(n);
        options->serverOption = true;
        break;
      case kDelay:
        if (!number(0, 600000, &n)) return usage("--delay needs milliseconds from 0 to 600000");
        options->delayMs = static_cast<uint32_t>(n);
        options->serverOption = true;
        break;
      case kJson:
        options->json = true;
        break;
    }
  }
  if (options->serverOption && options->role != Role::listener)
    return usage("--sessions, --max-sessions, --idle-timeout and --delay go with --listen");
  return 0;
}

// ---- 2. Configuration --------------------------------------------------------------------------
// The library finds DVR.INI (and ERROR.DVR) its own way: the DOVRANE directories when that is
// set. gciping sets DOVRANE only when the user has not: --config FILE puts FILE's directory first;
// otherwise the examples/ directory beside the program (the build tree has a copy there), or else
// PREFIX/share/vadevev/examples of an installed one.

std::string upperCase(const std::string& text) {
  std::string upper;
  for (char c : text) upper += chrToUpper(c);
  return upper;
}

std::string directoryOf(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut == 0 ? 1 : cut);
}

std::string baseOf(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool holdsConfiguration(const std::string& directory) {
  std::string path = directory + plPathSeparator() + "DVR.INI";
  return plAccess(path.c_str(), PL_ACCESS_READABLE);
}

std::string examplesDirectory() {
  std::vector<std::string> dirs = toolexamples::directories();
  for (const std::string& dir : dirs)
    if (holdsConfiguration(dir)) return dir;
  return dirs.empty() ? std::string("examples") : dirs.front();
}

// false (with a message) when --config names no usable file.
bool chooseConfiguration(const Options& options) {
  setErrorFile(examplesDirectory() + plPathSeparator() + "ERROR.DVR");
  if (!options.config.empty()) {
    if (upperCase(baseOf(options.config)) != "DVR.INI") {
      reportFailure("--config " + options.config + ": the library reads a file named DVR.INI");
      return false;
    }
    if (!plAccess(options.config.c_str(), PL_ACCESS_READABLE)) {
      reportFailure("--config " + options.config + ": the file cannot be read");
      return false;
    }
    std::string list = directoryOf(options.config) + ";" + examplesDirectory();
    plSetEnv("DOVRANE", list.c_str());
  } else if (plGetEnv("DOVRANE") == nullptr) {
    plSetEnv("DOVRANE", examplesDirectory().c_str());
  }
  return true;
}

// A call waits for the transport's own bound and a little more, so that the status the user sees
// is the transport's (tcpnet: no answer in time) rather than the watchdog's cancel.
uint32_t callBound(const Options& options) {
  constexpr uint32_t kMargin = 3000;  // past the transport's bound, before the watchdog cancels
  uint32_t transportMs = 0;
  if (upperCase(options.transport) == "TCPNET") {
    // tcpnet's connect time-out: TCPNET_CONNECT_TIMEOUT, 1 to 600000 ms, else 10 s.
    transportMs = 10000;
    uint64_t n = 0;
    const char* text = plGetEnv("TCPNET_CONNECT_TIMEOUT");
    if (text != nullptr && parseNumber(text, 1, 600000, &n)) transportMs = static_cast<uint32_t>(n);
  }
  return transportMs == 0 ? options.timeoutMs : std::max(options.timeoutMs, transportMs + kMargin);
}

// ---- 3. The measured runs ----------------------------------------------------------------------

struct RunResult {
  uint32_t size = 0;
  bool nowait = false;
  uint32_t roundTrips = 0;
  double p50Us = 0, p99Us = 0, maxUs = 0;
  double messagesPerSecond = 0, megabytesPerSecond = 0;
  double firstUs = 0;  // the run's first round trip, a warm-up one
};

// The progress bar: drawn on a terminal only, and only once the whole measurement has lasted a
// second, so short runs print nothing but their table.
class Progress {
 public:
  Progress(bool enabled, uint64_t total) : enabled_(enabled), total_(total), start_(Clock::now()) {}
  void advance(uint64_t done, const char* label) {
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - lastDrawn_ < std::chrono::milliseconds(100)) return;
    lastDrawn_ = now;
    constexpr int kWidth = 30;
    int filled = static_cast<int>(done * kWidth / (total_ == 0 ? 1 : total_));
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    std::printf("\r[%s] %3d%%  %-16s", bar, static_cast<int>(done * 100 / (total_ == 0 ? 1 : total_)), label);
    std::fflush(stdout);
    drawn_ = true;
  }
  void clear() {
    if (!drawn_) return;
    std::printf("\r%60s\r", "");
    std::fflush(stdout);
    drawn_ = false;
  }

 private:
  bool enabled_;
  uint64_t total_;
  Clock::time_point start_;
  Clock::time_point lastDrawn_{};
  bool drawn_ = false;
};

std::string sizeLabel(uint32_t size) {
  char text[32];
  if (size >= 1024 && size % 1024 == 0)
    std::snprintf(text, sizeof text, "%u KiB", size / 1024);
  else if (size >= 10000)
    std::snprintf(text, sizeof text, "%u,%03u B", size / 1000, size % 1000);
  else
    std::snprintf(text, sizeof text, "%u B", size);
  return text;
}

// Each message carries its round trip's number, so an echo of an older message, or of another
// one's bytes, is seen as such.
void stamp(std::vector<uint8_t>& message, uint32_t number) {
  for (size_t i = 0; i < message.size(); ++i)
    message[i] = static_cast<uint8_t>((number >> (8 * (i % 4))) + i * 7);
}

double percentile(const std::vector<double>& sorted, int percent) {
  if (sorted.empty()) return 0;
  size_t rank = (sorted.size() * static_cast<size_t>(percent) + 99) / 100;  // nearest rank
  return sorted[rank == 0 ? 0 : rank - 1];
}

class Caller {
 public:
  Caller(Commands& commands, GciBlock session, const Options& options)
      : commands_(commands), sendBlock_(session), receiveBlock_(session), options_(options) {}

  // The round trips of one size and mode; false (the failure printed) when one failed.
  bool measure(uint32_t size, bool nowait, Progress& progress, uint64_t* done, RunResult* result) {
    std::vector<uint8_t> out(size), in(size == 0 ? 1 : size);
    std::vector<double> samples;
    samples.reserve(options_.count);
    std::string label = sizeLabel(size) + (nowait ? " nowait" : " sync");
    Clock::time_point started{};
    for (uint32_t i = 0; i < kWarmUp + options_.count; ++i) {
      if (i == kWarmUp) started = Clock::now();
      stamp(out, i);
      uint32_t received = 0;
      Clock::time_point t0 = Clock::now();
      Outcome outcome;
      if (nowait) {
        outcome = commands_.exchange(&sendBlock_, out.data(), static_cast<uint16_t>(size), &receiveBlock_, in.data(),
                                     static_cast<uint16_t>(size), &received);
      } else {
        outcome = commands_.send(&sendBlock_, out.data(), static_cast<uint16_t>(size), false);
        if (outcome.ok())
          outcome = commands_.receive(&receiveBlock_, in.data(), static_cast<uint16_t>(size), &received, false);
      }
      Clock::time_point t1 = Clock::now();
      if (!outcome.ok()) {
        progress.clear();
        std::string what = label + " round trip";
        printFailure(what, outcome);
        return false;
      }
      if (received != size || (size != 0 && std::memcmp(in.data(), out.data(), size) != 0)) {
        progress.clear();
        reportFailure(label + " round trip " + std::to_string(i) + ": the echo (" + std::to_string(received) +
                      " bytes) differs from the message sent");
        return false;
      }
      if (i == 0) result->firstUs = std::chrono::duration<double, std::micro>(t1 - t0).count();
      if (i >= kWarmUp) {
        samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if ((++*done & 63) == 0) progress.advance(*done, label.c_str());
      }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::sort(samples.begin(), samples.end());
    result->size = size;
    result->nowait = nowait;
    result->roundTrips = options_.count;
    result->p50Us = percentile(samples, 50);
    result->p99Us = percentile(samples, 99);
    result->maxUs = samples.back();
    // A round trip is two messages, one each way.
    double messages = 2.0 * options_.count;
    result->messagesPerSecond = seconds > 0 ? messages / seconds : 0;
    result->megabytesPerSecond = seconds > 0 ? messages * size / seconds / 1e6 : 0;
    return true;
  }

  GciBlock* session() { return &sendBlock_; }

 private:
  Commands& commands_;
  GciBlock sendBlock_;     // the session's block for sends (and the hangup)
  GciBlock receiveBlock_;  // a second block on the same session, so a receive can be in flight
  const Options& options_;
};

// ---- 4. Output ---------------------------------------------------------------------------------

// The session's first answer: a partner that was busy (a server that had not yet taken the call
// from its queue) shows here, while the warm-up keeps it out of the figures.
double firstAnswerMs(const std::vector<RunResult>& results) { return results.empty() ? 0 : results[0].firstUs / 1000; }

void printTable(const std::string& transport, const std::string& address, const Options& options,
                const std::vector<RunResult>& results) {
  std::printf("gciping: %s %s, %u round trips per size and mode\n", upperCase(transport).c_str(), address.c_str(),
              options.count);
  std::printf("%9s  %-6s  %11s  %9s  %9s  %9s  %11s  %8s\n", "size", "mode", "round trips", "p50 us", "p99 us",
              "max us", "messages/s", "MB/s");
  for (const RunResult& r : results)
    std::printf("%9s  %-6s  %11u  %9.1f  %9.1f  %9.1f  %11.0f  %8.2f\n", sizeLabel(r.size).c_str(),
                r.nowait ? "nowait" : "sync", r.roundTrips, r.p50Us, r.p99Us, r.maxUs, r.messagesPerSecond,
                r.megabytesPerSecond);
  std::printf("(a round trip is one message each way; messages/s and MB/s count both directions)\n");
  std::printf("first answer after %.1f ms; %u warm-up round trips before each run are not counted\n",
              firstAnswerMs(results), kWarmUp);
}

void printJson(const std::string& transport, const std::string& address, const Options& options,
               const std::vector<RunResult>& results) {
  std::printf("{\"transport\": %s, \"address\": %s, \"count\": %u, \"firstAnswerMs\": %.3f, \"runs\": [",
              jsonString(upperCase(transport)).c_str(), jsonString(address).c_str(), options.count,
              firstAnswerMs(results));
  for (size_t i = 0; i < results.size(); ++i) {
    const RunResult& r = results[i];
    std::printf("%s\n  {\"size\": %u, \"mode\": \"%s\", \"roundTrips\": %u, \"p50Us\": %.2f, \"p99Us\": %.2f, "
                "\"maxUs\": %.2f, \"messagesPerSecond\": %.1f, \"megabytesPerSecond\": %.3f}",
                i == 0 ? "" : ",", r.size, r.nowait ? "nowait" : "sync", r.roundTrips, r.p50Us, r.p99Us, r.maxUs,
                r.messagesPerSecond, r.megabytesPerSecond);
  }
  std::printf("\n]}\n");
}

// Every size in both modes on one session; false when a round trip failed.
bool measureAll(Commands& commands, GciBlock session, const Options& options, const std::string& address) {
  std::vector<uint32_t> sizes = {64, 4096, 30000};
  if (options.size >= 0) sizes = {static_cast<uint32_t>(options.size)};
  Caller caller(commands, session, options);
  Progress progress(!options.json && plIsTerminal(stdout), uint64_t{options.count} * sizes.size() * 2);
  uint64_t done = 0;
  std::vector<RunResult> results;
  bool ok = true;
  for (uint32_t size : sizes) {
    for (bool nowait : {false, true}) {
      RunResult result;
      ok = caller.measure(size, nowait, progress, &done, &result);
      if (!ok) break;
      results.push_back(result);
    }
    if (!ok) break;
  }
  progress.clear();
  if (ok) {
    (options.json ? printJson : printTable)(options.transport, address, options, results);
    resultsWritten();
  }
  std::fflush(stdout);
  Outcome hungUp = commands.hangup(caller.session());
  if (ok && !hungUp.ok()) {
    printFailure("hangup", hungUp);
    ok = false;
  }
  return ok;
}

// ---- 5. The three ways to run ------------------------------------------------------------------

// A caller and an echoing listener in one process.
int runBoth(Commands& commands, const Options& options) {
  const char* protocol = options.transport.c_str();
  // tlsnet takes tcpnet's names.
  bool tcp = upperCase(options.transport) == "TCPNET" || upperCase(options.transport) == "TLSNET";
  GciName name;
  GciBlock nameBlock{};
  std::string address;
  Outcome added;
  // On tcpnet the add name binds a loopback port; one already in use moves on to the next.
  for (int attempt = 0; attempt < (tcp ? kPortsTried : 1); ++attempt) {
    address = tcp ? std::string(kTcpHost) + ":" + std::to_string(kFirstPort + attempt) : kLoopnetName;
    makeName(address, &name);
    added = commands.addName(&nameBlock, protocol, &name);
    if (added.ok() || added.status == GCI_UNKNOWN_PROTOCOL || added.status == GCI_NOT_INITIALISED) break;
  }
  if (!added.ok()) {
    std::string what = "add name " + address;
    printFailure(what, added);
    return kExitFailure;
  }

  // The listener waits on a thread of its own; the call is retried while the listen has not yet
  // reached the transport (loopnet pairs a call only with a listen already waiting).
  GciBlock listenBlock{};
  Outcome listened;
  std::atomic<bool> listenEnded{false};
  Commands listenCommands(commands.watchdog());
  std::thread listener([&] {
    listened = listenCommands.listen(&listenBlock, protocol, &name, true);
    listenEnded = true;
    vadevevThreadEnd();
  });
  GciBlock callBlock{};
  Outcome called;
  Clock::time_point giveUpAt = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  for (;;) {
    bool listenFailed = listenEnded && !listened.ok();
    called = commands.call(&callBlock, protocol, &name);
    if (called.ok() || listenFailed || Clock::now() >= giveUpAt) break;
    plSleep(2);
  }
  // No call is coming: the listen need not wait for its time-out. Its failure is told only when it
  // failed by itself.
  bool listenFailed = listenEnded && !listened.ok();
  if (!called.ok()) gciCancel(&listenBlock);
  listener.join();
  int exitStatus = 0;
  if (!called.ok() || !listened.ok()) {
    if (!called.ok()) printFailure("call", called);
    if (!listened.ok() && (listenFailed || called.ok())) printFailure("listen", listened);
    if (called.ok()) commands.hangup(&callBlock);
    if (listened.ok()) commands.hangup(&listenBlock);
    exitStatus = kExitFailure;
  } else {
    Commands echoCommands(commands.watchdog());
    Outcome echoed;
    const char* echoWhat = "echo";
    uint64_t messages = 0;
    std::thread echo([&] {
      echoed = echoSession(echoCommands, &listenBlock, 0, &messages, &echoWhat);
      vadevevThreadEnd();
    });
    bool ok = measureAll(commands, callBlock, options, address);
    echo.join();
    if (!echoed.ok()) printFailure(echoWhat, echoed);
    if (!ok || !echoed.ok()) exitStatus = kExitFailure;
  }
  Outcome deleted = commands.deleteName(&nameBlock, protocol, &name);
  if (exitStatus == 0 && !deleted.ok()) {
    printFailure("delete name", deleted);
    exitStatus = kExitFailure;
  }
  return exitStatus;
}

int runCaller(Commands& commands, const Options& options) {
  GciName name;
  makeName(options.address, &name);
  GciBlock session{};
  Outcome called = commands.call(&session, options.transport.c_str(), &name);
  if (!called.ok()) {
    std::string what = "call " + options.address;
    printFailure(what, called);
    return kExitFailure;
  }
  return measureAll(commands, session, options, options.address) ? 0 : kExitFailure;
}

// The echo server (server.h). The wait for the next call has no time-out (a server waits for its
// callers); a partner silent for longer than the idle time-out is hung up on.
int runListener(Commands& commands, const Options& options) {
  const char* protocol = options.transport.c_str();
  GciName name;
  makeName(options.address, &name);
  GciBlock nameBlock{};
  Outcome added = commands.addName(&nameBlock, protocol, &name);
  if (!added.ok()) {
    std::string what = "add name " + options.address;
    printFailure(what, added);
    return kExitFailure;
  }
  std::printf("gciping: echoing on %s %s, up to %s session%s at once, each hung up after %.1f s without a message\n",
              upperCase(options.transport).c_str(), options.address.c_str(), withCommas(options.maxSessions).c_str(),
              options.maxSessions == 1 ? "" : "s", options.idleTimeoutMs / 1000.0);
  std::fflush(stdout);
  ServerOptions server;
  server.protocol = options.transport;
  server.sessions = options.sessions;
  server.maxSessions = options.maxSessions;
  server.idleTimeoutMs = options.idleTimeoutMs;
  server.answerTimeoutMs = options.timeoutMs;
  server.delayMs = options.delayMs;
  int exitStatus = serveEchoes(server, &name);
  commands.deleteName(&nameBlock, protocol, &name);
  return exitStatus;
}

int run(int argc, char** argv) {
  Options options;
  bool done = false;
  if (int status = parseOptions(argc, argv, &options, &done); status != 0 || done) return status;
  setJsonOutput(options.json);
  if (!chooseConfiguration(options)) return kExitFailure;

  uint16_t status = gciSubInit(kProgram);
  if (status != 0) {
    const char* dovrane = plGetEnv("DOVRANE");
    Outcome failed;
    failed.status = status;
    reportFailure(std::string("the library did not start from DVR.INI (DOVRANE=") + (dovrane ? dovrane : "") + ")",
                  &failed);
    return kExitFailure;
  }
  int exitStatus;
  {
    Watchdog watchdog(options.timeoutMs, callBound(options));
    Commands commands(watchdog);
    if (!commands.ready()) {
      reportFailure("no event for nowait commands (system error " + std::to_string(plLastError()) + ")");
      exitStatus = kExitFailure;
    } else if (options.role == Role::listener) {
      exitStatus = runListener(commands, options);
    } else if (options.role == Role::caller) {
      exitStatus = runCaller(commands, options);
    } else {
      exitStatus = runBoth(commands, options);
    }
  }
  gciDone();
  return exitStatus;
}

}  // namespace
}  // namespace gciping

int main(int argc, char** argv) {
  vadevevProcessAttach();
  int status = gciping::run(argc, argv);
  std::fflush(stdout);
  return status;
}
