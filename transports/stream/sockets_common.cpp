// SPDX-License-Identifier: MIT
// The socket services that POSIX and Windows share: name lookup, the self-connect check and
// numbers from the environment (see sockets.h).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sockets_system.h"

namespace stream {

// Turns host and port into getaddrinfo questions and the answers into Address arrays, either in
// one blocking call or in a loop that waits in slices, so that a stop or a time-out can end it.
// That loop relies on the system's own start, wait and end functions, which share the hints and
// the copying here. The rest compares the two ends of a connected socket and reads bounded numbers
// from the environment.
addrinfo lookupHints(uint16_t port, bool forListener, bool literal, char (&service)[8]) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (forListener ? AI_PASSIVE : 0) | (literal ? AI_NUMERICHOST : 0);
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  return hints;
}

ResolveError copyAddresses(const addrinfo* list, Address* addresses, int* count) {
  *count = 0;
  for (const addrinfo* item = list; item != nullptr && *count < kMaxAddresses; item = item->ai_next) {
    // An address too large for the buffer is skipped without using up a slot; if none is left, a
    // successful lookup still ends as UnknownHost.
    if (item->ai_addrlen > sizeof addresses[0].bytes) continue;
    std::memcpy(addresses[*count].bytes, item->ai_addr, item->ai_addrlen);
    addresses[*count].length = static_cast<uint32_t>(item->ai_addrlen);
    ++*count;
  }
  return *count > 0 ? ResolveError::None : ResolveError::UnknownHost;
}

ResolveError sockResolve(const char* host, uint16_t port, bool forListener, bool literal, Address* addresses,
                         int* count) {
  *count = 0;
  char service[8];
  addrinfo hints = lookupHints(port, forListener, literal, service);
  addrinfo* list = nullptr;
  // With a null host, AI_PASSIVE decides between the wildcard addresses and loopback.
  int result = getaddrinfo(host[0] != '\0' ? host : nullptr, service, &hints, &list);
  if (result != 0) return resolveFailure(result);
  ResolveError copied = copyAddresses(list, addresses, count);
  freeaddrinfo(list);
  return copied;
}

LookupEnd sockLookup(const char* host, uint16_t port, bool forListener, const Patience& patience, Address* addresses,
                     int* count, ResolveError* error) {
  *count = 0;
  Lookup* lookup = sockLookupStart(host, port, forListener, error);
  // Nothing was started, so there is nothing to end; the start has already set *error.
  if (lookup == nullptr) return LookupEnd::Answered;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience.timeoutMs);
  for (;;) {
    LookupEnd end = LookupEnd::Answered;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Asked before the clock, so a stop wins over a time-out that falls due together with it.
    if (patience.stopped(patience.context)) {
      end = LookupEnd::Stopped;
    } else if (left.count() <= 0) {
      end = LookupEnd::TimedOut;
    } else if (!sockLookupWait(lookup, std::min<int32_t>(kLookupSliceMs, static_cast<int32_t>(left.count())))) {
      continue;
    }
    *error = sockLookupEnd(lookup, addresses, count);
    return end;
  }
}

bool sockIsSelfConnected(Channel session) {
  sockaddr_storage local{}, peer{};
  SockLength localLength = sizeof local, peerLength = sizeof peer;
  if (getsockname(native(session), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(native(session), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return false;
  // Both structures start zeroed, so bytes the system leaves unwritten compare equal.
  return localLength == peerLength && std::memcmp(&local, &peer, static_cast<size_t>(localLength)) == 0;
}

uint32_t sockEnvironmentNumber(const char* name, uint32_t fallback, uint32_t min, uint32_t max) {
  char text[64];
  // strtoul would take "-1" and wrap it to a huge value instead of refusing it.
  if (!environmentText(name, text, sizeof text) || text[0] == '\0' || text[0] == '-') return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  // Overflow shows only in errno, hence the reset above; "12x" stops at the x and gives fallback.
  if (errno != 0 || *end != '\0' || value < min || value > max) return fallback;
  return static_cast<uint32_t>(value);
}

}  // namespace stream
