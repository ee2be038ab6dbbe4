/* SPDX-License-Identifier: MIT */
/* VADEVEV transport interface: what a transport library exports and the records it is handed.
 * Plain C, usable from C and C++.
 *
 * A transport library exports entries 1 to 13 by ordinal and, optionally, funcIsThreadSafe by
 * name. Every entry uses GCI_CALL and returns a 16-bit status, 0 for success.
 *
 *   1  version        (uint16_t* version)                 store 100, return 0; called once, at load
 *   2  initialise     (uint16_t two, TransportInfo* info)  0: loaded; 9271 or 9337: dropped, loading
 *                                                          goes on; any other: loading fails
 *   3  done           ()                                   by gciDone; the status is only traced
 *   4  call           (TransportBlock*, stype, GciName*)   open a session to the name; on 0 the new
 *                                                          session's handle is in block->handle
 *   5  send           (TransportBlock*, buffer, length)    one message
 *   6  receive        (TransportBlock*, buffer, buflen, uint32_t* received)
 *   7  hangup         (TransportBlock*)                    close the session
 *   8  cancel         (TransportBlock* of the command)     wake a command that waits; its status
 *                                                          is gciCancel's result
 *   9  listen         as 4                                 wait for a partner calling the name
 *   10 add name       as 4                                 register an own name
 *   11 delete name    as 4                                 remove it
 *   12 capabilities   (uint8_t area[10])                   at load, after 2; nonzero: loading fails
 *   13 (reserved)     ()                                   never called; must exist
 *   funcIsThreadSafe  ()                                   nonzero: entries may run in several
 *                                                          threads at once; absent or 0: the
 *                                                          library never enters two at once
 *
 * Per-command entries (4 to 11) get the command's TransportBlock. For 5, 6 and 7 its handle holds
 * the session's handle; a transport that leaves 0 there clears the session's handle. While it
 * works on a command the transport sets the progress word nonzero, which gciCancel waits for.
 * The library calls no entry while it holds a lock of its own. Session-gone statuses 9008, 9010
 * and 9024 from send or receive make the library free the session.
 *
 * Exporting an entry at its ordinal: define the entry as an extern "C" GCI_CALL function, then
 *   GCI_TRANSPORT_ORDINAL(4, myCall)
 * On POSIX that exports the alias "ordinal4"; on Windows a .def file gives the ordinals:
 *   EXPORTS
 *     myCall@12 @4 NONAME          (the @12 is the stdcall argument size: 4 bytes an argument)
 *     funcIsThreadSafe@0 @14       (an ordinal of its own: unnumbered exports take free ones)
 * and the library is linked with -Wl,--kill-at. Mark funcIsThreadSafe GCI_TRANSPORT_EXPORT.
 * On Windows each of the four open entries (4, 9, 10, 11), though they share one signature, needs
 * a function of its own at its ordinal: a .def file that lists one symbol at several ordinals
 * exports it at only some of them, and the transport then fails to load. */
#ifndef VADEVEV_GCITRANSPORT_H
#define VADEVEV_GCITRANSPORT_H

#include "gci.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GCI_TRANSPORT_VERSION 100
#define GCI_CAPABILITY_SIZE 10

/* The block inside each command that the transport works on: 20 bytes on 32-bit targets,
 * 24 on 64-bit ones. */
typedef struct TransportBlock {
  uint32_t handle;          /* the session's transport handle (see above) */
  volatile uint32_t progress; /* 0 at start; set nonzero by the transport while it works */
  uint32_t* context;        /* the library's; null in normal operation */
  uint16_t dispatchState;   /* the library's dispatch state at the call (4 in normal operation) */
  uint16_t zero;            /* 0 */
  uint8_t transportOwned[4]; /* 0 at start; the library never reads them */
} TransportBlock;

/* Given to the initialise entry; owned by the library until gciDone. */
typedef struct TransportInfo {
  const char* libraryName; /* the COMDLL value as written */
  const char* programName; /* the name given to gciSubInit */
  uint8_t unused[128 - 2 * sizeof(void*)]; /* not initialised */
} TransportInfo;

typedef uint16_t(GCI_CALL* GciEntryVersion)(uint16_t* version);
typedef uint16_t(GCI_CALL* GciEntryInitialise)(uint16_t two, TransportInfo* info);
typedef uint16_t(GCI_CALL* GciEntryDone)(void);
typedef uint16_t(GCI_CALL* GciEntryOpen)(TransportBlock* block, uint16_t stype, GciName* name);
typedef uint16_t(GCI_CALL* GciEntrySend)(TransportBlock* block, void* buffer, uint16_t length);
typedef uint16_t(GCI_CALL* GciEntryReceive)(TransportBlock* block, void* buffer, uint16_t buflen,
                                            uint32_t* received);
typedef uint16_t(GCI_CALL* GciEntryHangup)(TransportBlock* block);
typedef uint16_t(GCI_CALL* GciEntryCancel)(TransportBlock* block);
typedef uint16_t(GCI_CALL* GciEntryCapabilities)(uint8_t* area);
typedef uint16_t(GCI_CALL* GciEntryReserved)(void);
typedef uint16_t(GCI_CALL* GciEntryIsThreadSafe)(void);

/* Entry numbers. The call, listen, add-name and delete-name entries share GciEntryOpen. */
enum {
  GCI_ENTRY_VERSION = 1,
  GCI_ENTRY_INITIALISE = 2,
  GCI_ENTRY_DONE = 3,
  GCI_ENTRY_CALL = 4,
  GCI_ENTRY_SEND = 5,
  GCI_ENTRY_RECEIVE = 6,
  GCI_ENTRY_HANGUP = 7,
  GCI_ENTRY_CANCEL = 8,
  GCI_ENTRY_LISTEN = 9,
  GCI_ENTRY_ADD_NAME = 10,
  GCI_ENTRY_DELETE_NAME = 11,
  GCI_ENTRY_CAPABILITIES = 12,
  GCI_ENTRY_RESERVED = 13,
  GCI_ENTRY_COUNT = 13
};

#ifdef __cplusplus
}
#define GCI_EXTERN_C extern "C"
#else
#define GCI_EXTERN_C
#endif

#if defined(_WIN32)
#define GCI_TRANSPORT_EXPORT
#define GCI_TRANSPORT_ORDINAL(n, function)
#else
#define GCI_TRANSPORT_EXPORT __attribute__((visibility("default")))
#define GCI_TRANSPORT_ORDINAL(n, function)                                                     \
  GCI_EXTERN_C __typeof__(function) ordinal##n __attribute__((alias(#function), visibility("default")));
#endif

GCI_STATIC_ASSERT(offsetof(TransportBlock, progress) == 4, "TransportBlock progress at 4");
GCI_STATIC_ASSERT(offsetof(TransportBlock, context) == 8, "TransportBlock context at 8");
GCI_STATIC_ASSERT(offsetof(TransportBlock, dispatchState) == 8 + sizeof(void*),
                  "TransportBlock dispatch state after the pointer");
GCI_STATIC_ASSERT(offsetof(TransportBlock, zero) == 10 + sizeof(void*), "TransportBlock zero field");
GCI_STATIC_ASSERT(offsetof(TransportBlock, transportOwned) == 12 + sizeof(void*),
                  "TransportBlock transport bytes");
GCI_STATIC_ASSERT(sizeof(TransportBlock) == (sizeof(void*) == 4 ? 20 : 24),
                  "TransportBlock is 20 bytes on 32-bit targets, 24 on 64-bit ones");
GCI_STATIC_ASSERT(sizeof(TransportInfo) == 128, "TransportInfo is 128 bytes");
GCI_STATIC_ASSERT(offsetof(TransportInfo, programName) == sizeof(void*), "TransportInfo fields");

#endif
