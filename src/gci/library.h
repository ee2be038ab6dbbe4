// The library's process-wide state: initialised and shutting-down flags, the notify function,
// the node identifier, and the loading of transports from the configuration.
#pragma once

#include <atomic>
#include <cstdint>

#include "gci.h"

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
// Calls each transport's done entry in load order, tracing it, and unloads them all.
void netUnloadAll();
// Calls one transport's done entry and traces it with its place in the load order.
void netCallDone(GciTransport* transport, uint16_t index);

// Longest program name: the section name "<programName>.DLL" fills a 32-byte buffer.
constexpr int GCI_PROGRAM_NAME_MAX = 27;
constexpr int GCI_COMDLL_MAX = 127;  // the COMDLL value's buffer holds 127 characters
constexpr int GCI_DEBUG_MAX = 255;   // the DEBUG value's buffer holds 255 characters
