// SPDX-License-Identifier: MIT
// The socket services of the socket backends (tcpnet's TCP, and the TLS and local transports
// over the same calls), one implementation per system (sockets_posix.cpp, sockets_win32.cpp)
// and what the two share written once (sockets_common.cpp). The calls on sockets return at once,
// but for sockReceiveTimed; waits go through sockWait, which a Wake can end early. Failures come
// back as an IoError, translated once from the system's numbers. A socket is a stream Channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream.h"

namespace stream {

// Starts and stops the system's sockets (WSAStartup / WSACleanup; nothing on POSIX).
bool sockStartup();
void sockCleanup();

// What a name lookup can end with besides addresses.
// TimedOut: the name service did not answer (in time), so whether the name exists is not known.
enum class ResolveError : uint8_t { None, UnknownHost, TimedOut, NoMemory, TooManyFiles, NotStarted, Other };

// The addresses of host (terminated text; empty: every local address for a listener, this
// computer for a caller) and port, at most kMaxAddresses. literal: host must be a numeric
// address (the [v6] form). Blocks while the system resolves the name.
ResolveError sockResolve(const char* host, uint16_t port, bool forListener, bool literal, Address* addresses,
                         int* count);

// A name lookup that goes on by itself while the caller waits for it, so that a cancel or a
// time-out can end the wait: getaddrinfo_a on POSIX, a thread of its own on Windows. The same
// addresses as sockResolve.
struct Lookup;
// Starts the lookup; null when it could not start (*error says why).
Lookup* sockLookupStart(const char* host, uint16_t port, bool forListener, ResolveError* error);
// Waits at most timeoutMs for the answer: true once it is there.
bool sockLookupWait(Lookup* lookup, int32_t timeoutMs);
// Ends the lookup: its answer (once sockLookupWait said it is there), or Other when it was still
// going on; one still going on finishes by itself and is then let go of.
ResolveError sockLookupEnd(Lookup* lookup, Address* addresses, int* count);

// A lookup within the patience given (stream.h): Answered (*error then says how it went),
// Stopped or TimedOut.
enum class LookupEnd : uint8_t { Answered, Stopped, TimedOut };
LookupEnd sockLookup(const char* host, uint16_t port, bool forListener, const Patience& patience, Address* addresses,
                     int* count, ResolveError* error);

// A listening socket bound to the address (address reuse as the system allows it safely; an
// IPv6 socket takes IPv6 only, so the wildcards of both families can be bound side by side).
IoError sockListen(const Address& address, Channel* listener);
// The next connection waiting on the listener, set up as a session socket.
IoError sockAccept(Channel listener, Channel* session);
// Starts a connect (a session socket: no delay, keep-alive). None: connected at once;
// WouldBlock: in progress, wait with WaitFor::Connect and read sockConnectResult. On any other
// result no socket is left open.
IoError sockConnectStart(const Address& address, Channel* session);
IoError sockConnectResult(Channel session);
// Whether a connected socket's two ends are one address and port.
bool sockIsSelfConnected(Channel session);

// One gather write of first then second; *sent is the number of bytes the system took.
IoError sockSend(Channel session, const void* first, size_t firstLength, const void* second, size_t secondLength,
                 size_t* sent);
// Reads up to length bytes; None with *received 0 is the end of the stream.
IoError sockReceive(Channel session, void* buffer, size_t length, size_t* received);
// Whether this system's sockets can wait in the receive itself, for at most
// Backend::kTimedReceiveMs (a session socket blocks, with that receive time-out): POSIX yes;
// Winsock's select-based sockets stay non-blocking, and sockReceiveTimed is a plain read there.
bool sockHasTimedReceive();
IoError sockReceiveTimed(Channel session, void* buffer, size_t length, size_t* received);
void sockShutdownWrite(Channel session);
void sockClose(Channel socket);

// Waits until one of the sockets is ready for the purpose, the wake is signalled, or timeoutMs
// pass (negative: no limit). An error on a socket counts as ready: the next operation reports it.
WaitResult sockWait(const Channel* sockets, int count, WaitFor purpose, Wake wake, int32_t timeoutMs);

// An eventfd on POSIX, a loopback UDP socket connected to itself on Windows (select waits on
// sockets only).
IoError wakeCreate(Wake* wake);  // *wake kNoWake when the system refuses
void wakeSignal(Wake wake);  // makes the wake readable
void wakeDrain(Wake wake);   // readable no more
void wakeClose(Wake wake);

// A whole number from the process environment, or fallback when unset or outside min..max.
uint32_t sockEnvironmentNumber(const char* name, uint32_t fallback, uint32_t min, uint32_t max);

}  // namespace stream
