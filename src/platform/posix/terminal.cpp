// SPDX-License-Identifier: MIT
// Terminal test on POSIX.
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

bool plIsTerminal(FILE* stream) { return stream != nullptr && isatty(fileno(stream)) == 1; }
