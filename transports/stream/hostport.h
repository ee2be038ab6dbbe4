// SPDX-License-Identifier: MIT
// The host:port names of the socket transports (tcpnet, tlsnet): reading a GciName and
// resolving it through the socket services.
#pragma once

#include <cstdint>

#include "sockets.h"

namespace stream {

struct HostPort {
  char host[GCI_NAME_MAX + 1];  // terminated; empty for ":port"
  uint16_t port;
  bool literal;                 // the [v6] form: a numeric address only
};

// Reads host:port, [v6]:port or :port from the first name.length bytes, printable ASCII without
// blanks; nothing after them. False when the name is of none of these forms.
bool readHostPort(const GciName& name, HostPort* out);

}  // namespace stream
