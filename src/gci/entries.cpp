// Resolving a transport library's entries into the typed table.
#include "gci/entries.h"

namespace {

template <class Entry>
void resolve(PlLibrary library, uint32_t number, Entry* entry, uint32_t* missing) {
  PlProc proc = plLibraryEntryByOrdinal(library, number);
  if (proc == nullptr) *missing |= 1u << number;
  *entry = reinterpret_cast<Entry>(proc);
}

}  // namespace

uint32_t gciResolveEntries(PlLibrary library, GciEntries* entries) {
  uint32_t missing = 0;
  resolve(library, GCI_ENTRY_VERSION, &entries->version, &missing);
  resolve(library, GCI_ENTRY_INITIALISE, &entries->initialise, &missing);
  resolve(library, GCI_ENTRY_DONE, &entries->done, &missing);
  resolve(library, GCI_ENTRY_CALL, &entries->call, &missing);
  resolve(library, GCI_ENTRY_SEND, &entries->send, &missing);
  resolve(library, GCI_ENTRY_RECEIVE, &entries->receive, &missing);
  resolve(library, GCI_ENTRY_HANGUP, &entries->hangup, &missing);
  resolve(library, GCI_ENTRY_CANCEL, &entries->cancel, &missing);
  resolve(library, GCI_ENTRY_LISTEN, &entries->listen, &missing);
  resolve(library, GCI_ENTRY_ADD_NAME, &entries->addName, &missing);
  resolve(library, GCI_ENTRY_DELETE_NAME, &entries->deleteName, &missing);
  resolve(library, GCI_ENTRY_CAPABILITIES, &entries->capabilities, &missing);
  resolve(library, GCI_ENTRY_RESERVED, &entries->reserved, &missing);
  entries->isThreadSafe = reinterpret_cast<GciEntryIsThreadSafe>(plLibraryEntryByName(library, "funcIsThreadSafe"));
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
