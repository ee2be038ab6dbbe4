// SPDX-License-Identifier: MIT
// The library's entry routine: process attach sets the library up, thread detach frees the ending
// thread's context, process detach tears it down. On Windows this is DllMain; on POSIX the ELF
// constructor and destructor (at process exit only), with the thread-local slot's clean-up at
// thread end.
#include "gci/process.h"
#include "platform/entry.h"

VADEVEV_LIBRARY_ENTRY(vadevevProcessAttach, vadevevThreadEnd, vadevevProcessDetach, vadevevProcessExit)
