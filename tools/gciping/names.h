// SPDX-License-Identifier: MIT
// The addresses gciping is given: each becomes a GciName, whose text holds 1 to 30 bytes.
#pragma once

#include <string>

#include "gci.h"

namespace gciping {

// Why the text cannot be a name (its length, and for a link-local address with a zone what form
// fits), or empty when it can.
std::string addressProblem(const std::string& text);
// The name of the text; false when it cannot be one.
bool makeName(const std::string& text, GciName* name);

}  // namespace gciping
