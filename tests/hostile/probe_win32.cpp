// SPDX-License-Identifier: MIT
// The system probes on Windows.
#include <windows.h>
#include <psapi.h>

#include "probe.h"

// Answers the resource probes from Win32 process queries and turns the namespace operations down.
// create gives a non-empty reason, which makes the tests skip before they use the pair, so the
// other operations just return their failure values.
uint64_t probeRaiseDescriptorLimit(uint64_t) { return 0; }  // sockets have no per-process limit

uint64_t probeResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

int probeOpenDescriptors() {
  DWORD count = 0;
  // A count of zero is reported as unknown, the same as a failed query.
  if (!GetProcessHandleCount(GetCurrentProcess(), &count) || count == 0) return -1;
  return static_cast<int>(count);
}

NetPair::NetPair() = default;
NetPair::~NetPair() = default;
std::string NetPair::create() { return "network namespaces are a Linux facility; Windows has none"; }
bool NetPair::enterA() { return false; }
bool NetPair::startInB(const std::string&, const std::string&) { return false; }
bool NetPair::cutB() { return false; }
bool NetPair::restoreB() { return false; }
bool NetPair::loseInB(int) { return false; }
long NetPair::lostInB() { return -1; }
bool NetPair::runInB(const std::vector<std::string>&) { return false; }
int NetPair::indexInA() { return 0; }
bool NetPair::run(const std::string&) { return false; }
