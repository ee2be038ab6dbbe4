// SPDX-License-Identifier: MIT
#include "names.h"

#include <cstring>

namespace gciping {

std::string addressProblem(const std::string& text) {
  if (text.empty()) return "an address has 1 to 30 bytes";
  if (text.size() <= GCI_NAME_MAX) return "";
  std::string problem = "\"" + text + "\" is " + std::to_string(text.size()) + " bytes; a name holds at most 30";
  // [v6%zone]:port: tcpnet takes the zone as an interface name or as its index, and the index is
  // the shorter form.
  size_t zone = text.find('%');
  size_t close = text.find(']', zone == std::string::npos ? 0 : zone);
  if (zone == std::string::npos || close == std::string::npos) return problem;
  std::string zoneText = text.substr(zone + 1, close - zone - 1);
  bool numbered = !zoneText.empty() && zoneText.find_first_not_of("0123456789") == std::string::npos;
  size_t withIndex = text.size() - zoneText.size() + 1;  // an index of one digit
  if (!numbered && withIndex <= GCI_NAME_MAX)
    return problem + ". Give the zone as the interface's index instead of its name: \"%" + zoneText +
           "\" as \"%2\" for the interface numbered 2";
  return problem + " even with the zone as the interface's index: call a shorter address of the partner "
                   "(one it has been given, such as fe80::2, or its global address)";
}

bool makeName(const std::string& text, GciName* name) {
  if (!addressProblem(text).empty()) return false;
  std::memset(name, 0, sizeof *name);
  name->length = static_cast<int16_t>(text.size());
  std::memcpy(name->text, text.data(), text.size());
  return true;
}

}  // namespace gciping
