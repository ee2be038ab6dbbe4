// The system's socket headers and the few pieces the two systems' files give the shared one
// (sockets.cpp): the native socket type, the address length type, and the meaning of a failed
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
// The variable's text, terminated; false when it is not set or does not fit in size bytes.
bool environmentText(const char* name, char* text, size_t size);

}  // namespace stream
