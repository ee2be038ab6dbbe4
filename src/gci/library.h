// SPDX-License-Identifier: MIT
// The library's process-wide state: initialised and shutting-down flags, the notify function,
// the node identifier, and the loading of transports from the configuration.
#pragma once

#include <atomic>
#include <cstdint>

#include "gci.h"
#include "gci/entries.h"

struct GciTransport;

extern std::atomic<bool> gciInitialised;
extern std::atomic<bool> gciShuttingDown;

// The notify function current now (the default when none was set).
GciNotifyFunction gciNotifyFunction();
// The default: SetEvent on Windows; on POSIX writes the 8-byte value 1 to the eventfd sem.
void GCI_CALL gciNotifyDefault(uintptr_t sem);

// gciDone at process exit, where other threads may still run: when a command is still
// outstanding (a thread may be inside a transport) the transports are left alone for the system
// to reclaim, so that no thread meets an unloaded transport or a freed session.
void gciDoneAtExit();

// The address the "GCI loaded at" line shows: the library's entry routine once the entry
// routine has set it, else an address inside the library.
void gciSetEntryAddress(const void* address);
const void* gciEntryAddress();

// Reads the section "<programName>.DLL" of DVR.INI and loads its transports: 0, a loading
// status, a reader status, or a code raised while reading.
uint16_t netConfigure(const char* programName);

// What a COMDLL line's load returns that lets the walk of the section go on: 0 (loaded), or 9271
// or 9337 (the transport declined and was dropped). Any other status ends gciSubInit.
inline bool netLoadGoesOn(uint16_t status) {
  return status == 0 || status == GCI_NET_SKIPPED_A || status == GCI_NET_SKIPPED_B;
}

// Sees each step of loading and unloading a transport as it happens (dvrcheck explains the
// loader with it); every step the library does not reach is not shown. The default sees nothing.
struct NetLoadObserver {
  virtual ~NetLoadObserver() = default;
  // The value cannot be loaded: the last error (126, 193; 206 for a value too long) and the
  // loader's text with the paths tried. The line is skipped (the load returns 0).
  virtual void notLoaded(uint32_t /*error*/, const char* /*detail*/) {}
  virtual void loaded(PlLibrary /*library*/) {}
  // Entries resolved: bit n of missing set for each missing entry n (then the load fails).
  virtual void resolved(const GciEntries& /*entries*/, uint32_t /*missing*/) {}
  virtual void version(uint16_t /*status*/, uint16_t /*version*/) {}
  virtual void initialised(uint16_t /*status*/) {}
  virtual void capabilities(uint16_t /*status*/, const uint8_t* /*area*/) {}
  virtual void threadSafe(uint16_t /*threadSafe*/) {}
  // The transport started and stands in the transport list until netUnloadAll.
  virtual void started(const GciTransport* /*transport*/) {}
  // netUnloadAll called its done entry; it is unloaded next.
  virtual void done(const GciTransport* /*transport*/, uint16_t /*status*/) {}
};

// Loads one COMDLL value as gciSubInit does (the library, its entries, version, initialise,
// capabilities, thread safety), appending a transport that starts to the transport list: 0 also
// for a value that cannot be loaded (skipped), else the load's failing status.
uint16_t netLoadTransport(const char* value, const char* programName, NetLoadObserver* observer = nullptr);
// Calls each transport's done entry in load order, tracing it, and unloads them all.
void netUnloadAll(NetLoadObserver* observer = nullptr);
// Calls one transport's done entry and traces it with its place in the load order.
void netCallDone(GciTransport* transport, uint16_t index, NetLoadObserver* observer = nullptr);

// Longest program name: the section name "<programName>.DLL" fills a 32-byte buffer.
constexpr int GCI_PROGRAM_NAME_MAX = 27;
constexpr int GCI_COMDLL_MAX = 127;  // the COMDLL value's buffer holds 127 characters
constexpr int GCI_DEBUG_MAX = 255;   // the DEBUG value's buffer holds 255 characters
