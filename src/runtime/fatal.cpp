// SPDX-License-Identifier: MIT
// Fatal error reporting: the message box, the program name, the service test, and the process
// exit.
#include "runtime/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "text/chars.h"

namespace {

enum ServiceState : int { undetermined = 0, service = 1, application = 2 };
std::atomic<int> serviceState{undetermined};

}  // namespace

int ReportMessage(int32_t kind, int32_t number, int32_t level, uintptr_t owner, uint32_t style,
                  const char* text, const char* caption) {
  char buffer[RT_REPORT_TEXT_MAX + 1];
  if (number == 0) {
    // Texts over 499 characters are cut to fit the report buffer.
    std::snprintf(buffer, sizeof buffer, "%s", text != nullptr ? text : "");
  } else {
    std::snprintf(buffer, sizeof buffer, "ReportMessage called with (%d,%d,%ld,%x,%u)",
                  static_cast<int>(kind), static_cast<int>(number), static_cast<long>(level),
                  static_cast<unsigned>(owner), static_cast<unsigned>(style));
    caption = "Dovrane Fatal Error";
  }
  for (char* c = buffer; *c != '\0'; ++c)
    if (*c == '\t') *c = ' ';
  if (style == 0) style = RT_STYLE_FATAL;
  return plMessageBox(owner, buffer, caption != nullptr ? caption : "", style);
}

void rtProgramNameOf(const char* commandLine, char* buffer) {
  // A command line over 255 characters is cut first: the name buffer holds no more.
  char line[RT_PROGRAM_NAME_MAX + 1];
  std::snprintf(line, sizeof line, "%s", commandLine != nullptr ? commandLine : "");
  line[strIndexOrEnd(line, ' ')] = '\0';
  const char* name = line;
  for (const char* c = line; *c != '\0'; ++c)
    if (*c == '/' || *c == ':' || *c == '\\') name = c + 1;
  int length = strIndexOrEnd(name, '.');
  if (length == 0) length = static_cast<int>(std::strlen(name));  // a leading dot is kept
  strCopyUpper(buffer, name, length);
  buffer[length] = '\0';
}

void rtProgramName(char* buffer) { rtProgramNameOf(plCommandLine(), buffer); }

int rtIsService() {
  int state = serviceState.load();
  if (state == undetermined) {
    char program[RT_PROGRAM_NAME_MAX + 1];
    rtProgramName(program);
    char name[RT_PROGRAM_NAME_MAX + 32];
    std::snprintf(name, sizeof name, "%s %s", program, "as a Service");
    state = plNamedMutexExists(name) ? service : application;
    serviceState.store(state);
  }
  return state == service ? 1 : 0;
}

void rtResetServiceState() { serviceState.store(undetermined); }

void rtExit(int code) {
  std::fflush(stdout);
  plExit(code);
}
