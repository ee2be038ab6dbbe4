// SPDX-License-Identifier: MIT
// Whether an executable is a 32-bit Windows GUI program, one of the facts that decide between a
// message box and the console for a fatal report.
#pragma once

int rtIsWindowedProgram();  // 1 when the process's executable is a 32-bit Windows GUI program
int rtIsWindowedFile(const char* path);  // the same test on any file
