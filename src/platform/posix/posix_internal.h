// SPDX-License-Identifier: MIT
// Shared by the POSIX backend's files only.
#pragma once

#include "platform/platform.h"

// The Windows number of an errno value.
uint32_t plErrorFromErrno(int error);
// Sets the calling thread's last error from an errno value.
void plSetErrno(int error);
