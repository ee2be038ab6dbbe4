// SPDX-License-Identifier: MIT
// A transport library's entries, typed: entries 1 to 13 by ordinal and funcIsThreadSafe by name,
// resolved in one place (gciResolveEntries) for the loader, dvrcheck and the transports' tests.
#pragma once

#include <cstdint>

#include "gcitransport.h"
#include "platform/platform.h"

struct GciEntries {
  GciEntryVersion version;            // 1
  GciEntryInitialise initialise;      // 2
  GciEntryDone done;                  // 3
  GciEntryOpen call;                  // 4
  GciEntrySend send;                  // 5
  GciEntryReceive receive;            // 6
  GciEntryHangup hangup;              // 7
  GciEntryCancel cancel;              // 8
  GciEntryOpen listen;                // 9
  GciEntryOpen addName;               // 10
  GciEntryOpen deleteName;            // 11
  GciEntryCapabilities capabilities;  // 12
  GciEntryReserved reserved;          // 13
  GciEntryIsThreadSafe isThreadSafe;  // by name; null when the library lacks it
};
static_assert(sizeof(GciEntries) == (GCI_ENTRY_COUNT + 1) * sizeof(PlProc), "entries 1 to 13, then funcIsThreadSafe");

// Resolves every entry of a loaded library into *entries (a missing one is null): a mask with bit
// n set for each missing entry n of 1 to 13, 0 when all are there. funcIsThreadSafe is optional
// and never counts as missing.
uint32_t gciResolveEntries(PlLibrary library, GciEntries* entries);

// The open entry (call, listen, add name, delete name) of a command kind: 4, 9, 10 or 11.
GciEntryOpen gciOpenEntry(const GciEntries& entries, uint32_t kind);
