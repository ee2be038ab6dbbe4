/* SPDX-License-Identifier: MIT */
/* loopnet: an in-process network transport, scriptable for tests. Plain C.
 *
 * The network. Names are byte strings of 1 to 30 bytes, compared exactly.
 *   10 add name     registers a name; LOOPNET_NAME_IN_USE if it is registered already.
 *   11 delete name  removes it; LOOPNET_NAME_UNKNOWN if it is not registered.
 *    9 listen       waits for a call to the name (registered or not) and returns 0 with this
 *                   side's handle in block->handle; listens on one name pair in arrival order.
 *    4 call         pairs with the oldest waiting listen on the name at once; no listen waiting:
 *                   LOOPNET_NO_LISTENER. On 0 the caller's handle is in block->handle.
 *    5 send         queues one copy of the message for the other side; 9010 once that side hung
 *                   up. A message of length 0 is a message.
 *    6 receive      takes the oldest message, one per receive, and stores its length. Waits while
 *                   none is queued. A message longer than buflen stays queued, untouched, and its
 *                   length is stored: the status is LOOPNET_TOO_LONG. When the other side has hung
 *                   up, the messages it sent before are still received, then 9010.
 *    7 hangup       closes this side (its unread messages are dropped) and sets block->handle to
 *                   0; the other side's waiting and later receives, and its sends, get 9010.
 *    8 cancel       wakes the command of that TransportBlock wherever it waits inside loopnet (a
 *                   listen, a receive, a gate, a delay): it returns LOOPNET_CANCELLED. 0 when such
 *                   a command was found, LOOPNET_NOT_WAITING when none is inside loopnet.
 *    3 done         ends every session and listen: waiting receives get 9010, waiting listens
 *                   LOOPNET_SHUT_DOWN; names are forgotten. The entries still work afterwards.
 *    1, 2, 12       report the version (100), accept the initialise call, write the capability
 *                   bytes; 13 returns 0. funcIsThreadSafe answers 1. All of it can be scripted.
 * The per-command entries set the block's progress word to 1 on entry (scriptable), written
 * atomically: read it with an atomic load (loopnetProgress in the tests' helper). loopnet is
 * internally thread-safe; whether funcIsThreadSafe says so is scripted.
 *
 * The control interface below is exported by name (cdecl). A test reaches the instance the
 * interface library loaded by loading the same library again: the system returns the loaded
 * module. Each variant (loopnoent, loopver, loopnots) is a module of its own with its own state. */
#ifndef VADEVEV_LOOPNET_H
#define VADEVEV_LOOPNET_H

#include <stddef.h>
#include <stdint.h>

#include "gcitransport.h"

#if defined(LOOPNET_BUILD) && defined(_WIN32)
#define LOOPNET_API __declspec(dllexport)
#elif defined(LOOPNET_BUILD)
#define LOOPNET_API __attribute__((visibility("default")))
#else
#define LOOPNET_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- loopnet's own statuses (besides 9010, session gone) ---------------------------------- */
/* One list, X(name, code), from which the constants are made. */
#define LOOPNET_STATUS_CODES(X) \
  X(LOOPNET_NO_LISTENER, 9401)  /* call: nobody listens on the name */ \
  X(LOOPNET_TOO_LONG, 9402)     /* receive: the message is longer than the buffer; it stays queued */ \
  X(LOOPNET_CANCELLED, 9403)    /* the command was woken by the cancel entry */ \
  X(LOOPNET_NO_SESSION, 9404)   /* the handle names no open side of a session */ \
  X(LOOPNET_NOT_WAITING, 9405)  /* cancel: no command of that block is inside loopnet */ \
  X(LOOPNET_BAD_ARGUMENT, 9406) /* a null pointer where one is needed, a name length outside 1..30 */ \
  X(LOOPNET_NAME_IN_USE, 9407)  /* add name: the name is registered already */ \
  X(LOOPNET_NAME_UNKNOWN, 9408) /* delete name: the name is not registered */ \
  X(LOOPNET_SHUT_DOWN, 9409)    /* listen: the done entry (or a reset) ended it while it waited */ \
  X(LOOPNET_NO_MEMORY, 9410)    /* no memory for a message or a session */ \
  X(LOOPNET_SESSION_GONE, 9010) /* the other side hung up (GCI_SESSION_GONE_B) */

LOOPNET_STATUS_CODES(GCI_STATUS_CONSTANT)

/* Entry numbers of the control interface: the ordinals 1..13 and funcIsThreadSafe. */
#define LOOPNET_ENTRY_IS_THREAD_SAFE 14
#define LOOPNET_ENTRIES 14

/* ---- Scripting ------------------------------------------------------------------------------
 * Every setting holds until loopnetReset. Functions taking an entry return 1, or 0 (and change
 * nothing) for an entry outside 1..14. */

/* Everything back to the defaults: no scripted results, progress at entry, gates open, no delays,
 * version 100 (99 in loopver), capability bytes "LOOPNET" and three zeros, thread-safe answer 1,
 * logging on; the call log and the counters are cleared (the largest number inside becomes the
 * number inside now). The network is emptied as by the done entry and handles start again at 1.
 * Commands inside loopnet at the time carry on (a gated one passes). */
LOOPNET_API void loopnetReset(void);
/* Only the call log and the counters, as loopnetReset clears them; scripts and network stay. */
LOOPNET_API void loopnetResetCounters(void);

/* The status an entry returns instead of doing its work (for 14: its answer); LOOPNET_NORMAL
 * to do the work. The initialise and capabilities results are those of entries 2 and 12; a
 * scripted 12 writes no capability bytes. Gates, progress and delays still apply. */
#define LOOPNET_NORMAL (-1)
LOOPNET_API int loopnetSetResult(uint32_t entry, int32_t status);

LOOPNET_API void loopnetSetVersion(uint16_t version);           /* what entry 1 stores */
LOOPNET_API void loopnetSetCapabilities(const uint8_t* bytes);  /* the 10 bytes entry 12 writes */
LOOPNET_API void loopnetSetThreadSafe(uint16_t answer);         /* funcIsThreadSafe's answer */

/* When a per-command entry (4 to 7, 9 to 11) sets its block's progress word to 1. */
#define LOOPNET_PROGRESS_NEVER 0
#define LOOPNET_PROGRESS_AT_ENTRY 1   /* before the gate (the default) */
#define LOOPNET_PROGRESS_AFTER_GATE 2 /* once the gate let it through, before any delay */
LOOPNET_API int loopnetSetProgress(uint32_t entry, uint32_t mode);

/* A closed gate holds every command that enters the entry until the gate opens (a cancel of the
 * command, or a reset, also lets it go). */
LOOPNET_API int loopnetSetGate(uint32_t entry, int closed);

/* A pause inside the entry, after the gate, before the work; a cancel ends it. */
LOOPNET_API int loopnetSetDelay(uint32_t entry, uint32_t milliseconds);

/* ---- Observing ----------------------------------------------------------------------------- */

/* Threads inside an entry now (entry 0: inside any). A thread counts from its entry until it
 * returns; without a gate or delay it is already waiting (a listen is listening) when counted. */
LOOPNET_API uint32_t loopnetInside(uint32_t entry);
/* The largest number of threads ever inside entries at once. */
LOOPNET_API uint32_t loopnetInsideMax(void);
/* 1 once at least count threads are inside the entry (0: any), 0 after timeoutMs without that. */
LOOPNET_API int loopnetWaitInside(uint32_t entry, uint32_t count, uint32_t timeoutMs);
/* How often the entry was called since the last reset. */
LOOPNET_API uint32_t loopnetCalls(uint32_t entry);
/* Open sides of sessions (each session has two until they hang up). */
LOOPNET_API uint32_t loopnetOpenHandles(void);

/* The call log: one record per entry call, in the order the calls entered, from the last reset.
 * The first LOOPNET_LOG_CAPACITY records are kept; later calls are only counted. */
#define LOOPNET_LOG_CAPACITY 16384
#define LOOPNET_RUNNING 0xFFFFFFFFu /* status of a record whose call has not returned yet */
typedef struct LoopnetCall {
  uint32_t entry;         /* 1..14 */
  uint32_t threadId;      /* the calling thread's id, as the system numbers threads */
  uint32_t status;        /* what the entry returned, or LOOPNET_RUNNING */
  uintptr_t block;        /* 4..11: the TransportBlock (8: the one to cancel); else 0 */
  uint32_t handle;        /* the block's fields on entry: transport handle, */
  uint32_t progress;      /*   progress word, */
  uintptr_t context;      /*   context pointer, */
  uint16_t dispatchState; /*   dispatch-state copy, */
  uint16_t zero;          /*   zero field */
  uint32_t stype;         /* 4, 9, 10, 11: stype; 2: its first argument */
  int32_t nameLength;     /* 4, 9, 10, 11: the name's length field (0 for a null name) */
  char name[GCI_NAME_MAX + 1];  /* the name's first bytes (up to 30, as many as its length), terminated */
  uint32_t length;        /* 5: the length; 6: buflen */
  uintptr_t argument;     /* the pointer after the block: 5, 6 the buffer; 4, 9-11 the GciName; 1 the
                             version variable; 2 the TransportInfo; 12 the capability area */
  uintptr_t received;     /* 6: the received-length pointer */
  char libraryName[128];  /* 2: the TransportInfo's two texts, terminated (cut to fit) */
  char programName[32];
} LoopnetCall;
LOOPNET_API uint32_t loopnetLogCount(void);  /* records kept */
/* Copies record index (from 0); 0 when there is no such record. */
LOOPNET_API int loopnetLogRead(uint32_t index, LoopnetCall* call);
/* Logging on (the default) or off; counters and the inside numbers are kept either way. */
LOOPNET_API void loopnetSetLogging(int on);

#ifdef __cplusplus
}
#endif

#endif
