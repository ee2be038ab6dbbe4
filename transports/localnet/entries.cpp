// SPDX-License-Identifier: MIT
// localnet: the transport between programs on one computer (see localnet.h for the behaviour):
// the stream core over the system's local sockets (backend.h). Here: the entries, which are the
// same on every system.
//
// Map:
//   1. core       the backend and the core in the module's storage, the identity in a name
//   2. entries    ordinals 1..13, funcIsThreadSafe and localnetPeer
#include "localnet.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "backend.h"
#include "stream.h"

namespace localnet {
namespace {

// A call waits for the listener's system to take it: this long at most (a full queue).
constexpr uint32_t kConnectTimeoutMs = 10000;
constexpr uint16_t kStypeIdentity = 1;  // listen: the caller's identity into the name block

const stream::Statuses kStatuses = {
    // A connect the system refuses for want of rights comes back as "unreachable".
    LOCALNET_REFUSED,      LOCALNET_TIMED_OUT,   LOCALNET_NOT_PERMITTED, LOCALNET_CANCELLED,
    LOCALNET_TOO_LONG,     LOCALNET_NAME_IN_USE, LOCALNET_ADDRESS_IN_USE, LOCALNET_BIND_FAILED,
    LOCALNET_NAME_UNKNOWN, LOCALNET_NAME_DELETED, LOCALNET_NOT_WAITING, LOCALNET_BAD_FRAME,
    LOCALNET_SHUT_DOWN,    LOCALNET_NO_MEMORY,   LOCALNET_SYSTEM_ERROR,
    LOCALNET_SYSTEM_ERROR,  // no descriptor left: one of the system's failures here
    LOCALNET_BAD_NAME};     // an address not valid here: no local name comes to one

// In the module's own storage and never destroyed (as tcpnet's: threads leaving at exit, loads
// again and again).
stream::Core& core() {
  alignas(stream::Core) static unsigned char storage[sizeof(stream::Core)];
  static stream::Core* instance = new (storage) stream::Core(backend(), kStatuses);
  return *instance;
}

// "UID:GID:PID" in place of the name's text (at most 32 digits and colons: cut to 30, never
// past the block).
void writeIdentity(const LocalnetPeer& peer, GciName* name) {
  char text[40];
  int length = std::snprintf(text, sizeof text, "%u:%u:%u", peer.uid, peer.gid, peer.pid);
  if (length > GCI_NAME_MAX) length = GCI_NAME_MAX;
  std::memcpy(name->text, text, static_cast<size_t>(length));
  name->length = static_cast<int16_t>(length);
}

}  // namespace
}  // namespace localnet

// ---- 2. Entries ----------------------------------------------------------------------------------
// Nothing is thrown across the interface: the entries that may allocate run their work guarded.

using namespace localnet;
using stream::Core;

namespace {

// Runs an entry's work counted among the entries inside (done waits for them); an allocation
// that fails anywhere in it gives LOCALNET_NO_MEMORY.
template <typename Work>
uint16_t guarded(Work work) {
  Core::Inside inside(core());
  try {
    return work();
  } catch (...) {
    return LOCALNET_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

uint16_t GCI_CALL localnetVersion(uint16_t* version) {
  if (version == nullptr) return LOCALNET_BAD_ARGUMENT;
  *version = GCI_TRANSPORT_VERSION;
  return 0;
}

uint16_t GCI_CALL localnetInitialise(uint16_t /*two*/, TransportInfo* /*info: localnet needs no names*/) {
  try {
    if (uint16_t status = readSettings()) return status;
    return core().initialise(kConnectTimeoutMs);
  } catch (...) {
    return LOCALNET_NO_MEMORY;
  }
}

uint16_t GCI_CALL localnetDone(void) {
  try {
    return core().done();
  } catch (...) {
    return LOCALNET_NO_MEMORY;
  }
}

uint16_t GCI_CALL localnetCall(TransportBlock* block, uint16_t /*stype*/, GciName* name) {
  if (block == nullptr || name == nullptr) return LOCALNET_BAD_ARGUMENT;
  return guarded([&] { return core().call(block, *name); });
}

uint16_t GCI_CALL localnetSend(TransportBlock* block, void* buffer, uint16_t length) {
  if (block == nullptr || (buffer == nullptr && length > 0)) return LOCALNET_BAD_ARGUMENT;
  return guarded([&] { return core().send(block, static_cast<const unsigned char*>(buffer), length); });
}

uint16_t GCI_CALL localnetReceive(TransportBlock* block, void* buffer, uint16_t buflen, uint32_t* received) {
  if (block == nullptr || received == nullptr || (buffer == nullptr && buflen > 0)) return LOCALNET_BAD_ARGUMENT;
  return guarded([&] { return core().receive(block, static_cast<unsigned char*>(buffer), buflen, received); });
}

uint16_t GCI_CALL localnetHangup(TransportBlock* block) {
  if (block == nullptr) return LOCALNET_BAD_ARGUMENT;
  return guarded([&] { return core().hangup(block); });
}

uint16_t GCI_CALL localnetCancel(TransportBlock* block) {
  if (block == nullptr) return LOCALNET_BAD_ARGUMENT;
  return core().cancel(block);
}

uint16_t GCI_CALL localnetListen(TransportBlock* block, uint16_t stype, GciName* name) {
  if (block == nullptr || name == nullptr) return LOCALNET_BAD_ARGUMENT;
  return guarded([&] {
    Admission admission{name, {}, false};
    uint16_t status = core().listen(block, *name, &admission);
    if (status == 0 && stype == kStypeIdentity && admission.known) writeIdentity(admission.peer, name);
    return status;
  });
}

uint16_t GCI_CALL localnetAddName(TransportBlock* block, uint16_t /*stype*/, GciName* name) {
  if (block == nullptr || name == nullptr) return LOCALNET_BAD_ARGUMENT;
  return guarded([&] { return core().addName(*name); });
}

uint16_t GCI_CALL localnetDeleteName(TransportBlock* block, uint16_t /*stype*/, GciName* name) {
  if (block == nullptr || name == nullptr) return LOCALNET_BAD_ARGUMENT;
  return guarded([&] { return core().deleteName(*name); });
}

uint16_t GCI_CALL localnetCapabilities(uint8_t* area) {
  if (area == nullptr) return LOCALNET_BAD_ARGUMENT;
  static const uint8_t kArea[GCI_CAPABILITY_SIZE] = {'L', 'O', 'C', 'A', 'L', 'N', 'E', 'T', 0, 0};
  std::memcpy(area, kArea, sizeof kArea);
  return 0;
}

uint16_t GCI_CALL localnetReserved(void) { return 0; }

GCI_TRANSPORT_EXPORT uint16_t GCI_CALL funcIsThreadSafe(void) { return 1; }

GCI_TRANSPORT_EXPORT uint16_t GCI_CALL localnetPeer(uint32_t handle, LocalnetPeer* peer) {
  if (peer == nullptr) return LOCALNET_BAD_ARGUMENT;
  struct Found {
    LocalnetPeer* peer;
    bool known;
  } found{peer, false};
  bool open = core().withSession(
      handle, [](stream::Channel session, void* context) {
        auto* f = static_cast<Found*>(context);
        f->known = peerOf(session, f->peer);
      }, &found);
  if (!open) return LOCALNET_NOT_A_SESSION;
  return found.known ? 0 : LOCALNET_SYSTEM_ERROR;
}

}  // extern "C"

GCI_TRANSPORT_ORDINAL(1, localnetVersion)
GCI_TRANSPORT_ORDINAL(2, localnetInitialise)
GCI_TRANSPORT_ORDINAL(3, localnetDone)
GCI_TRANSPORT_ORDINAL(4, localnetCall)
GCI_TRANSPORT_ORDINAL(5, localnetSend)
GCI_TRANSPORT_ORDINAL(6, localnetReceive)
GCI_TRANSPORT_ORDINAL(7, localnetHangup)
GCI_TRANSPORT_ORDINAL(8, localnetCancel)
GCI_TRANSPORT_ORDINAL(9, localnetListen)
GCI_TRANSPORT_ORDINAL(10, localnetAddName)
GCI_TRANSPORT_ORDINAL(11, localnetDeleteName)
GCI_TRANSPORT_ORDINAL(12, localnetCapabilities)
GCI_TRANSPORT_ORDINAL(13, localnetReserved)
