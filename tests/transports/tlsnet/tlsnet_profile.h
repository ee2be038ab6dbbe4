// SPDX-License-Identifier: MIT
// tlsnet as the transport tests meet it: its statuses by name, its profile for the entry-level
// cases, and the test CA its settings point at. The certificates and keys are made once per test
// program by examples/tlsnet-test-ca.sh (the openssl command) in a directory of the program's own.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "support/driver.h"
#include "../tcpnet/rawpeer.h"
#include "../../../transports/tlsnet/tlsnet.h"

// Whether the openssl command and a POSIX shell are here to make the test CA (not under Wine).
inline bool tlsnetCanMakeCertificates() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// The directory of the test CA (made at the first call; empty when it could not be made).
inline const std::string& tlsnetCertDir() {
  static const std::string dir = [] {
    if (!tlsnetCanMakeCertificates()) return std::string();
    std::string path = std::string(VADEVEV_BINARY_DIR) + "/tlsnet-ca-" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string command = "rm -rf '" + path + "' && sh '" VADEVEV_SOURCE_DIR "/examples/tlsnet-test-ca.sh' '" + path + "'";
    return std::system(command.c_str()) == 0 ? path : std::string();
  }();
  return dir;
}
inline std::string tlsnetCert(const std::string& file) { return tlsnetCertDir() + "/" + file; }

// Points the settings at the test CA for the next initialise: a listener with the server's
// certificate and a caller trusting the CA (and with the client's certificate when mutual).
inline void tlsnetUseTestSettings(bool mutual = false, const std::string& serverName = "server") {
  plSetEnv("TLSNET_INI", "");
  plSetEnv("TLSNET_TRUST", tlsnetCert("ca.pem").c_str());
  plSetEnv("TLSNET_CERTIFICATE", tlsnetCert((mutual ? "client" : serverName) + ".pem").c_str());
  plSetEnv("TLSNET_KEY", tlsnetCert((mutual ? "client" : serverName) + ".key").c_str());
  plSetEnv("TLSNET_REQUIRE_CLIENT_CERTIFICATE", mutual ? "1" : "0");
  plSetEnv("TLSNET_INSECURE_NO_VERIFICATION", nullptr);
  plSetEnv("TLSNET_MINIMUM_VERSION", nullptr);
  plSetEnv("TLSNET_HANDSHAKE_TIMEOUT", nullptr);
  plSetEnv("TLSNET_TRACE", nullptr);
}

// A status by its constant's name, for assertions that print names.
inline std::string tlsnetStatusName(uint32_t status) {
  switch (status) {
#define TLSNET_NAME_OF(x) \
  case x: return #x;
    TLSNET_NAME_OF(GCI_SESSION_GONE_A) TLSNET_NAME_OF(GCI_SESSION_GONE_B) TLSNET_NAME_OF(GCI_SESSION_GONE_C)
    TLSNET_NAME_OF(GCI_NET_SKIPPED_B) TLSNET_NAME_OF(TLSNET_BAD_ARGUMENT) TLSNET_NAME_OF(TLSNET_BAD_NAME)
    TLSNET_NAME_OF(TLSNET_UNKNOWN_HOST) TLSNET_NAME_OF(TLSNET_REFUSED) TLSNET_NAME_OF(TLSNET_TIMED_OUT)
    TLSNET_NAME_OF(TLSNET_UNREACHABLE) TLSNET_NAME_OF(TLSNET_CANCELLED) TLSNET_NAME_OF(TLSNET_TOO_LONG)
    TLSNET_NAME_OF(TLSNET_NAME_IN_USE) TLSNET_NAME_OF(TLSNET_ADDRESS_IN_USE) TLSNET_NAME_OF(TLSNET_BIND_FAILED)
    TLSNET_NAME_OF(TLSNET_NAME_UNKNOWN) TLSNET_NAME_OF(TLSNET_NAME_DELETED) TLSNET_NAME_OF(TLSNET_NOT_WAITING)
    TLSNET_NAME_OF(TLSNET_BAD_FRAME) TLSNET_NAME_OF(TLSNET_SHUT_DOWN) TLSNET_NAME_OF(TLSNET_NO_MEMORY)
    TLSNET_NAME_OF(TLSNET_SOCKET_ERROR) TLSNET_NAME_OF(TLSNET_LOOKUP_TIMED_OUT) TLSNET_NAME_OF(TLSNET_TOO_MANY_FILES)
    TLSNET_NAME_OF(TLSNET_ADDRESS_NOT_VALID) TLSNET_NAME_OF(TLSNET_HANDSHAKE_FAILED) TLSNET_NAME_OF(TLSNET_UNTRUSTED)
    TLSNET_NAME_OF(TLSNET_NAME_MISMATCH) TLSNET_NAME_OF(TLSNET_EXPIRED) TLSNET_NAME_OF(TLSNET_NO_CLIENT_CERT)
    TLSNET_NAME_OF(TLSNET_PLAINTEXT_PEER) TLSNET_NAME_OF(TLSNET_SETTINGS_UNREADABLE)
    TLSNET_NAME_OF(TLSNET_KEY_EXPOSED) TLSNET_NAME_OF(TLSNET_HANDSHAKE_TIMED_OUT) TLSNET_NAME_OF(TLSNET_NO_LISTENER)
#undef TLSNET_NAME_OF
    case 0: return "0";
    case Driver::kNeverWaited: return "(the command never waited)";
    default: return std::to_string(status);
  }
}

inline const TransportProfile kTlsnetProfile = {
    "tlsnet", TLSNET_REFUSED, TLSNET_TOO_LONG, TLSNET_CANCELLED, TLSNET_NOT_WAITING, TLSNET_NAME_IN_USE,
    TLSNET_ADDRESS_IN_USE, TLSNET_NAME_UNKNOWN, TLSNET_SHUT_DOWN,
    /*ownHangupWakes*/ GCI_SESSION_GONE_A, /*goneAfterwards*/ GCI_SESSION_GONE_A, /*hungUp*/ GCI_SESSION_GONE_A,
    /*callsWait*/ true,
    [](int) {
      RawPeer::startup();
      return "127.0.0.1:" + std::to_string(RawPeer::freePort());
    },
    tlsnetStatusName, TLSNET_BAD_ARGUMENT};

// The test settings are in place before the first initialise of the program.
inline const bool kTlsnetSettingsSet = (tlsnetUseTestSettings(), true);
