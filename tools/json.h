// SPDX-License-Identifier: MIT
// JSON text of the tools' --json output.
#pragma once

#include <cstdio>
#include <string>

// text as a JSON string: quotes and backslashes escaped, control characters and bytes outside
// printable ASCII as \u00XX, so the output is plain ASCII whatever the text holds.
inline std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}
