/* SPDX-License-Identifier: MIT */
/* tcpnet: the TCP/IP transport. Plain C; the statuses are tcpnet's own, the entries are reached
 * by ordinal (gcitransport.h) and funcIsThreadSafe, which answers 1.
 *
 * Names. A GciName of 1 to 30 bytes (not terminated; nothing past its length is read), printable
 * ASCII without blanks:
 *   host:port      a host name (resolved by the system) or an IPv4 address, and a port 1..65535
 *   [v6]:port      an IPv6 address in brackets, a zone after "%" allowed
 *   :port          add name: every local address (IPv4 and IPv6); call: this computer (loopback)
 * The session type (stype) is accepted and not used.
 *
 * Entries.
 *   10 add name     binds and listens on the name's addresses (every address the host resolves
 *                   to, all or none; an address of a family the system lacks is passed over),
 *                   waiting for the name service as long as it takes.
 *                   TCPNET_NAME_IN_USE when this process has added the same text already,
 *                   TCPNET_ADDRESS_IN_USE when another socket holds the port.
 *    9 listen       accepts the next connection on the listener that add name made for the same
 *                   text (TCPNET_NAME_UNKNOWN when there is none) and returns this side's handle in
 *                   block->handle. Waits until a partner calls; several listens may wait at once
 *                   and take the connections in turn.
 *   11 delete name  closes the listener; listens waiting on it end with TCPNET_NAME_DELETED.
 *    4 call         looks the host name up and connects to each of its addresses in turn, within
 *                   the connect time-out in all (10 seconds; the environment variable
 *                   TCPNET_CONNECT_TIMEOUT, read by initialise, gives milliseconds, 1 to 600000);
 *                   a cancel reaches it during the lookup too. TCPNET_LOOKUP_TIMED_OUT when the
 *                   name service gave no answer (in time), TCPNET_UNKNOWN_HOST when it said the
 *                   name does not exist, TCPNET_REFUSED when nobody listens, TCPNET_TIMED_OUT
 *                   when no address answered in time,
 *                   TCPNET_ADDRESS_NOT_VALID for an address this computer cannot call (a
 *                   link-local one without its zone).
 *    5 send         one message of 0 to 65535 bytes: a 4-byte length in network byte order and the
 *                   body, written with one gather write where the system takes it all at once.
 *                   Returns once the system holds every byte, which is not proof of delivery: a
 *                   send to a partner that has just hung up can still succeed.
 *    6 receive      one whole message, its length stored through the received pointer. A message
 *                   longer than buflen is not taken: its length is stored, the status is
 *                   TCPNET_TOO_LONG, and the next receive with a buffer that long gets it.
 *    7 hangup       closes this side and sets block->handle to 0; the partner receives the
 *                   messages sent before and then 9010. A handle that names no session (one that
 *                   tcpnet ended already, or 0) is closed already: 0.
 *    8 cancel       wakes the command of that TransportBlock while it waits in tcpnet (a call,
 *                   listen, receive or send): it ends with TCPNET_CANCELLED. 0 when such a command
 *                   was found, TCPNET_NOT_WAITING when none is in tcpnet.
 *    2, 3           initialise starts the system's sockets (Winsock; 9337 when it cannot);
 *                   done ends every session, listener and waiting command (TCPNET_SHUT_DOWN).
 * A command that may wait sets the block's progress word to 1 before it first waits on the
 * network (a call or listen at once).
 *
 * Sessions end. The statuses the interface library reads as a lost session, from send and
 * receive; tcpnet has then closed its side and set block->handle to 0:
 *   9010 (GCI_SESSION_GONE_B)  the partner hung up: every message it sent before was received
 *   9024 (GCI_SESSION_GONE_C)  the connection broke: reset by the partner, or closed in the
 *                              middle of a message. Under Wine a reset that comes between
 *                              messages gives 9010: Wine's Winsock reports it as an orderly end
 *                              and keeps nothing that tells them apart (a reset inside a
 *                              message is 9024 there too)
 *   9008 (GCI_SESSION_GONE_A)  the session is gone: the partner stopped answering (keep-alive),
 *                              it was hung up here meanwhile, or tcpnet ended it (below)
 * tcpnet ends a session itself when its stream can no longer be trusted: a receive that had
 * taken part of a message's body when it was cancelled (TCPNET_CANCELLED), a send cancelled
 * after part of its message was written (TCPNET_CANCELLED), a partner that sent a length above
 * 65535 (TCPNET_BAD_FRAME). The next send or receive on it gets 9008. A receive cancelled before
 * it took any of a message's body keeps the session whole.
 *
 * Threads. Entries may run in several threads at once: sends and receives on different sessions
 * run in parallel, and a send and a receive on one session may run at the same time. Two sends
 * (or two receives) on one session take turns; each message stays whole.
 *
 * Waiting for a message. A receive that finds nothing waits in the system's read, which wakes
 * the thread when bytes come: on an idle computer that wake-up is most of a loopback round trip
 * (60-75 us against 10 us). TCPNET_SPIN_US, read by initialise, gives microseconds (0 to 10000;
 * 0, the default, is off) for which a receive first reads without waiting, in a loop, and waits
 * only when nothing came in that time. The price is CPU: a receive whose message comes later
 * keeps one CPU busy for the whole budget, so with many sessions waiting at once the budget is
 * paid once per waiting receive. Worth it for a few sessions whose partner answers within the
 * budget on a computer with CPUs to spare; a cancel still reaches a receive while it spins.
 *
 * Memory. Each session holds a fixed read-ahead buffer; a message's body goes straight into the
 * caller's buffer, and a length prefix is never used to allocate anything.
 *
 * Descriptors. Each session holds its socket and a wake (an eventfd; on Windows a loopback UDP
 * socket), both made with the session: a receive that waits long waits with the session's wake,
 * so idle sessions need no descriptor more. A call, listen or send that waits takes a wake kept
 * for reuse. A process at its descriptor limit gets TCPNET_TOO_MANY_FILES from the call, listen
 * or add name that needed one, and its open sessions carry on. */
#ifndef VADEVEV_TCPNET_H
#define VADEVEV_TCPNET_H

#include "gcitransport.h"

/* tcpnet's own statuses: one list, X(name, code), from which the constants are made. */
#define TCPNET_STATUS_CODES(X) \
  X(TCPNET_BAD_ARGUMENT, 9420)   /* a null pointer where one is needed */ \
  X(TCPNET_BAD_NAME, 9421)       /* a name not of the forms above, or a port outside 1..65535 */ \
  X(TCPNET_UNKNOWN_HOST, 9422)   /* the host name could not be resolved */ \
  X(TCPNET_REFUSED, 9423)        /* call: nobody listens on the name */ \
  X(TCPNET_TIMED_OUT, 9424)      /* call: no answer within the connect time-out */ \
  X(TCPNET_UNREACHABLE, 9425)    /* call: no route to the host or its network */ \
  X(TCPNET_CANCELLED, 9426)      /* the command was woken by the cancel entry */ \
  X(TCPNET_TOO_LONG, 9427)       /* receive: the message is longer than buflen; it is kept */ \
  X(TCPNET_NAME_IN_USE, 9428)    /* add name: this process has added the name already */ \
  X(TCPNET_ADDRESS_IN_USE, 9429) /* add name: another socket holds the address and port */ \
  X(TCPNET_BIND_FAILED, 9430)    /* add name: the address is not local, or binding it failed */ \
  X(TCPNET_NAME_UNKNOWN, 9431)   /* listen, delete name: no name of that text is added */ \
  X(TCPNET_NAME_DELETED, 9432)   /* listen: the name was deleted while the listen waited */ \
  X(TCPNET_NOT_WAITING, 9433)    /* cancel: no command of that block waits in tcpnet */ \
  X(TCPNET_BAD_FRAME, 9434)      /* receive: the partner sent a length above 65535 */ \
  X(TCPNET_SHUT_DOWN, 9435)      /* the done entry ended the command */ \
  X(TCPNET_NO_MEMORY, 9436)      /* no memory for a session, a listener or a waiting command */ \
  X(TCPNET_SOCKET_ERROR, 9437)   /* any other failure of the system's sockets */ \
  X(TCPNET_LOOKUP_TIMED_OUT, 9438)  /* call, add name: the name service gave no answer in time */ \
  X(TCPNET_TOO_MANY_FILES, 9439)    /* no descriptor left in the process or the system for a socket */ \
  X(TCPNET_ADDRESS_NOT_VALID, 9440) /* call: the address is not usable here (link-local without a zone) */

TCPNET_STATUS_CODES(GCI_STATUS_CONSTANT)

#endif
