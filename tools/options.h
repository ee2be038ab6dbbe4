// SPDX-License-Identifier: MIT
// The tools' command lines, GNU style: long options given in full (no abbreviations, so that a
// new option never changes what an old command line means), a value as "--name=value" or as the
// next argument, "--" ending the options, operands anywhere before it. A lone "-" is an operand.
// --help (and -h) and --version are answered here, on standard output, for every tool.
#ifndef VADEVEV_TOOLS_OPTIONS_H
#define VADEVEV_TOOLS_OPTIONS_H

#include <cstdio>
#include <cstring>
#include <string>

#include "gci.h"

namespace tooloptions {

struct Option {
  const char* name;  // without the leading "--"
  bool takesValue;
};

struct Item {
  enum Kind { option, operand, error, answered, end } kind = end;  // answered: --help or --version
  int index = -1;               // option: its place in the table
  const char* value = nullptr;  // option: its value; operand: the text
  std::string problem;          // error: what was wrong, for the usage line
};

// The --version text: the tool, the library's version and the interface version it reports.
inline void printVersion(const char* tool) {
  uint16_t version = 0;
  gciGetVersion(&version);
  std::printf("%s (vadevev) %s\ninterface version %u\n", tool, VADEVEV_VERSION_TEXT, version);
}

class Parser {
 public:
  Parser(int argc, char** argv, const Option* options, size_t count, const char* tool, const char* usage)
      : argc_(argc), argv_(argv), options_(options), count_(count), tool_(tool), usage_(usage) {}

  Item next() {
    Item item;
    if (at_ >= argc_) return item;
    const char* argument = argv_[at_++];
    if (endOfOptions_ || argument[0] != '-' || argument[1] == '\0') {
      item.kind = Item::operand;
      item.value = argument;
      return item;
    }
    if (std::strcmp(argument, "--") == 0) {
      endOfOptions_ = true;
      return next();
    }
    std::string name;
    const char* inlineValue = nullptr;
    if (std::strcmp(argument, "-h") == 0) {
      name = "help";
    } else if (argument[1] == '-') {
      const char* equals = std::strchr(argument + 2, '=');
      name = equals != nullptr ? std::string(argument + 2, equals) : std::string(argument + 2);
      if (equals != nullptr) inlineValue = equals + 1;
    } else {
      item.kind = Item::error;
      item.problem = std::string("unknown option ") + argument;
      return item;
    }
    if (name == "help" || name == "version") {
      if (inlineValue != nullptr) {
        item.kind = Item::error;
        item.problem = "--" + name + " takes no value";
        return item;
      }
      if (name == "help") std::fputs(usage_, stdout);
      else printVersion(tool_);
      item.kind = Item::answered;
      return item;
    }
    for (size_t i = 0; i < count_; ++i) {
      if (name != options_[i].name) continue;
      item.kind = Item::option;
      item.index = static_cast<int>(i);
      if (!options_[i].takesValue) {
        if (inlineValue == nullptr) return item;
        item.kind = Item::error;
        item.problem = "--" + name + " takes no value";
      } else if (inlineValue != nullptr) {
        item.value = inlineValue;
      } else if (at_ < argc_) {
        item.value = argv_[at_++];
      } else {
        item.kind = Item::error;
        item.problem = "--" + name + " needs a value";
      }
      return item;
    }
    item.kind = Item::error;
    item.problem = "unknown option --" + name;
    return item;
  }

 private:
  int argc_;
  char** argv_;
  const Option* options_;
  size_t count_;
  const char* tool_;
  const char* usage_;
  int at_ = 1;
  bool endOfOptions_ = false;
};

}  // namespace tooloptions

#endif
