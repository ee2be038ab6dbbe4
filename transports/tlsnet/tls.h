// SPDX-License-Identifier: MIT
// The TLS part of tlsnet, one per system (tls_openssl.cpp, tls_schannel.cpp): the stream core's
// Backend over the socket services, with a TLS connection on each session.
#pragma once

#include <string>

#include "sockets.h"
#include "stream.h"

namespace tlsnet {

// The module's backend, never destroyed (as the core).
stream::Backend& tlsBackend();

// Whether this system's tlsnet can listen (Windows: not yet; its listen and add name answer
// TLSNET_NO_LISTENER).
bool tlsCanListen();

// The partner certificate's subject common name of the session that the listen of the block has
// just set up (empty: none shown); the listen entry takes it and hands it to the program. Kept by
// block, not per thread: a module with thread-local storage cannot be unloaded safely.
void setListenedPeerName(TransportBlock* block, const std::string& name);
std::string takeListenedPeerName(TransportBlock* block);

// The status of tlsnet for a name of the wrong form or one that cannot be resolved; the
// backends share tcpnet's names.
uint16_t checkTlsName(const GciName& name);
uint16_t resolveTlsName(const GciName& name, bool forListener, stream::Address* addresses, int* count,
                        const stream::Patience* patience);
// The host a call verifies the certificate against: the name's host, "localhost" for ":port".
std::string verifiedHost(const GciName& name, bool* isAddress);

// What the two systems' backends share: the names, the socket services' wakes, and reads that
// never wait in the read (a timed read would hold a session's lock while it waits).
class TlsBackendBase : public stream::Backend {
 public:
  TlsBackendBase() : Backend(false) {}
  uint16_t checkName(const GciName& name) override { return checkTlsName(name); }
  // The settings (settings.h) and whether this system can listen (entries.cpp).
  uint16_t loadSettings(bool first) override;
  void dropSettings() override;
  uint16_t listenRefused() override;
  stream::IoError receiveTimed(stream::Channel session, void* buffer, size_t length, size_t* received) override {
    return receive(session, buffer, length, received);
  }
  stream::IoError wakeCreate(stream::Wake* wake) override { return stream::wakeCreate(wake); }
  void wakeSignal(stream::Wake wake) override { stream::wakeSignal(wake); }
  void wakeDrain(stream::Wake wake) override { stream::wakeDrain(wake); }
  void wakeClose(stream::Wake wake) override { stream::wakeClose(wake); }
};

// A refusal's status in words, for the trace.
const char* tlsStatusWords(uint16_t status);

}  // namespace tlsnet
