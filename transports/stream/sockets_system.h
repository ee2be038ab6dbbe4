// SPDX-License-Identifier: MIT
// The system's socket headers and the few pieces the two systems' files give the shared one
// (sockets_common.cpp): the native socket type, the address length type, and the meaning of a failed
// name lookup and of an environment variable.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstring>
#include <new>

#include "sockets.h"

namespace stream {

#ifdef _WIN32
using NativeSocket = SOCKET;
using SockLength = int;
#else
using NativeSocket = int;
using SockLength = socklen_t;
#endif

inline NativeSocket native(Channel socket) { return static_cast<NativeSocket>(socket); }

// What a getaddrinfo result other than 0 means.
ResolveError resolveFailure(int result);
// The hints of a lookup for sockResolve's arguments; service gets the port's digits.
addrinfo lookupHints(uint16_t port, bool forListener, bool literal, char (&service)[8]);
// Copies the addresses of a lookup's answer (at most kMaxAddresses); UnknownHost when none fits.
ResolveError copyAddresses(const addrinfo* list, Address* addresses, int* count);

// The question of a lookup, kept with it while it goes on.
struct LookupQuestion {
  addrinfo hints{};
  char host[64];
  char service[8];
  const char* name() const { return host[0] != '\0' ? host : nullptr; }
};

// A new lookup record (a T with its LookupQuestion named question) for the question; null, with
// *error, when there is no memory or the host name is too long.
template <typename T>
T* newLookup(const char* host, uint16_t port, bool forListener, ResolveError* error) {
  if (std::strlen(host) >= sizeof(LookupQuestion::host)) {
    *error = ResolveError::UnknownHost;
    return nullptr;
  }
  T* lookup = new (std::nothrow) T;
  if (lookup == nullptr) {
    *error = ResolveError::NoMemory;
    return nullptr;
  }
  std::strcpy(lookup->question.host, host);
  lookup->question.hints = lookupHints(port, forListener, false, lookup->question.service);
  return lookup;
}
// The variable's text, terminated; false when it is not set or does not fit in size bytes.
bool environmentText(const char* name, char* text, size_t size);

}  // namespace stream
