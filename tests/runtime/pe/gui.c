/* SPDX-License-Identifier: MIT */
/* A GUI program (built with -mwindows), for the windowed-program test. */
int main(void) { return 0; }
