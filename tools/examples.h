// SPDX-License-Identifier: MIT
// Where the tools find the example files shipped with them (DVR.INI, ERROR.DVR): examples/ beside
// the program (the build tree puts a copy there), then PREFIX/share/vadevev/examples for a program
// installed as PREFIX/bin/tool. Both are found from the program's own path, so a tree works
// wherever it is installed and no build or source path is compiled in.
#ifndef VADEVEV_TOOLS_EXAMPLES_H
#define VADEVEV_TOOLS_EXAMPLES_H

#include <string>
#include <vector>

#include "platform/platform.h"

namespace toolexamples {

inline std::string programDirectory() {
  char self[1024];
  if (plExecutablePath(self, sizeof self) == 0) return std::string();
  std::string bin = self;
  size_t cut = bin.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : bin.substr(0, cut);
}

// The installed data directory alone: PREFIX/share/vadevev/examples.
inline std::string installedDirectory() {
  std::string s(1, plPathSeparator());
  return programDirectory() + s + ".." + s + "share" + s + "vadevev" + s + "examples";
}

inline std::vector<std::string> directories() {
  return {programDirectory() + plPathSeparator() + "examples", installedDirectory()};
}

// The installed file of that name (PREFIX/share/vadevev/examples), or "" when there is none.
inline std::string findInstalled(const char* name) {
  std::string path = installedDirectory() + plPathSeparator() + name;
  return plAccess(path.c_str(), PL_ACCESS_READABLE) ? path : std::string();
}

}  // namespace toolexamples

#endif
