// SPDX-License-Identifier: MIT
// tlsnet: the TLS transport (see tlsnet.h for the behaviour): the stream core over TLS
// connections on TCP sockets. Here: its names, its statuses, its settings and the entries; the
// TLS connections are the system's TLS part (tls.h), the framing, lanes, waiting and sessions the
// core's (transports/stream).
//
// Map:
//   1. names      reading a GciName, resolving it
//   2. entries    ordinals 1..13 and funcIsThreadSafe
#include "tlsnet.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <new>

#include "hostport.h"
#include "resident.h"
#include "sockets.h"
#include "settings.h"
#include "stream.h"
#include "tls.h"

namespace tlsnet {
namespace {

using namespace stream;

constexpr uint32_t kDefaultConnectTimeoutMs = 10000;

// ---- 1. Names ----------------------------------------------------------------------------------

// Reads a name of tlsnet's forms (tcpnet's, tlsnet.h).
uint16_t readName(const GciName& name, HostPort* out) { return readHostPort(name, out) ? 0 : TLSNET_BAD_NAME; }

uint16_t resolveStatus(ResolveError error) {
  switch (error) {
    case ResolveError::None: return 0;
    case ResolveError::NoMemory: return TLSNET_NO_MEMORY;
    case ResolveError::TimedOut: return TLSNET_LOOKUP_TIMED_OUT;
    case ResolveError::TooManyFiles: return TLSNET_TOO_MANY_FILES;
    case ResolveError::NotStarted:
    case ResolveError::Other: return TLSNET_SOCKET_ERROR;
    default: return TLSNET_UNKNOWN_HOST;
  }
}

}  // namespace

uint16_t checkTlsName(const GciName& name) {
  HostPort parsed;
  return readName(name, &parsed);
}

uint16_t resolveTlsName(const GciName& name, bool forListener, Address* addresses, int* count,
                        const Patience* patience) {
  HostPort parsed;
  if (uint16_t status = readName(name, &parsed)) return status;
  // As tcpnet: a numeric address or ":port" needs no name service; a host name is looked up
  // within the call's patience when it has one.
  ResolveError error = sockResolve(parsed.host, parsed.port, forListener, true, addresses, count);
  if (error == ResolveError::None || parsed.literal || parsed.host[0] == '\0') return resolveStatus(error);
  if (patience == nullptr) return resolveStatus(sockResolve(parsed.host, parsed.port, forListener, false, addresses, count));
  switch (sockLookup(parsed.host, parsed.port, forListener, *patience, addresses, count, &error)) {
    case LookupEnd::Stopped: return Backend::kStopped;
    case LookupEnd::TimedOut: return TLSNET_LOOKUP_TIMED_OUT;
    default: return resolveStatus(error);
  }
}

std::string verifiedHost(const GciName& name, bool* isAddress) {
  HostPort parsed;
  if (readName(name, &parsed) != 0 || parsed.host[0] == '\0') {
    *isAddress = false;
    return "localhost";
  }
  // An IPv4 address is digits and dots; an IPv6 one comes in brackets (its zone is not checked).
  std::string host = parsed.host;
  if (parsed.literal) {
    *isAddress = true;
    size_t zone = host.find('%');
    return zone == std::string::npos ? host : host.substr(0, zone);
  }
  *isAddress = host.find_first_not_of("0123456789.") == std::string::npos;
  return host;
}

const char* tlsStatusWords(uint16_t status) {
  switch (status) {
    case TLSNET_PLAINTEXT_PEER: return "the partner does not speak TLS";
    case TLSNET_EXPIRED: return "certificate expired or not yet valid";
    case TLSNET_NAME_MISMATCH: return "certificate not for the called host";
    case TLSNET_UNTRUSTED: return "certificate untrusted";
    case TLSNET_NO_CLIENT_CERT: return "no client certificate";
    case TLSNET_HANDSHAKE_TIMED_OUT: return "the partner stalled";
    default: return "handshake failed";
  }
}

namespace {
struct PeerNames {
  std::mutex lock;
  std::unordered_map<TransportBlock*, std::string> byBlock;
};
// Never destroyed, as the core; emptied by every listen entry as it returns.
PeerNames& peerNames() {
  static constinit stream::Resident<PeerNames> resident;
  return resident.get();
}
}  // namespace

void setListenedPeerName(TransportBlock* block, const std::string& name) {
  PeerNames& names = peerNames();
  std::lock_guard<std::mutex> hold(names.lock);
  names.byBlock[block] = name.substr(0, GCI_NAME_MAX);
}

std::string takeListenedPeerName(TransportBlock* block) {
  PeerNames& names = peerNames();
  std::lock_guard<std::mutex> hold(names.lock);
  auto found = names.byBlock.find(block);
  if (found == names.byBlock.end()) return "";
  std::string name = std::move(found->second);
  names.byBlock.erase(found);
  if (names.byBlock.empty()) decltype(names.byBlock)().swap(names.byBlock);  // its buckets too
  return name;
}

// Read by initialise; the TLS part reads them until done.
Settings& settings() {
  static constinit stream::Resident<Settings> resident;
  return resident.get();
}

namespace {

const Statuses kStatuses = {TLSNET_REFUSED,     TLSNET_TIMED_OUT,    TLSNET_UNREACHABLE,  TLSNET_CANCELLED,
                            TLSNET_TOO_LONG,    TLSNET_NAME_IN_USE,  TLSNET_ADDRESS_IN_USE, TLSNET_BIND_FAILED,
                            TLSNET_NAME_UNKNOWN, TLSNET_NAME_DELETED, TLSNET_NOT_WAITING, TLSNET_BAD_FRAME,
                            TLSNET_SHUT_DOWN,   TLSNET_NO_MEMORY,    TLSNET_SOCKET_ERROR, TLSNET_TOO_MANY_FILES,
                            TLSNET_ADDRESS_NOT_VALID, TLSNET_BAD_ARGUMENT};

// The core in the module's own storage and never destroyed (resident.h), as the backend.
Core& core() {
  static constinit Resident<Core> resident;
  return resident.get(tlsBackend(), kStatuses, "TLSNET");
}

}  // namespace

// The settings are read by the first initialise and dropped by the done that ends the last: a
// program may load the transport more than once, and the later loads share the first's.
uint16_t TlsBackendBase::loadSettings(bool first) {
  if (first) settings() = readSettings();
  return 0;
}
void TlsBackendBase::dropSettings() {
  // Their memory too (the storage is never destroyed): made anew, since an assigned string may
  // keep its heap buffer.
  settings().~Settings();
  new (&settings()) Settings;
}
uint16_t TlsBackendBase::listenRefused() { return tlsCanListen() ? 0 : TLSNET_NO_LISTENER; }

namespace {

// A listen's part: the caller's certificate common name, which the backend kept by block, goes
// into the name block when the listen asks for it.
class PeerNameListen final : public ListenPart {
 public:
  explicit PeerNameListen(uint16_t stype) : stype_(stype) {}
  void* admitContext(const GciName& /*name*/) override { return nullptr; }
  void ended(TransportBlock* block, GciName& name, uint16_t status) override {
    const std::string peer = takeListenedPeerName(block);
    if (status == 0 && stype_ == TLSNET_STYPE_PEER_NAME) {
      // Cut to the name block.
      size_t length = peer.size() < GCI_NAME_MAX ? peer.size() : GCI_NAME_MAX;
      std::memset(name.text, 0, sizeof name.text);
      std::memcpy(name.text, peer.data(), length);
      name.length = static_cast<int16_t>(length);
    }
  }

 private:
  uint16_t stype_;
};

}  // namespace
}  // namespace tlsnet

// ---- 2. Entries ----------------------------------------------------------------------------------
// Each is the core's (which checks the arguments and throws nothing across the interface).

using namespace tlsnet;

extern "C" {

uint16_t GCI_CALL tlsnetVersion(uint16_t* version) { return core().version(version); }
GCI_TRANSPORT_ORDINAL(1, tlsnetVersion)
uint16_t GCI_CALL tlsnetInitialise(uint16_t /*two*/, TransportInfo* /*info: tlsnet needs no names*/) {
  return core().initialise(
      sockEnvironmentNumber("TLSNET_CONNECT_TIMEOUT" /* as tcpnet's */, kDefaultConnectTimeoutMs, 1, 600000));
}
GCI_TRANSPORT_ORDINAL(2, tlsnetInitialise)
uint16_t GCI_CALL tlsnetDone(void) { return core().done(); }
GCI_TRANSPORT_ORDINAL(3, tlsnetDone)
uint16_t GCI_CALL tlsnetCall(TransportBlock* block, uint16_t /*stype*/, GciName* name) { return core().call(block, name); }
GCI_TRANSPORT_ORDINAL(4, tlsnetCall)
uint16_t GCI_CALL tlsnetSend(TransportBlock* block, void* buffer, uint16_t length) {
  return core().send(block, buffer, length);
}
GCI_TRANSPORT_ORDINAL(5, tlsnetSend)
uint16_t GCI_CALL tlsnetReceive(TransportBlock* block, void* buffer, uint16_t buflen, uint32_t* received) {
  return core().receive(block, buffer, buflen, received);
}
GCI_TRANSPORT_ORDINAL(6, tlsnetReceive)
uint16_t GCI_CALL tlsnetHangup(TransportBlock* block) { return core().hangup(block); }
GCI_TRANSPORT_ORDINAL(7, tlsnetHangup)
uint16_t GCI_CALL tlsnetCancel(TransportBlock* block) { return core().cancel(block); }
GCI_TRANSPORT_ORDINAL(8, tlsnetCancel)
uint16_t GCI_CALL tlsnetListen(TransportBlock* block, uint16_t stype, GciName* name) {
  PeerNameListen part(stype);
  return core().listen(block, name, &part);
}
GCI_TRANSPORT_ORDINAL(9, tlsnetListen)
uint16_t GCI_CALL tlsnetAddName(TransportBlock* block, uint16_t /*stype*/, GciName* name) {
  return core().addName(block, name);
}
GCI_TRANSPORT_ORDINAL(10, tlsnetAddName)
uint16_t GCI_CALL tlsnetDeleteName(TransportBlock* block, uint16_t /*stype*/, GciName* name) {
  return core().deleteName(block, name);
}
GCI_TRANSPORT_ORDINAL(11, tlsnetDeleteName)
uint16_t GCI_CALL tlsnetCapabilities(uint8_t* area) { return core().capabilities(area); }
GCI_TRANSPORT_ORDINAL(12, tlsnetCapabilities)
uint16_t GCI_CALL tlsnetReserved(void) { return 0; }
GCI_TRANSPORT_ORDINAL(13, tlsnetReserved)

GCI_TRANSPORT_EXPORT uint16_t GCI_CALL funcIsThreadSafe(void) { return 1; }

}  // extern "C"
