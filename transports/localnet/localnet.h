/* SPDX-License-Identifier: MIT */
/* localnet: the transport between programs on one computer. Plain C; the statuses are localnet's
 * own, the entries are reached by ordinal (gcitransport.h), funcIsThreadSafe (which answers 1)
 * and localnetPeer by name. Messages, sessions, cancel and done behave as tcpnet's (tcpnet.h):
 * the same framing (a 4-byte length in network byte order, then 0 to 65535 bytes), the same
 * session-gone statuses, the same turns of sends and receives; only the statuses' numbers are
 * localnet's. On Linux a session is a Unix domain stream socket; on Windows a named pipe in byte
 * mode (below).
 *
 * Names. A GciName of 1 to 30 bytes (not terminated; nothing past its length is read), printable
 * ASCII without blanks:
 *   /dir/file   an absolute path: the socket file
 *   @name       an abstract name: no file; any program on the computer may call it, so the
 *               caller's identity check below is what guards it
 *   file        a relative name: a file of that name in localnet's directory, which is
 *               $XDG_RUNTIME_DIR/vadevev when XDG_RUNTIME_DIR is set, else /tmp/vadevev-UID
 *               (UID: the program's user number). A relative name is one file name: no "/",
 *               not "." or "..". Add name makes the directory (mode 0750) when it is missing.
 * The session type (stype) is not used, but by listen (below).
 *
 * Add name. The directory of the socket file must exist, belong to this user or to root, and not
 * be writable by others (LOCALNET_UNSAFE_DIRECTORY otherwise): nobody else can then replace the
 * file. The socket file is made with mode 0660 (this user and group). A socket file that no
 * program listens on any more (its program ended without deleting the name) is removed and made
 * again; a file that is not a socket, or a socket some program listens on, is left alone and
 * gives LOCALNET_ADDRESS_IN_USE. Delete name closes the listener and removes its socket file, as
 * done does for every name still added.
 *
 * Call. LOCALNET_REFUSED when nobody listens on the name (no such file either), LOCALNET_NOT_
 * PERMITTED when the socket file does not admit this user.
 *
 * The caller's identity. A listen learns the user, group and process of each caller from the
 * system (SO_PEERCRED) and admits only:
 *   - when neither variable below is set: callers of this program's own user, and root;
 *   - else callers whose user is in LOCALNET_ALLOW_USERS or whose group (the process's group or
 *     one of its user's groups) is in LOCALNET_ALLOW_GROUPS: lists of names or numbers separated
 *     by commas, read by initialise (LOCALNET_BAD_SETTING when a name is not known).
 * A refused caller never becomes a session: its connection is closed (the caller sees its session
 * gone) and the listen goes on waiting. When LOCALNET_TRACE names a file, a line is appended to it
 * for each refused caller: "localnet: refused uid U gid G pid P on NAME".
 *
 * Windows. A name NAME or @NAME is the pipe \\.\pipe\NAME (paths and names holding "\" or "/"
 * are LOCALNET_BAD_NAME); there are no files, so nothing is stale and no directory is checked.
 * Add name gives LOCALNET_ADDRESS_IN_USE when another program holds the pipe. The pipe's security
 * descriptor admits this user and the administrators; with the variables set, this user and the
 * users and groups listed (account names or SIDs such as S-1-5-32-545). The caller is known by
 * GetNamedPipeClientProcessId and its process token: the lists compare the token's user and
 * groups; in LocalnetPeer, uid and gid are the last parts (RIDs) of the token's user and primary
 * group SIDs. A call to a pipe that no instance answers within 200 ms is LOCALNET_REFUSED (a
 * deleted name's sessions keep the pipe until they end); a call the descriptor refuses is
 * LOCALNET_NOT_PERMITTED. The refused-caller trace line ends with the caller's SID.
 *
 * How a server reads the identity of a session's partner:
 *   - localnetPeer(handle, &peer): the uid, gid and pid of the partner of the session with that
 *     transport handle (block->handle after listen or call): 0, or LOCALNET_NOT_A_SESSION.
 *   - a listen given stype 1 replaces the text of its name block, once it has accepted a caller,
 *     with "UID:GID:PID" of the caller (decimal). Through the interface library this is how a
 *     server learns it: gciListen with stype 1, then read the name it passed. */
#ifndef VADEVEV_LOCALNET_H
#define VADEVEV_LOCALNET_H

#include "gcitransport.h"

#define LOCALNET_BAD_ARGUMENT 9480      /* a null pointer where one is needed */
#define LOCALNET_BAD_NAME 9481          /* a name not of the forms above, or too long for a path */
#define LOCALNET_REFUSED 9482           /* call: nobody listens on the name */
#define LOCALNET_TIMED_OUT 9483         /* call: the listener did not take the call in time */
#define LOCALNET_NOT_PERMITTED 9484     /* call: the socket file does not admit this user */
#define LOCALNET_CANCELLED 9485         /* the command was woken by the cancel entry */
#define LOCALNET_TOO_LONG 9486          /* receive: the message is longer than buflen; it is kept */
#define LOCALNET_NAME_IN_USE 9487       /* add name: this process has added the name already */
#define LOCALNET_ADDRESS_IN_USE 9488    /* add name: a live socket or another file holds the path */
#define LOCALNET_BIND_FAILED 9489       /* add name: the system refused the socket file */
#define LOCALNET_NAME_UNKNOWN 9490      /* listen, delete name: no name of that text is added */
#define LOCALNET_NAME_DELETED 9491      /* listen: the name was deleted while the listen waited */
#define LOCALNET_NOT_WAITING 9492       /* cancel: no command of that block waits in localnet */
#define LOCALNET_BAD_FRAME 9493         /* receive: the partner sent a length above 65535 */
#define LOCALNET_SHUT_DOWN 9494         /* the done entry ended the command */
#define LOCALNET_NO_MEMORY 9495         /* no memory for a session, a listener or a command */
#define LOCALNET_SYSTEM_ERROR 9496      /* any other failure of the system's services */
#define LOCALNET_UNSAFE_DIRECTORY 9497  /* add name: the directory is writable by others, or not ours */
#define LOCALNET_BAD_SETTING 9498       /* initialise: an allowed user or group is not known */
#define LOCALNET_NOT_A_SESSION 9499     /* localnetPeer: no session has the handle */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LocalnetPeer {
  uint32_t uid; /* the partner's user */
  uint32_t gid; /* the partner process's group */
  uint32_t pid; /* the partner's process */
} LocalnetPeer;

typedef uint16_t(GCI_CALL* LocalnetPeerEntry)(uint32_t handle, LocalnetPeer* peer);

#ifdef __cplusplus
}
#endif

#endif
