// SPDX-License-Identifier: MIT
// Fatal error reporting: the message box channel and the facts that decide between a message box
// and the console (program name, service; the windowed-program test is in windowed.h), and the
// plain process exit.
#pragma once

#include <cstdint>

constexpr uint32_t RT_STYLE_CONFIG_ERROR = 0x11010;  // hand icon, system-modal, foreground
constexpr uint32_t RT_STYLE_FATAL = 0x11030;         // exclamation icon, system-modal, foreground
constexpr int RT_REPORT_TEXT_MAX = 499;              // report texts are cut to this
constexpr int RT_PROGRAM_NAME_MAX = 255;

// Text form when number is 0 (text and caption follow); coded form otherwise. The result of the
// message box (0 when it could not be shown).
int ReportMessage(int32_t kind, int32_t number, int32_t level, uintptr_t owner, uint32_t style,
                  const char* text = nullptr, const char* caption = nullptr);
// The program name from the command line, upper case, into a buffer of at least 256 characters.
void rtProgramName(char* buffer);
// The same rule applied to any command line (cut to 255 characters).
void rtProgramNameOf(const char* commandLine, char* buffer);
int rtIsService();          // 1 when "<PROGRAM> as a Service" exists as a mutex; cached
[[noreturn]] void rtExit(int code);

// For tests: forget the cached service answer.
void rtResetServiceState();
