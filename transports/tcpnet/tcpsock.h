// The socket services tcpnet uses, one implementation per system (tcpsock_posix.cpp,
// tcpsock_win32.cpp). The calls on sockets return at once, but for sockReceiveTimed; waits go
// through sockWait, which a Wake can end early. Failures come back as a SockError, translated
// once from the system's numbers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tcpnet {

using Sock = uintptr_t;
constexpr Sock kNoSock = ~static_cast<Sock>(0);

// Something a waiting thread can be woken through: an eventfd on POSIX, a loopback UDP socket
// connected to itself on Windows (select waits on sockets only).
using Wake = uintptr_t;
constexpr Wake kNoWake = ~static_cast<Wake>(0);

enum class SockError : uint8_t {
  None,
  WouldBlock,          // nothing can be done without waiting
  Refused,             // connect: nobody listens
  TimedOut,            // the partner stopped answering (connect, keep-alive)
  Reset,               // the partner reset or aborted the connection
  Unreachable,         // no route to the host or network
  AddressInUse,        // bind: the port is taken
  AddressNotAvailable, // bind: not a local address
  FamilyNotSupported,  // the system has no IPv6 (or IPv4)
  NoMemory,            // no buffers, no memory
  UnknownHost,         // resolve: the name is not known
  NotStarted,          // Winsock not started
  Other,
};

// One resolved address, in the system's own form.
struct SockAddress {
  alignas(8) unsigned char bytes[128];
  uint32_t length;
};
constexpr int kMaxAddresses = 8;

// Starts and stops the system's sockets (WSAStartup / WSACleanup; nothing on POSIX).
bool sockStartup();
void sockCleanup();

// The addresses of host (terminated text; empty: every local address for a listener, this
// computer for a caller) and port, at most kMaxAddresses. literal: host must be a numeric
// address (the [v6] form). Blocks while the system resolves the name.
SockError sockResolve(const char* host, uint16_t port, bool forListener, bool literal,
                      SockAddress* addresses, int* count);

// A listening socket bound to the address (address reuse as the system allows it safely; an
// IPv6 socket takes IPv6 only, so the wildcards of both families can be bound side by side).
SockError sockListen(const SockAddress& address, Sock* listener);
// The next connection waiting on the listener, set up as a session socket.
SockError sockAccept(Sock listener, Sock* session);
// Starts a connect (a session socket: no delay, keep-alive). None: connected at once;
// WouldBlock: in progress, wait with WaitFor::Connect and read sockConnectResult. On any other
// result no socket is left open.
SockError sockConnectStart(const SockAddress& address, Sock* session);
SockError sockConnectResult(Sock session);
// Whether a connected socket's two ends are one address and port.
bool sockIsSelfConnected(Sock session);

// One gather write of first then second; *sent is the number of bytes the system took.
SockError sockSend(Sock session, const void* first, size_t firstLength, const void* second,
                   size_t secondLength, size_t* sent);
// Reads up to length bytes; None with *received 0 is the end of the stream.
SockError sockReceive(Sock session, void* buffer, size_t length, size_t* received);
// The same, but waits in the system's receive itself for at most kTimedReceiveMs (WouldBlock
// when nothing came): woken by the data directly, it answers sooner than a wait in sockWait
// followed by a read. A Wake cannot end it, so a caller that must be cancellable looks again
// after each one. Only where kHaveTimedReceive holds (POSIX).
#ifdef _WIN32
constexpr bool kHaveTimedReceive = false;
#else
constexpr bool kHaveTimedReceive = true;
#endif
constexpr int32_t kTimedReceiveMs = 10;
SockError sockReceiveTimed(Sock session, void* buffer, size_t length, size_t* received);
void sockShutdownWrite(Sock session);
void sockClose(Sock socket);

enum class WaitFor : uint8_t { Read, Write, Connect };
enum class WaitResult : uint8_t { Ready, Woken, TimedOut, Failed };
// Waits until one of the sockets is ready for the purpose, the wake is signalled, or timeoutMs
// pass (negative: no limit). An error on a socket counts as ready: the next operation reports it.
WaitResult sockWait(const Sock* sockets, int count, WaitFor purpose, Wake wake, int32_t timeoutMs);

Wake wakeCreate();           // kNoWake when the system refuses
void wakeSignal(Wake wake);  // makes the wake readable
void wakeDrain(Wake wake);   // readable no more
void wakeClose(Wake wake);

// A whole number from the process environment, or fallback when unset or outside min..max.
uint32_t sockEnvironmentNumber(const char* name, uint32_t fallback, uint32_t min, uint32_t max);

}  // namespace tcpnet
