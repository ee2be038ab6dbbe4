// SPDX-License-Identifier: MIT
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "usertimeout.h"

// Asks the kernel for the socket's TCP_USER_TIMEOUT; a failed getsockopt gives -2, distinct from
// the header's 0 and -1.
int userTimeoutMs(stream::Channel socket) {
  unsigned value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &length) != 0) return -2;
  return static_cast<int>(value);
}
