// Fatal error reporting: the message box, the program name, the service and windowed-program
// tests, and the process exit.
#include "runtime/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "config/chars.h"
#include "platform/platform.h"
#include "runtime/context.h"

namespace {

enum ServiceState : int { undetermined = 0, service = 1, application = 2 };
std::atomic<int> serviceState{undetermined};

constexpr int kWindowedFailure = 1;  // the code the windowed-program test raises to its own frame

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

int rtIsWindowedFile(const char* path) {
  PlFile file = PL_NO_FILE;
  return errCatch(
      [&]() -> int {
        if (path == nullptr || *path == '\0') errRaise(kWindowedFailure);
        file = plFileOpen(path, PL_ACCESS_READ, PL_SHARE_READ, PL_OPEN_EXISTING);
        if (file == PL_NO_FILE) errRaise(kWindowedFailure);
        auto readExactly = [&](void* buffer, uint32_t count) {
          uint32_t done = 0;
          if (!plFileRead(file, buffer, count, &done) || done != count) errRaise(kWindowedFailure);
        };
        unsigned char dos[64];
        readExactly(dos, sizeof dos);
        if (dos[0] != 'M' || dos[1] != 'Z') errRaise(kWindowedFailure);
        uint32_t peOffset = dos[60] | dos[61] << 8 | dos[62] << 16 | static_cast<uint32_t>(dos[63]) << 24;
        plSetLastError(0);
        if (plFileSeek(file, static_cast<int32_t>(peOffset), PL_SEEK_BEGIN) == 0xFFFFFFFFu &&
            plLastError() != 0)
          errRaise(kWindowedFailure);
        unsigned char signature[4];
        readExactly(signature, sizeof signature);
        if (std::memcmp(signature, "PE\0\0", 4) != 0) errRaise(kWindowedFailure);
        unsigned char header[20];
        readExactly(header, sizeof header);
        if ((header[16] | header[17] << 8) != 224) errRaise(kWindowedFailure);
        unsigned char optional[224];
        readExactly(optional, sizeof optional);
        plFileClose(file);
        return (optional[68] | optional[69] << 8) == 2 ? 1 : 0;
      },
      [&](int) {
        if (file != PL_NO_FILE) plFileClose(file);
        return 0;
      });
}

int rtIsWindowedProgram() {
  char path[200];
  if (plExecutablePath(path, sizeof path) == 0) return 0;
  return rtIsWindowedFile(path);
}

void rtExit(int code) {
  std::fflush(stdout);
  plExit(code);
}
