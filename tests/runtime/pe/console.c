/* SPDX-License-Identifier: MIT */
/* A console program, for the windowed-program test. */
int main(void) { return 0; }
