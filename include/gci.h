/* SPDX-License-Identifier: MIT */
/* VADEVEV caller interface: the records of a session call, the status codes and the fifteen
 * exports. Plain C, usable from C and C++.
 *
 * Every export uses the Windows standard calling convention on 32-bit Windows (GCI_CALL) and,
 * except gciDone and gciSetNotifyFunc, returns a 16-bit status: 0 for success.
 *
 * Status ranges:
 *   0            success
 *   1203, 2727   the library's own (no mutex for a transport, no worker thread)
 *   3701..3740   the configuration reader (no file, no section, syntax errors), from gciSubInit
 *   9008..9337   the library's GCI_ codes, and the transport codes it recognises
 *   other        a transport's own status, passed on unchanged; ERROR.DVR holds their texts */
#ifndef VADEVEV_GCI_H
#define VADEVEV_GCI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define GCI_CALL __stdcall
#else
#define GCI_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version that gciGetVersion reports. */
#define GCI_VERSION 102

/* ---- Status codes ------------------------------------------------------------------------- *
 * One list, X(name, code), from which the constants are made; a program may make its own table
 * of names or texts from it. Each constant is an int, as a number written in its place would be
 * (an enumerator in C, a static const int in C++, in every language version). */
#ifdef __cplusplus
#define GCI_STATUS_CONSTANT(name, code) static const int name = code;
#else
#define GCI_STATUS_CONSTANT(name, code) enum { name = code };
#endif
#define GCI_STATUS_CODES(X)     \
  X(GCI_PENDING, 9255)          /* a command is outstanding on the block; returned by nowait */ \
  X(GCI_CANCELLED, 9011)        /* cancelled before it reached the transport */ \
  X(GCI_NOTHING_PENDING, 9036)  /* gciCancel: no outstanding command, or it completed meanwhile */ \
  X(GCI_NOT_CANCELLABLE, 9038)  /* gciCancel: a hangup or delete-name, or already being cancelled */ \
  X(GCI_NO_MEMORY, 9263)        /* a library record cannot be allocated */ \
  X(GCI_NO_SESSION, 9264)       /* no live session has the block's session id */ \
  X(GCI_MISSING_ENTRY, 9267)    /* a transport library lacks one of its entries 1 to 13 */ \
  X(GCI_BAD_ARGUMENT, 9270)     /* null block, stype above 2, or a name length outside 1..30 */ \
  X(GCI_NOT_INITIALISED, 9272)  /* gciSubInit has not succeeded */ \
  X(GCI_SHUTTING_DOWN, 9273)    /* gciSubInit while gciDone runs */ \
  X(GCI_NO_COMDLL, 9275)        /* the section names no transport */ \
  X(GCI_NO_SESSION_ID, 9278)    /* no free session id */ \
  X(GCI_UNKNOWN_PROTOCOL, 9279) /* the protocol names no loaded transport */ \
  X(GCI_BAD_VERSION, 9283)      /* a transport's version entry failed or is not 100 */ \
  X(GCI_BAD_KEYWORD, 9284)      /* a keyword other than DEBUG and COMDLL in the section */ \
  X(GCI_NONE_LOADED, 9293)      /* COMDLL keywords present, no transport could be loaded */ \
  X(GCI_NO_MUTEX, 1203)         /* no mutex for a transport that is not thread-safe */ \
  X(GCI_NO_WORKER, 2727)        /* no worker thread for a nowait command */ \
  X(GCI_SESSION_GONE_A, 9008)   /* from a transport's send or receive: the session is lost */ \
  X(GCI_SESSION_GONE_B, 9010) \
  X(GCI_SESSION_GONE_C, 9024) \
  X(GCI_NET_SKIPPED_A, 9271)    /* from a transport at load: drop it, go on loading */ \
  X(GCI_NET_SKIPPED_B, 9337)

GCI_STATUS_CODES(GCI_STATUS_CONSTANT)

/* ---- Records ------------------------------------------------------------------------------ */

/* The caller's control block of every session call: 16 bytes, owned by the caller. */
typedef struct GciBlock {
  uint16_t sessionId;     /* the session the block works on; set by gciCall / gciListen */
  uint16_t status;        /* GCI_PENDING while a command is outstanding, then its final status */
  uint32_t command;       /* the library's command record; opaque */
  uint16_t dispatchState; /* the library's; opaque */
  uint8_t reserved[6];
} GciBlock;

/* A partner or own name: a length of 1 to 30, then that many bytes (not necessarily terminated). */
#define GCI_NAME_MAX 30
typedef struct GciName {
  int16_t length;
  char text[GCI_NAME_MAX];
} GciName;

/* Called once per command with the caller's sem value when the command has completed (its
 * final status is then in the block). The default is SetEvent on Windows; on POSIX it writes the
 * 8-byte value 1 to the descriptor sem (an eventfd). The result, if any, is ignored. */
typedef void(GCI_CALL* GciNotifyFunction)(uintptr_t sem);

/* ---- Lifecycle and status queries --------------------------------------------------------- */

/* Reads the section "<programName>.DLL" of DVR.INI and loads its transports. A second call while
 * initialised does nothing and returns 0. programName: at most 27 characters.
 * gciSubInit and gciDone run one at a time: threads that call the first gciSubInit at once load
 * the transports once, and all get its status; a gciSubInit while gciDone runs returns
 * GCI_SHUTTING_DOWN at once. */
uint16_t GCI_CALL gciSubInit(const char* programName);
/* Calls each transport's done entry, unloads the transports and forgets every session.
 * Commands still inside a transport (the done entry may end them) are waited for, up to two
 * seconds; a transport or session that a command still holds after that is freed by that
 * command's completion, which still stores its status and notifies once. */
void GCI_CALL gciDone(void);
/* Stores the interface version (102) and returns 0; needs no initialisation. */
uint16_t GCI_CALL gciGetVersion(uint16_t* version);
/* Stores the number of loaded transports (0 when not initialised: GCI_NOT_INITIALISED). */
uint16_t GCI_CALL gciGetNumInst(uint16_t* count);
/* Copies the six-byte node identifier built by gciSubInit. */
uint16_t GCI_CALL gciGetNodeId(uint8_t* nodeId);
/* Sets the notify function (null: the default). gciSubInit sets the default again. */
void GCI_CALL gciSetNotifyFunc(GciNotifyFunction notify);

/* ---- Sessions ----------------------------------------------------------------------------- *
 * nwait / nowait nonzero runs the command on a worker thread of the library: the call returns
 * GCI_PENDING and the notify function is called with sem (0: none) when it completes. Buffers,
 * names and the received-length variable must stay valid until then. The worker takes no other
 * command while it is inside the notify function, which may itself issue commands (nowait ones
 * run on another worker) and wait for them.
 *
 * fork() (POSIX): the child starts with an empty worker pool and free library locks; it may call
 * every export, nowait commands included, on sessions it opens itself or, when the transport
 * allows it, on sessions opened before the fork. Commands outstanding in the parent at the fork
 * stay pending in the child's copies of their blocks (they are not run there), so a gciDone in
 * the child waits its full bound for those inside a transport. A transport that is not
 * thread-safe must not be inside a command of another thread at the fork. */
uint16_t GCI_CALL gciCall(GciBlock* gci, const char* protocol, uint16_t stype, GciName* name,
                          int16_t nwait, uintptr_t sem);
uint16_t GCI_CALL gciListen(GciBlock* gci, const char* protocol, uint16_t stype, GciName* name,
                            int16_t nwait, uintptr_t sem);
uint16_t GCI_CALL gciAddName(GciBlock* gci, const char* protocol, uint16_t stype, GciName* name,
                             int16_t nwait, uintptr_t sem);
uint16_t GCI_CALL gciDelName(GciBlock* gci, const char* protocol, uint16_t stype, GciName* name,
                             int16_t nwait, uintptr_t sem);
uint16_t GCI_CALL gciSend(GciBlock* gci, void* buffer, uint16_t len, int16_t nowait, uintptr_t sem);
uint16_t GCI_CALL gciReceive(GciBlock* gci, void* buffer, uint16_t buflen, uint32_t* received,
                             int16_t nowait, uintptr_t sem);
/* Closes the block's session. While the gciCall or gciListen (or name command) that opens the
 * session is still outstanding there is nothing to close yet: the hangup is refused with
 * GCI_NO_SESSION, stored in the block and notified like any failure before dispatch; gciCancel
 * stops the open. */
uint16_t GCI_CALL gciHangup(GciBlock* gci, int16_t nowait, uintptr_t sem);
/* The block's status; GCI_PENDING while its command is outstanding. */
uint16_t GCI_CALL gciTest(GciBlock* gci);
/* Stops the block's outstanding command; the command itself still completes and notifies. */
uint16_t GCI_CALL gciCancel(GciBlock* gci);

#ifdef __cplusplus
}
#endif

/* ---- Layouts, fixed on every target --------------------------------------------------------- */
/* static_assert where the language has it (C11, C++11); in older modes (C89, C99, C++98) a
 * declaration of an array whose size is negative when the condition fails. Each check declares the
 * same array of one element, which C and C++ allow as often as wanted. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
#define GCI_STATIC_ASSERT(condition, text) static_assert(condition, text)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define GCI_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#else
#define GCI_STATIC_ASSERT(condition, text) extern char gciLayoutCheck[(condition) ? 1 : -1]
#endif
GCI_STATIC_ASSERT(sizeof(GciBlock) == 16, "GciBlock is 16 bytes");
GCI_STATIC_ASSERT(offsetof(GciBlock, status) == 2, "GciBlock status at 2");
GCI_STATIC_ASSERT(offsetof(GciBlock, command) == 4, "GciBlock command at 4");
GCI_STATIC_ASSERT(offsetof(GciBlock, dispatchState) == 8, "GciBlock dispatch state at 8");
GCI_STATIC_ASSERT(offsetof(GciBlock, reserved) == 10, "GciBlock reserved bytes at 10");
GCI_STATIC_ASSERT(sizeof(GciName) == 32, "GciName is a length and 30 bytes");
GCI_STATIC_ASSERT(offsetof(GciName, text) == 2, "GciName text at 2");

#endif
