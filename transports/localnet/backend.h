// SPDX-License-Identifier: MIT
// localnet's system side (localnet_posix.cpp: Unix domain sockets): the stream core's Backend,
// the callers admitted, and the identity of a session's partner. The entries are entries.cpp's.
#pragma once

#include <cstdint>

#include "localnet.h"
#include "stream.h"

namespace localnet {

stream::Backend& backend();

// Reads the lists of admitted users and groups from the environment (at initialise): 0, or
// LOCALNET_BAD_SETTING.
uint16_t readSettings();

// What a listen passes to the core for its admit hook: the listen's name (for the trace) and,
// once admitted, the caller's identity.
struct Admission {
  const GciName* name;
  LocalnetPeer peer;
  bool known;
};

// The partner's identity on a session channel: false when the system does not tell it.
bool peerOf(stream::Channel session, LocalnetPeer* peer);

}  // namespace localnet
