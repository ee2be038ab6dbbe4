// SPDX-License-Identifier: MIT
// Another local user, for the tests where one is the attacker: a child process whose real user
// (and, for a setuid program, only that) is changed. Only where the tests run as root on POSIX;
// the tests skip elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/child.h"

constexpr uint32_t TEST_NOBODY = 65534;  // the user the child becomes
constexpr uint32_t TEST_DAEMON = 1;      // a third user, neither root nor the child's

// POSIX, running as root: users can be changed.
bool testCanChangeUser();
// Runs a child routine (child.h) with the real user realUser and the effective user
// effectiveUser: realUser 65534 with effectiveUser 0 is a setuid-root program that user 65534
// started. environment adds "NAME=value" entries for the child.
ChildResult runChildAs(const char* name, uint32_t realUser, uint32_t effectiveUser,
                       const std::vector<std::string>& environment, const std::vector<std::string>& arguments = {});
// Gives the file (not what a symbolic link leads to) to the user; false on failure.
bool testGiveFile(const std::string& path, uint32_t user);
