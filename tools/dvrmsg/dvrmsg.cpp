// dvrmsg: prints the text of each error number given, from the error message file ERROR.DVR.
//
//   dvrmsg [--reason | --remedy | --all] [--file PATH] NUMBER...
//
// The file is found as the library finds it (the installation's directory, DOVRANE, the current
// directory, the fixed directories, PATH), unless --file names it. Exit status: 0 when every
// number was found, 1 when one was not (its generated text is printed), 2 for bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/locate.h"
#include "files/msgfile.h"
#include "gci/process.h"

namespace {

constexpr const char* kUsage =
    "usage: dvrmsg [--reason | --remedy | --all] [--file PATH] NUMBER...\n"
    "Prints the text of each error number from the error message file ERROR.DVR.\n"
    "  (default)    the message\n"
    "  --reason     the reason\n"
    "  --remedy     the remedy\n"
    "  --all        message, reason and remedy\n"
    "  --file PATH  read PATH instead of the ERROR.DVR that the library would find\n"
    "  --help       this text\n"
    "Exit status: 0 every number was found, 1 a number was not found, 2 bad usage.\n";

int usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "dvrmsg: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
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

}  // namespace

int main(int argc, char** argv) {
  vadevevProcessAttach();
  uint16_t selection = MSG_PART_MESSAGE;
  const char* file = nullptr;
  std::vector<int16_t> numbers;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(argument, "--reason") == 0) {
      selection = MSG_PART_REASON;
    } else if (std::strcmp(argument, "--remedy") == 0) {
      selection = MSG_PART_REMEDY;
    } else if (std::strcmp(argument, "--all") == 0) {
      selection = MSG_PART_MESSAGE | MSG_PART_REASON | MSG_PART_REMEDY;
    } else if (std::strcmp(argument, "--file") == 0) {
      if (++i == argc) return usage("--file needs a path");
      file = argv[i];
    } else if (argument[0] == '-') {
      std::fprintf(stderr, "dvrmsg: unknown option %s\n", argument);
      return usage(nullptr);
    } else {
      int16_t number;
      if (!parseNumber(argument, &number)) {
        std::fprintf(stderr, "dvrmsg: not an error number (0 to 65535): %s\n", argument);
        return usage(nullptr);
      }
      numbers.push_back(number);
    }
  }
  if (numbers.empty()) return usage("no error number given");

  // The same path buffer as msgLookup's: a path that the library could not take is not taken here.
  char located[MSG_PATH_SIZE];
  if (file == nullptr) file = cfgLocate("ERROR.DVR", located, sizeof located) == 0 ? located : "ERROR.DVR";

  int exitStatus = 0;
  static char text[8192];
  for (int16_t number : numbers) {
    uint16_t length = 0;
    uint16_t status = msgFileLookup(file, number, selection, text, sizeof text, &length);
    if (status != 0) exitStatus = 1;
    else if (length < sizeof text) msgStripMarkup(text, length);
    printText(text);
  }
  std::fflush(stdout);
  return exitStatus;
}
