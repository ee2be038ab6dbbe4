// SPDX-License-Identifier: MIT
// dvrmsg: prints the text of each error number given, from the error message file ERROR.DVR.
//
//   dvrmsg [--reason | --remedy | --all] [--file PATH] NUMBER...
//
// The file is found as the library finds it (the installation's directory, DOVRANE, the current
// directory, the fixed directories, PATH), else the ERROR.DVR installed with the tools, unless
// --file names it. Exit status: 0 when every number was found, 1 when one was not (its generated
// text is printed), 2 for bad usage, 3 when there is no ERROR.DVR (the places tried are named).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../examples.h"
#include "../options.h"
#include "files/locate.h"
#include "files/msgfile.h"
#include "gci/process.h"
#include "platform/platform.h"

namespace {

constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoFile = 3;
constexpr uint16_t kStatusNoFile = 134;  // the lookup found no readable ERROR.DVR

constexpr const char* kUsage =
    "usage: dvrmsg [--reason | --remedy | --all] [--file PATH] NUMBER...\n"
    "Prints the text of each error number from the error message file ERROR.DVR.\n"
    "  (default)    the message\n"
    "  --reason     the reason\n"
    "  --remedy     the remedy\n"
    "  --all        message, reason and remedy\n"
    "  --file PATH  read PATH instead of the ERROR.DVR that the library would find\n"
    "  --help       this text\n"
    "  --version    the library's version and its interface version\n"
    "Options are given in full; --file=PATH works too, and -- ends the options.\n"
    "ERROR.DVR is looked for as the library looks for it, then among the examples installed with\n"
    "the tools.\n"
    "Environment:\n"
    "  DOVRANE      the directories where ERROR.DVR is looked for (then nowhere else)\n"
    "  PATH         looked in last, when DOVRANE is not set\n"
    "Exit status: 0 every number was found, 1 a number was not found, 2 bad usage, 3 no\n"
    "ERROR.DVR was found.\n";

int usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "dvrmsg: %s\n", problem);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// An error number: decimal, 0 to 65535.
bool parseNumber(const char* text, int16_t* number) {
  if (*text == '\0') return false;
  long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    if (value > 65535) return false;
  }
  *number = static_cast<int16_t>(static_cast<uint16_t>(value));
  return true;
}

// The text with its line ends as this system writes them.
void printText(const char* text) {
  for (const char* c = text; *c != '\0'; ++c)
    if (*c != '\r') std::putchar(*c);
  std::putchar('\n');
}

// The places the search went through, for the message when nothing was found.
std::string placesTried() {
  std::string places;
  if (cfgInstallMutex() != 0) {
    places = "the installation's configured directory";
  } else if (const char* list = plGetEnv("DOVRANE")) {
    places = std::string("the DOVRANE directories (") + list + ")";
  } else {
    std::string root = plRootDirectory();
    places = "the current directory, " + root + "DOVRANE" + plPathSeparator() + ", " + root + ", the PATH directories";
  }
  places += ", " + toolexamples::installedDirectory();
  return places;
}

}  // namespace

int main(int argc, char** argv) {
  vadevevProcessAttach();
  enum { kReason, kRemedy, kAll, kFile };
  static const tooloptions::Option kOptions[] = {{"reason", false}, {"remedy", false}, {"all", false}, {"file", true}};
  uint16_t selection = MSG_PART_MESSAGE;
  const char* file = nullptr;
  std::vector<int16_t> numbers;
  tooloptions::Parser parser(argc, argv, kOptions, sizeof kOptions / sizeof kOptions[0], "dvrmsg", kUsage);
  for (tooloptions::Item item = parser.next(); item.kind != tooloptions::Item::end; item = parser.next()) {
    if (item.kind == tooloptions::Item::error) return usage(item.problem.c_str());
    if (item.kind == tooloptions::Item::answered) return 0;
    if (item.kind == tooloptions::Item::operand) {
      int16_t number;
      if (!parseNumber(item.value, &number)) {
        std::fprintf(stderr, "dvrmsg: not an error number (0 to 65535): %s\n", item.value);
        return usage(nullptr);
      }
      numbers.push_back(number);
      continue;
    }
    switch (item.index) {
      case kReason: selection = MSG_PART_REASON; break;
      case kRemedy: selection = MSG_PART_REMEDY; break;
      case kAll: selection = MSG_PART_MESSAGE | MSG_PART_REASON | MSG_PART_REMEDY; break;
      case kFile:
        if (*item.value == '\0') return usage("--file needs a path");
        file = item.value;
        break;
    }
  }
  if (numbers.empty()) return usage("no error number given");

  // The same path buffer as msgLookup's: a path that the library could not take is not taken here.
  char located[MSG_PATH_SIZE];
  std::string installed;
  std::string tried;
  if (file != nullptr) {
    tried = file;
  } else if (cfgLocate("ERROR.DVR", located, sizeof located) == 0) {
    file = located;
  } else if (!(installed = toolexamples::findInstalled("ERROR.DVR")).empty()) {
    // An installation's own file only: the build tree's copy beside the program is not taken, so
    // that a run there shows what the library itself finds.
    file = installed.c_str();
  } else {
    file = "ERROR.DVR";
    tried = placesTried();
  }

  int exitStatus = 0;
  bool noFile = false;
  static char text[8192];
  for (int16_t number : numbers) {
    uint16_t length = 0;
    uint16_t status = msgFileLookup(file, number, selection, text, sizeof text, &length);
    if (status == kStatusNoFile) noFile = true;
    if (status != 0 && exitStatus == 0) exitStatus = kExitNotFound;
    else if (status == 0 && length < sizeof text) msgStripMarkup(text, length);
    printText(text);
  }
  std::fflush(stdout);
  if (noFile) {
    std::fprintf(stderr, "dvrmsg: no readable ERROR.DVR; looked in: %s\n", tried.c_str());
    return kExitNoFile;
  }
  return exitStatus;
}
