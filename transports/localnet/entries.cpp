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
#include "resident.h"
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
    LOCALNET_BAD_NAME,      // an address not valid here: no local name comes to one
    LOCALNET_BAD_ARGUMENT};

// In the module's own storage and never destroyed (resident.h).
stream::Core& core() {
  static constinit stream::Resident<stream::Core> resident;
  return resident.get(backend(), kStatuses, "LOCALNET");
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

// A listen's part: the admit hook learns the caller's identity, which goes into the name block
// when the listen asks for it.
class IdentityListen final : public stream::ListenPart {
 public:
  explicit IdentityListen(uint16_t stype) : stype_(stype) {}
  void* admitContext(const GciName& name) override {
    admission_.name = &name;
    return &admission_;
  }
  void ended(TransportBlock* /*block*/, GciName& name, uint16_t status) override {
    if (status == 0 && stype_ == kStypeIdentity && admission_.known) writeIdentity(admission_.peer, &name);
  }

 private:
  uint16_t stype_;
  Admission admission_{nullptr, {}, false};
};

}  // namespace
}  // namespace localnet

// ---- 2. Entries ----------------------------------------------------------------------------------
// Each is the core's (which checks the arguments and throws nothing across the interface); the
// settings are read by the backend at initialise.

using namespace localnet;

extern "C" {

uint16_t GCI_CALL localnetVersion(uint16_t* version) { return core().version(version); }
GCI_TRANSPORT_ORDINAL(1, localnetVersion)
uint16_t GCI_CALL localnetInitialise(uint16_t /*two*/, TransportInfo* /*info: localnet needs no names*/) {
  return core().initialise(kConnectTimeoutMs);
}
GCI_TRANSPORT_ORDINAL(2, localnetInitialise)
uint16_t GCI_CALL localnetDone(void) { return core().done(); }
GCI_TRANSPORT_ORDINAL(3, localnetDone)
uint16_t GCI_CALL localnetCall(TransportBlock* block, uint16_t /*stype*/, GciName* name) {
  return core().call(block, name);
}
GCI_TRANSPORT_ORDINAL(4, localnetCall)
uint16_t GCI_CALL localnetSend(TransportBlock* block, void* buffer, uint16_t length) {
  return core().send(block, buffer, length);
}
GCI_TRANSPORT_ORDINAL(5, localnetSend)
uint16_t GCI_CALL localnetReceive(TransportBlock* block, void* buffer, uint16_t buflen, uint32_t* received) {
  return core().receive(block, buffer, buflen, received);
}
GCI_TRANSPORT_ORDINAL(6, localnetReceive)
uint16_t GCI_CALL localnetHangup(TransportBlock* block) { return core().hangup(block); }
GCI_TRANSPORT_ORDINAL(7, localnetHangup)
uint16_t GCI_CALL localnetCancel(TransportBlock* block) { return core().cancel(block); }
GCI_TRANSPORT_ORDINAL(8, localnetCancel)
uint16_t GCI_CALL localnetListen(TransportBlock* block, uint16_t stype, GciName* name) {
  IdentityListen part(stype);
  return core().listen(block, name, &part);
}
GCI_TRANSPORT_ORDINAL(9, localnetListen)
uint16_t GCI_CALL localnetAddName(TransportBlock* block, uint16_t /*stype*/, GciName* name) {
  return core().addName(block, name);
}
GCI_TRANSPORT_ORDINAL(10, localnetAddName)
uint16_t GCI_CALL localnetDeleteName(TransportBlock* block, uint16_t /*stype*/, GciName* name) {
  return core().deleteName(block, name);
}
GCI_TRANSPORT_ORDINAL(11, localnetDeleteName)
uint16_t GCI_CALL localnetCapabilities(uint8_t* area) { return core().capabilities(area); }
GCI_TRANSPORT_ORDINAL(12, localnetCapabilities)
uint16_t GCI_CALL localnetReserved(void) { return 0; }
GCI_TRANSPORT_ORDINAL(13, localnetReserved)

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
