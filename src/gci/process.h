// SPDX-License-Identifier: MIT
// The library's process set-up: each area's attach in order, and the hand-down of the services a
// lower area needs from a higher one. Called by the entry routine, and by programs that link the
// core directly (the tools and the test programs).
#pragma once

void vadevevProcessAttach();
void vadevevThreadEnd();
// Every area's detach, in order; the other threads of the process are gone, or none of them uses
// the library any more.
void vadevevProcessDetach();
// The process is ending while other threads may still be inside the library (a POSIX library's
// destructor, a program's exit handler): frees the caller's context only. The context slot, the
// locks and the tables stay as they are for those threads, so none of them fails or prints
// anything before the process is gone.
void vadevevProcessExit();
