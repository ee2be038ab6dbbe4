// The library's entry routine: process attach sets the run-time up, thread detach frees the
// ending thread's context, process detach tears the run-time down. On Windows this is DllMain; on
// POSIX the ELF constructor and destructor, with the thread-local slot's clean-up at thread end.
#include "gci.h"
#include "platform/entry.h"
#include "runtime/context.h"

namespace {
void onProcessAttach() { ctxProcessAttach(); }
void onThreadDetach() { ctxThreadEnd(); }
void onProcessDetach() { ctxProcessDetach(); }
}  // namespace

VADEVEV_LIBRARY_ENTRY(onProcessAttach, onThreadDetach, onProcessDetach)

