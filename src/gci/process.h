// The library's process set-up: each area's attach in order, and the hand-down of the services a
// lower area needs from a higher one. Called by the entry routine, and by programs that link the
// core directly (the tools and the test programs).
#pragma once

void vadevevProcessAttach();
void vadevevThreadEnd();
void vadevevProcessDetach();
