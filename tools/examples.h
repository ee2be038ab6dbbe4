// Where the tools find the example files shipped with them (DVR.INI, ERROR.DVR): examples/ beside
// the program, then PREFIX/share/vadevev/examples for a program installed as PREFIX/bin/tool.
// Both are found from the program's own path, so a tree works wherever it is installed.
#ifndef VADEVEV_TOOLS_EXAMPLES_H
#define VADEVEV_TOOLS_EXAMPLES_H

#include <string>
#include <vector>

#include "platform/platform.h"

namespace toolexamples {

inline std::vector<std::string> directories() {
  char self[1024];
  if (plExecutablePath(self, sizeof self) == 0) return {};
  std::string bin = self;
  size_t cut = bin.find_last_of("/\\");
  bin = cut == std::string::npos ? std::string(".") : bin.substr(0, cut);
  std::string s(1, plPathSeparator());
  return {bin + s + "examples", bin + s + ".." + s + "share" + s + "vadevev" + s + "examples"};
}

// The first readable file of that name in those directories, or "" when there is none.
inline std::string find(const char* name) {
  for (const std::string& dir : directories()) {
    std::string path = dir + plPathSeparator() + name;
    if (plAccess(path.c_str(), PL_ACCESS_READABLE)) return path;
  }
  return std::string();
}

}  // namespace toolexamples

#endif
