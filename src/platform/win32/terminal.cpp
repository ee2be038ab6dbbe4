// SPDX-License-Identifier: MIT
// Terminal test on Windows: a console, not a file or a pipe.
#include <io.h>

#include <cstdio>

#include "platform/platform.h"

bool plIsTerminal(FILE* stream) { return stream != nullptr && _isatty(_fileno(stream)) != 0; }
