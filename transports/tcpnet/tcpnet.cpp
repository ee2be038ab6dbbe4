// SPDX-License-Identifier: MIT
// tcpnet: the TCP/IP transport (see tcpnet.h for the behaviour): the stream core over TCP
// sockets. What is tcpnet's own is here: its names, its statuses, the connect checks and the
// entries; the framing, lanes, waiting and sessions are the core's (transports/stream).
//
// Map:
//   1. names      reading a GciName, resolving it
//   2. backend    the core's Backend over the socket services
//   3. entries    ordinals 1..13 and funcIsThreadSafe
#include "tcpnet.h"

#include <cstring>

#include "hostport.h"
#include "resident.h"
#include "sockets.h"
#include "stream.h"

namespace tcpnet {
namespace {

using namespace stream;

constexpr uint32_t kDefaultConnectTimeoutMs = 10000;
constexpr uint32_t kMaxSpinUs = 10000;  // TCPNET_SPIN_US above it is not taken

// ---- 1. Names ----------------------------------------------------------------------------------

// Reads a name of tcpnet's forms (tcpnet.h).
uint16_t readName(const GciName& name, HostPort* out) { return readHostPort(name, out) ? 0 : TCPNET_BAD_NAME; }

uint16_t resolveStatus(ResolveError error) {
  switch (error) {
    case ResolveError::None: return 0;
    case ResolveError::NoMemory: return TCPNET_NO_MEMORY;
    case ResolveError::TimedOut: return TCPNET_LOOKUP_TIMED_OUT;
    case ResolveError::TooManyFiles: return TCPNET_TOO_MANY_FILES;
    case ResolveError::NotStarted:
    case ResolveError::Other: return TCPNET_SOCKET_ERROR;
    default: return TCPNET_UNKNOWN_HOST;
  }
}

// ---- 2. Backend --------------------------------------------------------------------------------

class TcpBackend final : public Backend {
 public:
  TcpBackend() : Backend(sockHasTimedReceive()) {}

  bool startup() override { return sockStartup(); }
  void cleanup() override { sockCleanup(); }
  uint16_t checkName(const GciName& name) override {
    HostPort parsed;
    return readName(name, &parsed);
  }
  uint16_t resolve(const GciName& name, bool forListener, Address* addresses, int* count,
                   const Patience* patience) override {
    HostPort parsed;
    if (uint16_t status = readName(name, &parsed)) return status;
    // A numeric address or ":port" needs no name service: answered at once.
    ResolveError error = sockResolve(parsed.host, parsed.port, forListener, true, addresses, count);
    if (error == ResolveError::None || parsed.literal || parsed.host[0] == '\0') return resolveStatus(error);
    if (patience == nullptr) {
      return resolveStatus(sockResolve(parsed.host, parsed.port, forListener, false, addresses, count));
    }
    switch (sockLookup(parsed.host, parsed.port, forListener, *patience, addresses, count, &error)) {
      case LookupEnd::Stopped: return kStopped;
      case LookupEnd::TimedOut: return TCPNET_LOOKUP_TIMED_OUT;
      default: return resolveStatus(error);
    }
  }
  IoError listen(const Address& address, Channel* listener) override { return sockListen(address, listener); }
  IoError accept(Channel listener, Channel* session) override { return sockAccept(listener, session); }
  IoError connectStart(const Address& address, Channel* session) override {
    IoError error = sockConnectStart(address, session);
    return error == IoError::None ? selfCheck(*session) : error;
  }
  IoError connectResult(Channel session) override {
    IoError error = sockConnectResult(session);
    return error == IoError::None ? selfCheck(session) : error;
  }
  IoError send(Channel session, const void* first, size_t firstLength, const void* second, size_t secondLength,
               size_t* sent) override {
    return sockSend(session, first, firstLength, second, secondLength, sent);
  }
  IoError receive(Channel session, void* buffer, size_t length, size_t* received) override {
    return sockReceive(session, buffer, length, received);
  }
  IoError receiveTimed(Channel session, void* buffer, size_t length, size_t* received) override {
    return sockReceiveTimed(session, buffer, length, received);
  }
  void shutdownWrite(Channel session) override { sockShutdownWrite(session); }
  void close(Channel channel) override { sockClose(channel); }
  WaitResult wait(const Channel* channels, int count, WaitFor purpose, Wake wake, int32_t timeoutMs) override {
    return sockWait(channels, count, purpose, wake, timeoutMs);
  }
  IoError wakeCreate(Wake* wake) override { return stream::wakeCreate(wake); }
  void wakeSignal(Wake wake) override { stream::wakeSignal(wake); }
  void wakeDrain(Wake wake) override { stream::wakeDrain(wake); }
  void wakeClose(Wake wake) override { stream::wakeClose(wake); }

 private:
  // A connect to a free local port can meet itself (both ends on one port): nobody listens. The
  // core closes the socket on any result but None.
  static IoError selfCheck(Channel session) { return sockIsSelfConnected(session) ? IoError::Refused : IoError::None; }
};

const Statuses kStatuses = {TCPNET_REFUSED,     TCPNET_TIMED_OUT,    TCPNET_UNREACHABLE,  TCPNET_CANCELLED,
                            TCPNET_TOO_LONG,    TCPNET_NAME_IN_USE,  TCPNET_ADDRESS_IN_USE, TCPNET_BIND_FAILED,
                            TCPNET_NAME_UNKNOWN, TCPNET_NAME_DELETED, TCPNET_NOT_WAITING, TCPNET_BAD_FRAME,
                            TCPNET_SHUT_DOWN,   TCPNET_NO_MEMORY,    TCPNET_SOCKET_ERROR, TCPNET_TOO_MANY_FILES,
                            TCPNET_ADDRESS_NOT_VALID, TCPNET_BAD_ARGUMENT};

// The backend and the core in the module's own storage and never destroyed (resident.h).
Core& core() {
  static constinit Resident<TcpBackend> backend;
  static constinit Resident<Core> resident;
  return resident.get(backend.get(), kStatuses, "TCPNET");
}

}  // namespace
}  // namespace tcpnet

// ---- 3. Entries ----------------------------------------------------------------------------------
// Each is the core's (which checks the arguments and throws nothing across the interface).

using namespace tcpnet;

extern "C" {

uint16_t GCI_CALL tcpnetVersion(uint16_t* version) { return core().version(version); }
GCI_TRANSPORT_ORDINAL(1, tcpnetVersion)
uint16_t GCI_CALL tcpnetInitialise(uint16_t /*two*/, TransportInfo* /*info: tcpnet needs no names*/) {
  return core().initialise(sockEnvironmentNumber("TCPNET_CONNECT_TIMEOUT", kDefaultConnectTimeoutMs, 1, 600000),
                           sockEnvironmentNumber("TCPNET_SPIN_US", 0, 0, kMaxSpinUs));
}
GCI_TRANSPORT_ORDINAL(2, tcpnetInitialise)
uint16_t GCI_CALL tcpnetDone(void) { return core().done(); }
GCI_TRANSPORT_ORDINAL(3, tcpnetDone)
uint16_t GCI_CALL tcpnetCall(TransportBlock* block, uint16_t /*stype*/, GciName* name) { return core().call(block, name); }
GCI_TRANSPORT_ORDINAL(4, tcpnetCall)
uint16_t GCI_CALL tcpnetSend(TransportBlock* block, void* buffer, uint16_t length) {
  return core().send(block, buffer, length);
}
GCI_TRANSPORT_ORDINAL(5, tcpnetSend)
uint16_t GCI_CALL tcpnetReceive(TransportBlock* block, void* buffer, uint16_t buflen, uint32_t* received) {
  return core().receive(block, buffer, buflen, received);
}
GCI_TRANSPORT_ORDINAL(6, tcpnetReceive)
uint16_t GCI_CALL tcpnetHangup(TransportBlock* block) { return core().hangup(block); }
GCI_TRANSPORT_ORDINAL(7, tcpnetHangup)
uint16_t GCI_CALL tcpnetCancel(TransportBlock* block) { return core().cancel(block); }
GCI_TRANSPORT_ORDINAL(8, tcpnetCancel)
uint16_t GCI_CALL tcpnetListen(TransportBlock* block, uint16_t /*stype*/, GciName* name) {
  return core().listen(block, name);
}
GCI_TRANSPORT_ORDINAL(9, tcpnetListen)
uint16_t GCI_CALL tcpnetAddName(TransportBlock* block, uint16_t /*stype*/, GciName* name) {
  return core().addName(block, name);
}
GCI_TRANSPORT_ORDINAL(10, tcpnetAddName)
uint16_t GCI_CALL tcpnetDeleteName(TransportBlock* block, uint16_t /*stype*/, GciName* name) {
  return core().deleteName(block, name);
}
GCI_TRANSPORT_ORDINAL(11, tcpnetDeleteName)
uint16_t GCI_CALL tcpnetCapabilities(uint8_t* area) { return core().capabilities(area); }
GCI_TRANSPORT_ORDINAL(12, tcpnetCapabilities)
uint16_t GCI_CALL tcpnetReserved(void) { return 0; }
GCI_TRANSPORT_ORDINAL(13, tcpnetReserved)

GCI_TRANSPORT_EXPORT uint16_t GCI_CALL funcIsThreadSafe(void) { return 1; }

}  // extern "C"
