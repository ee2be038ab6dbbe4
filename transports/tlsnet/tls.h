// The TLS part of tlsnet, one per system (tls_openssl.cpp, tls_schannel.cpp): the stream core's
// Backend over the socket services, with a TLS connection on each session.
#pragma once

#include <string>

#include "stream.h"

namespace tlsnet {

// The module's backend, never destroyed (as the core).
stream::Backend& tlsBackend();

// Whether this system's tlsnet can listen (Windows: not yet; its listen and add name answer
// TLSNET_NO_LISTENER).
bool tlsCanListen();

// The partner certificate's subject common name of the session this thread's listen has just
// set up (empty: none shown); the listen entry hands it to the program.
// Kept without the heap: a thread may outlive the module.
void setListenedPeerName(const std::string& name);
std::string listenedPeerName();
void clearListenedPeerName();

// The status of tlsnet for a name of the wrong form or one that cannot be resolved; the
// backends share tcpnet's names.
uint16_t checkTlsName(const GciName& name);
uint16_t resolveTlsName(const GciName& name, bool forListener, stream::Address* addresses, int* count);
// The host a call verifies the certificate against: the name's host, "localhost" for ":port".
std::string verifiedHost(const GciName& name, bool* isAddress);

}  // namespace tlsnet
