/* SPDX-License-Identifier: MIT */
/* A C program built against an installed VADEVEV that includes the transports' headers beside
 * the library's, as a server reading its transports' statuses does: the three together, no
 * status number of tcpnet's or the library's taken twice (a duplicate case fails the build), and
 * localnet's peer record and query as declared. Prints one line and exits 0. */
#include <stdio.h>

#include <gci.h>
#include <localnet.h>
#include <tcpnet.h>
#include <tlsnet.h>

/* Whose status a number is; every transport status a server would test stands here once. */
#define CASE(name, code) case name:
static const char* owner(unsigned status) {
  switch (status) {
    TCPNET_STATUS_CODES(CASE)
      return "tcpnet";
    case LOCALNET_BAD_ARGUMENT:
    case LOCALNET_NOT_PERMITTED:
    case LOCALNET_BAD_SETTING:
    case LOCALNET_NOT_A_SESSION:
      return "localnet";
    case TLSNET_BAD_ARGUMENT:
    case TLSNET_UNTRUSTED:
    case TLSNET_NO_CLIENT_CERT:
    case TLSNET_NO_LISTENER:
      return "tlsnet";
    GCI_STATUS_CODES(CASE)
      return "the library";
    default:
      return "none";
  }
}

int main(void) {
  LocalnetPeer peer = {0, 0, 0};
  LocalnetPeerEntry query = 0;  /* what a server resolves as "localnetPeer" in localnet's module */
  unsigned stype = TLSNET_STYPE_PEER_NAME;
  if (sizeof peer != 12 || query != 0 || stype == 0) return 1;
  printf("transports: %s %u, %s %u, %s %u, a peer record of %u bytes\n", owner(TCPNET_REFUSED),
         (unsigned)TCPNET_REFUSED, owner(LOCALNET_NOT_PERMITTED), (unsigned)LOCALNET_NOT_PERMITTED,
         owner(TLSNET_UNTRUSTED), (unsigned)TLSNET_UNTRUSTED, (unsigned)sizeof peer);
  return 0;
}
