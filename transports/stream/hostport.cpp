// SPDX-License-Identifier: MIT
// Reading the host:port names of the socket transports (see hostport.h).
#include "hostport.h"

#include <cstring>

namespace stream {

// Checks the bytes first, then ends the host at the first ']' or ':' and takes the whole remainder
// as the port; host and port are stored only after every check has passed, but out->literal is
// already set on some failures.
bool readHostPort(const GciName& name, HostPort* out) {
  int length = name.length;
  if (length < 1 || length > GCI_NAME_MAX) return false;
  const char* text = name.text;
  for (int i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c >= 0x7f) return false;
  }
  int hostStart, hostEnd, portStart;
  out->literal = text[0] == '[';
  if (out->literal) {
    const char* close = static_cast<const char*>(std::memchr(text, ']', static_cast<size_t>(length)));
    if (close == nullptr) return false;
    hostStart = 1;
    hostEnd = static_cast<int>(close - text);
    // The length test comes before the read of text[hostEnd + 1]: "[::1]" has hostEnd 4 and length
    // 5, so it stops there.
    if (hostEnd == hostStart || hostEnd + 1 >= length || text[hostEnd + 1] != ':') return false;
    portStart = hostEnd + 2;
  } else {
    // An unbracketed "::1:80" gets an empty host here, then fails at the ':' among its port
    // digits.
    const char* colon = static_cast<const char*>(std::memchr(text, ':', static_cast<size_t>(length)));
    if (colon == nullptr) return false;
    hostStart = 0;
    hostEnd = static_cast<int>(colon - text);
    portStart = hostEnd + 1;
    for (int i = hostStart; i < hostEnd; ++i)
      if (text[i] == '[' || text[i] == ']') return false;
  }
  int digits = length - portStart;
  // Five digits cap the value at 99999, so the sum cannot overflow before the range check; "00080"
  // reads as 80.
  if (digits < 1 || digits > 5) return false;
  uint32_t port = 0;
  for (int i = portStart; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (port < 1 || port > 65535) return false;
  std::memcpy(out->host, text + hostStart, static_cast<size_t>(hostEnd - hostStart));
  out->host[hostEnd - hostStart] = '\0';
  out->port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace stream
