// SPDX-License-Identifier: MIT
// tlsnet's settings (tlsnet.h): the [TLSNET] section of its file, environment variables over
// it, and the trace file. Read by initialise; the TLS code reads them afterwards only.
#pragma once

#include <cstdint>
#include <string>

namespace tlsnet {

struct Settings {
  std::string certificate, key, trust;  // file paths; empty: not set
  bool requireClientCertificate = false;
  bool insecureNoVerification = false;
  bool tls13Only = false;               // MINIMUM_VERSION=1.3
  uint32_t handshakeTimeoutMs = 10000;
  std::string trace;                    // file path; empty: no trace
  std::string source;                   // the file read, for messages; empty: none
  std::string problem;                  // a value that cannot be taken, with its key; empty: none
};

// Reads the settings: the file TLSNET_INI names, else DVR.INI where the library finds it, then
// the environment.
Settings readSettings();
// The same from the file given (empty: none), with the environment over it.
Settings readSettingsFrom(const std::string& file);

// Reads one section's keys from the file into settings (false: the file cannot be read).
bool readSection(const std::string& file, const char* section, Settings* settings);

// The key file's own check (POSIX): 0, TLSNET_KEY_EXPOSED (readable or writable by others, or a
// link that another user owns) or TLSNET_SETTINGS_UNREADABLE (not found).
uint16_t checkKeyFile(const std::string& path);

// Appends one line to the trace file of the settings, if there is one. Never given key or
// message bytes.
void traceLine(const Settings& settings, const std::string& line);

}  // namespace tlsnet
