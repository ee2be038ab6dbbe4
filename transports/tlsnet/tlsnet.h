/* SPDX-License-Identifier: MIT */
/* tlsnet: the TLS transport. tcpnet's names, framing, sessions, cancel and threads (tcpnet.h),
 * with every session a TLS 1.3 or 1.2 connection over TCP: encrypted, its listener verified by
 * the caller, and the caller verified by the listener when the settings ask for it. Plain C; the
 * statuses are tlsnet's own, the entries are reached by ordinal (gcitransport.h) and
 * funcIsThreadSafe, which answers 1. A tcpnet status of the same meaning has the number of
 * tcpnet's plus 100 (TLSNET_REFUSED is 9523 where TCPNET_REFUSED is 9423).
 *
 * TLS. Linux: the system's OpenSSL. Windows: the system's Schannel, for calls only: listen and
 * add name answer TLSNET_NO_LISTENER, and CERTIFICATE names a PKCS#12 file without a password
 * holding the caller's certificate and its key (KEY is not used there). TLS 1.3, with 1.2 the lowest version taken; no renegotiation, no
 * compression; the TLS library's default ciphers. The handshake is made by the call or listen
 * command on its own thread, within the handshake time-out (10 seconds); a partner that fails
 * it never becomes a session, and the name stays added for the next listen.
 *
 * Verification. A call verifies the listener's certificate chain against the trust anchors of
 * the settings (else the system's) and the called host (the name's host, its IP address for an
 * address, "localhost" for ":port") against the certificate. INSECURE_NO_VERIFICATION=1 skips
 * both: every session so made is traced as unverified.
 *
 * Mutual certificates. With REQUIRE_CLIENT_CERTIFICATE=1 a listener takes only callers with a
 * certificate from its trust anchors. A listen given the session type TLSNET_STYPE_PEER_NAME
 * that returns 0 fills its name block with the caller's certificate subject common name, cut to
 * 30 bytes (length 0 when the caller gave no certificate), so a server knows who called; with
 * any other session type (they are not used otherwise) the name block is left as it was.
 * With TLS 1.3 a listener's refusal of a caller's certificate reaches the caller after its call
 * returned: its first receive finds the session gone.
 *
 * Settings. The [TLSNET] section of the file TLSNET_INI names, else of DVR.INI, found in the
 * DOVRANE directories, the current directory, /DOVRANE and the root; an environment variable of
 * the key's name after "TLSNET_" overrides the file. Read by initialise.
 *   CERTIFICATE=file                 this side's certificate chain (PEM; Windows: PKCS#12), a
 *                                    listener's must
 *   KEY=file                         its private key (PEM), no password; readable by its owner
 *                                    (and group) only
 *   TRUST=file                       the trust anchors (PEM); none: the system's
 *   REQUIRE_CLIENT_CERTIFICATE=0|1   listener: callers must show a certificate from TRUST
 *   MINIMUM_VERSION=1.2|1.3          the lowest TLS version taken (1.2)
 *   HANDSHAKE_TIMEOUT=milliseconds   1 to 600000 (10000)
 *   TRACE=file                       one line per session and per failed handshake, appended
 *   INSECURE_NO_VERIFICATION=0|1     call: take any listener (tests only)
 * The trace line of a session names its side, partner, TLS version, cipher and the partner's
 * certificate subject; never a key, password or message byte. */
#ifndef VADEVEV_TLSNET_H
#define VADEVEV_TLSNET_H

#include "gcitransport.h"

#define TLSNET_STYPE_PEER_NAME 0x5450 /* listen: return the caller's certificate name (above) */

#define TLSNET_BAD_ARGUMENT 9520    /* a null pointer where one is needed */
#define TLSNET_BAD_NAME 9521        /* a name not of tcpnet's forms */
#define TLSNET_UNKNOWN_HOST 9522    /* the host name could not be resolved */
#define TLSNET_REFUSED 9523         /* call: nobody listens on the name */
#define TLSNET_TIMED_OUT 9524       /* call: no answer within the connect time-out */
#define TLSNET_UNREACHABLE 9525     /* call: no route to the host or its network */
#define TLSNET_CANCELLED 9526       /* the command was woken by the cancel entry */
#define TLSNET_TOO_LONG 9527        /* receive: the message is longer than buflen; it is kept */
#define TLSNET_NAME_IN_USE 9528     /* add name: this process has added the name already */
#define TLSNET_ADDRESS_IN_USE 9529  /* add name: another socket holds the address and port */
#define TLSNET_BIND_FAILED 9530     /* add name: the address is not local, or binding it failed */
#define TLSNET_NAME_UNKNOWN 9531    /* listen, delete name: no name of that text is added */
#define TLSNET_NAME_DELETED 9532    /* listen: the name was deleted while the listen waited */
#define TLSNET_NOT_WAITING 9533     /* cancel: no command of that block waits in tlsnet */
#define TLSNET_BAD_FRAME 9534       /* receive: the partner sent a length above 65535 */
#define TLSNET_SHUT_DOWN 9535       /* the done entry ended the command */
#define TLSNET_NO_MEMORY 9536       /* no memory for a session, a listener or a waiting command */
#define TLSNET_SOCKET_ERROR 9537    /* any other failure of the system's sockets */
#define TLSNET_LOOKUP_TIMED_OUT 9538 /* call, add name: the name service gave no answer in time */
#define TLSNET_TOO_MANY_FILES 9539  /* no descriptor left in the process or the system for a socket */
#define TLSNET_ADDRESS_NOT_VALID 9540 /* call: the address is not usable here (link-local without a zone) */
/* tlsnet's own: */
#define TLSNET_HANDSHAKE_FAILED 9550  /* the TLS handshake failed (the partner ended it, or spoke
                                         TLS this side cannot take) */
#define TLSNET_UNTRUSTED 9551         /* the partner's certificate is not from the trust anchors */
#define TLSNET_NAME_MISMATCH 9552     /* call: the listener's certificate is not for the host */
#define TLSNET_EXPIRED 9553           /* the partner's certificate has expired or is not valid yet */
#define TLSNET_NO_CLIENT_CERT 9554    /* the listener requires a caller certificate; none came */
#define TLSNET_PLAINTEXT_PEER 9555    /* the partner does not speak TLS (a tcpnet partner) */
#define TLSNET_SETTINGS_UNREADABLE 9556 /* a settings file cannot be read or used (a key that does
                                           not match its certificate, no certificate to listen) */
#define TLSNET_KEY_EXPOSED 9557       /* the key file can be read by others, or is a link owned
                                         by another user: refused */
#define TLSNET_HANDSHAKE_TIMED_OUT 9558 /* the partner stalled in the handshake */
#define TLSNET_NO_LISTENER 9559       /* Windows: listen and add name are not available (the
                                         system's TLS listener cannot be tested here yet) */

#endif
