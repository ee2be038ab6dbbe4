// SPDX-License-Identifier: MIT
// A named pipe held the way another program would hold it, for the localnet tests on Windows.
#pragma once

#include <cstdint>
#include <string>

// The first instance of \\.\pipe\NAME: a handle, or 0 when the system refused it.
intptr_t rawPipeHold(const std::string& name);
void rawPipeRelease(intptr_t pipe);
