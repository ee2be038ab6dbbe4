// SPDX-License-Identifier: MIT
// dvrcheck's report of the tlsnet settings (tlsnet_settings.cpp).
#pragma once

#include <string>

// Prints the settings tlsnet would read with configFile as DVR.INI, and a line for each problem;
// the number of problems.
int checkTlsnetSettings(const std::string& configFile, const char* indent);
