// SPDX-License-Identifier: MIT
// Resolving a transport library's entries into the typed table.
#include "gci/entries.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

// The table's fields stand in ordinal order, each the size of a PlProc, so the entries resolved
// by number fill it in one copy.
static_assert(std::is_trivially_copyable_v<GciEntries>);
static_assert(offsetof(GciEntries, version) == (GCI_ENTRY_VERSION - 1) * sizeof(PlProc));
static_assert(offsetof(GciEntries, call) == (GCI_ENTRY_CALL - 1) * sizeof(PlProc));
static_assert(offsetof(GciEntries, cancel) == (GCI_ENTRY_CANCEL - 1) * sizeof(PlProc));
static_assert(offsetof(GciEntries, deleteName) == (GCI_ENTRY_DELETE_NAME - 1) * sizeof(PlProc));
static_assert(offsetof(GciEntries, reserved) == (GCI_ENTRY_RESERVED - 1) * sizeof(PlProc));
static_assert(offsetof(GciEntries, isThreadSafe) == GCI_ENTRY_COUNT * sizeof(PlProc));

uint32_t gciResolveEntries(PlLibrary library, GciEntries* entries) {
  PlProc slots[GCI_ENTRY_COUNT + 1];
  uint32_t missing = 0;
  for (uint32_t n = 1; n <= GCI_ENTRY_COUNT; ++n) {
    slots[n - 1] = plLibraryEntryByOrdinal(library, n);
    if (slots[n - 1] == nullptr) missing |= 1u << n;
  }
  slots[GCI_ENTRY_COUNT] = plLibraryEntryByName(library, "funcIsThreadSafe");
  std::memcpy(static_cast<void*>(entries), slots, sizeof slots);
  return missing;
}

GciEntryOpen gciOpenEntry(const GciEntries& entries, uint32_t kind) {
  switch (kind) {
    case GCI_ENTRY_CALL: return entries.call;
    case GCI_ENTRY_LISTEN: return entries.listen;
    case GCI_ENTRY_ADD_NAME: return entries.addName;
    default: return entries.deleteName;
  }
}
