// SPDX-License-Identifier: MIT
// The platform layer: every operating-system service the library uses, behind one set of names.
//
// Two backends define these names: win32/ calls the real Windows API, posix/ is a small stand-in
// with the same behaviour. Nothing above this layer includes an OS header or tests the target.
// Handles are plain integers; errors are the Windows error numbers (plLastError), which the
// POSIX backend translates once, where the failing call is made.
//
// Map:
//   1. errors            5. threads and TLS      9. registry (read only)
//   2. heap              6. files                10. message box
//   3. locks             7. directories, paths   11. time, process, environment
//   4. mutexes, events   8. dynamic libraries    12. test seams
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- 1. Errors ---------------------------------------------------------------------------------
// The calling thread's last error, in Windows numbers. The backends set it on every failure.
enum : uint32_t {
  PL_ERROR_FILE_NOT_FOUND = 2,
  PL_ERROR_PATH_NOT_FOUND = 3,
  PL_ERROR_TOO_MANY_OPEN_FILES = 4,
  PL_ERROR_ACCESS_DENIED = 5,
  PL_ERROR_INVALID_HANDLE = 6,
  PL_ERROR_NOT_ENOUGH_MEMORY = 8,
  PL_ERROR_GEN_FAILURE = 31,
  PL_ERROR_SHARING_VIOLATION = 32,
  PL_ERROR_FILE_EXISTS = 80,
  PL_ERROR_INVALID_PARAMETER = 87,
  PL_ERROR_DISK_FULL = 112,
  PL_ERROR_MOD_NOT_FOUND = 126,
  PL_ERROR_PROC_NOT_FOUND = 127,
  PL_ERROR_DIR_NOT_EMPTY = 145,
  PL_ERROR_BAD_EXE_FORMAT = 193,
  PL_ERROR_MORE_DATA = 234,
  PL_ERROR_NO_MORE_FILES = 18,
};
uint32_t plLastError();
void plSetLastError(uint32_t error);

// ---- 2. Heap -----------------------------------------------------------------------------------
// The process heap. plHeapAlloc gives null when there is no room (or when a test injected a
// failure, section 12); never zero-filled. plHeapFree of null does nothing. Thread-safe.
void* plHeapAlloc(size_t size);
void plHeapFree(void* block);

// ---- 3. Critical sections ----------------------------------------------------------------------
// Re-entrant locks in caller-owned storage. Init before use, delete after the last use; a
// delete or enter on storage that was never initialised is a programming error.
struct PlCriticalSection {
  alignas(8) unsigned char storage[64];
};
void plLockInit(PlCriticalSection* lock);
void plLockDelete(PlCriticalSection* lock);
void plLockEnter(PlCriticalSection* lock);  // blocks; the owner may enter again
void plLockLeave(PlCriticalSection* lock);

// A re-entrant lock that its owner enters many times over (the library lock): a re-entry costs
// next to nothing, and only a thread's outermost enter and leave take the critical section. On
// Windows the critical section's own count does it (a thread_local there goes through
// TlsGetValue, which clears the thread's last error); elsewhere the lock keeps its owner and
// depth in front of the section. Init before use; never deleted.
struct PlNestedLock {
  std::atomic<const void*> owner{nullptr};  // read by every thread that enters; written by the holder
  int depth = 0;                            // the holder's
  PlCriticalSection section;
};
inline void plNestedLockInit(PlNestedLock* lock) { plLockInit(&lock->section); }
#if defined(_WIN32)
inline void plNestedLockEnter(PlNestedLock* lock) { plLockEnter(&lock->section); }
inline void plNestedLockLeave(PlNestedLock* lock) { plLockLeave(&lock->section); }
#else
namespace pl_internal {
inline thread_local char threadMarker;  // its address tells the threads apart
}
inline void plNestedLockEnter(PlNestedLock* lock) {
  const void* self = &pl_internal::threadMarker;
  if (lock->owner.load(std::memory_order_relaxed) == self) {
    ++lock->depth;
    return;
  }
  plLockEnter(&lock->section);
  lock->owner.store(self, std::memory_order_relaxed);
  lock->depth = 1;
}
inline void plNestedLockLeave(PlNestedLock* lock) {
  if (--lock->depth != 0) return;
  lock->owner.store(nullptr, std::memory_order_relaxed);
  plLockLeave(&lock->section);
}
#endif
// In a child of fork: the lock starts again free (the forking thread held it through a prepare
// handler, and its identity changed with the fork).
void plLockReinitInChild(PlCriticalSection* lock);
inline void plNestedLockReinitInChild(PlNestedLock* lock) {
  plLockReinitInChild(&lock->section);
  lock->owner.store(nullptr, std::memory_order_relaxed);
  lock->depth = 0;
}

// ---- 4. Mutexes and events ---------------------------------------------------------------------
// Handles are nonzero on success, 0 on failure (last error set). Close every handle once.
using PlHandle = uintptr_t;
constexpr uint32_t PL_INFINITE = 0xFFFFFFFFu;
enum PlWaitResult : uint32_t { PL_WAIT_OBJECT = 0, PL_WAIT_TIMEOUT = 258, PL_WAIT_FAILED = 0xFFFFFFFFu };

PlHandle plMutexCreate();                                 // unnamed, not owned
PlWaitResult plMutexWait(PlHandle mutex, uint32_t timeoutMs);  // re-entrant for the owner
bool plMutexRelease(PlHandle mutex);
// Named mutexes: the library only tests that one exists (never waits on it). The create is the
// other side of that convention (a host program, or a test); its handle holds the name until closed.
bool plNamedMutexExists(const char* name);
PlHandle plNamedMutexCreate(const char* name);

// Auto-reset event, created unsignalled. A wait that sees it signalled resets it. On POSIX the
// handle is an eventfd descriptor, which a caller may also poll or read itself.
PlHandle plEventCreate();
bool plEventSet(PlHandle event);
bool plEventReset(PlHandle event);
PlWaitResult plEventWait(PlHandle event, uint32_t timeoutMs);

void plHandleClose(PlHandle handle);  // a mutex, named mutex, event or thread handle

// ---- 5. Threads and thread-local storage -------------------------------------------------------
using PlThreadRoutine = uint32_t (*)(void* argument);
// Starts a thread with at least the requested stack (0: the default; the POSIX backend raises a
// small request to a safe minimum). The handle is for plThreadWait and must be closed.
PlHandle plThreadCreate(PlThreadRoutine routine, void* argument, size_t stackSize);
PlWaitResult plThreadWait(PlHandle thread, uint32_t timeoutMs);  // waits for the thread's end
[[noreturn]] void plThreadExit(uint32_t code);
uint32_t plThreadId();
void plSleep(uint32_t ms);
void plYield();  // lets another thread that is ready run first
// One pause in a spin loop: tells the processor the thread is waiting for another.
inline void plPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Handlers run around a fork() of the process: prepare in the forking thread before it, parent
// and child after it in each process. On Windows, which has no fork, nothing is registered.
using PlForkHandler = void (*)();
void plAtFork(PlForkHandler prepare, PlForkHandler parent, PlForkHandler child);

// One slot per index, null in every thread until set. The clean-up routine (may be null) runs on
// a thread's end for a slot that still holds a value, with that value. plTlsGet clears the last
// error on success and sets it (with a null result) when the index is not valid.
constexpr uint32_t PL_TLS_NONE = 0xFFFFFFFFu;
using PlTlsCleanup = void (*)(void* value);
uint32_t plTlsAlloc(PlTlsCleanup cleanup);  // PL_TLS_NONE when no index is left
void* plTlsGet(uint32_t index);
bool plTlsSet(uint32_t index, void* value);
void plTlsFree(uint32_t index);

// ---- 6. Files ----------------------------------------------------------------------------------
// OS file handles are 32-bit values; PL_NO_FILE stands for none. Reads, writes and seeks move
// the file's own position. Sizes and positions are the low 32 bits, as the callers use them.
using PlFile = int32_t;
constexpr PlFile PL_NO_FILE = -1;
enum : uint32_t { PL_ACCESS_READ = 1, PL_ACCESS_WRITE = 2 };
enum : uint32_t { PL_SHARE_READ = 1, PL_SHARE_WRITE = 2 };
enum PlDisposition : uint32_t { PL_OPEN_EXISTING = 3, PL_CREATE_ALWAYS = 2 };
enum PlSeekOrigin : uint32_t { PL_SEEK_BEGIN = 0, PL_SEEK_CURRENT = 1, PL_SEEK_END = 2 };

// Share modes as on Windows: an open that conflicts with an open handle fails with 32. (POSIX: a
// read-write open without write sharing holds an exclusive flock, which read-only opens ignore.)
PlFile plFileOpen(const char* path, uint32_t access, uint32_t share, PlDisposition disposition);
bool plFileRead(PlFile file, void* buffer, uint32_t count, uint32_t* done);
bool plFileWrite(PlFile file, const void* buffer, uint32_t count, uint32_t* done);
// The new position, or 0xFFFFFFFF with the last error set (0 when the position is that value).
uint32_t plFileSeek(PlFile file, int32_t offset, PlSeekOrigin origin);
bool plFileFlush(PlFile file);
bool plFileSetEnd(PlFile file);      // the file ends at its current position
uint32_t plFileSize(PlFile file);    // 0xFFFFFFFF on failure
bool plFileClose(PlFile file);
bool plFileDelete(const char* path);
// Puts the file at from in the place of the file at to, in one step: a reader of to sees the old
// file or the new one, never a mix. Both closed on Windows. POSIX: from gets to's permission bits.
bool plFileReplace(const char* from, const char* to);
// Whether a file may be replaced so: a plain file under this one name (no device, directory,
// symbolic link or file with further hard links, which a replacement would cut off).
bool plFileReplaceable(const char* path);
// A text stream for writing, truncating the file; null when it cannot be opened, with why in
// *reason when the file itself is refused (else null there). A new file is created readable and
// writable by its owner only; an existing one is refused when it is a link (POSIX: a symbolic
// link; Windows: a reparse point), no regular file, another user's or writable by others (POSIX),
// so nobody can prepare the name to catch the trace or have it written elsewhere. Closed with
// fclose.
FILE* plOpenTraceFile(const char* path, const char** reason);
// Why plOpenTraceFile would refuse the file at path (null: it would not, or there is none yet).
const char* plTraceFileRefusal(const char* path);
// Why a file that is about to be trusted (a configuration file read, a library loaded) is not:
// null when it may be. POSIX: refused when it belongs to a user other than the effective one or
// root, when others may write it, or when it or its directories (also those of a symbolic link
// on the way) lie in a directory others may write without the sticky bit. Windows: never
// refused. The variable PL_TRUST_OVERRIDE set to "yes" turns the check off.
const char* plUntrustedFile(const char* path);
constexpr const char* PL_TRUST_OVERRIDE = "VADEVEV_TRUST_FILES_OTHERS_CAN_WRITE";

// ---- 7. Directories and paths ------------------------------------------------------------------
enum : int { PL_ACCESS_EXISTS = 0, PL_ACCESS_WRITABLE = 2, PL_ACCESS_READABLE = 4 };
bool plAccess(const char* path, int mode);
bool plDirCreate(const char* path);
bool plDirRemove(const char* path);
bool plGetCwd(char* buffer, size_t size);  // false when it does not fit
bool plSetCwd(const char* path);
// A directory listing, one name at a time ("." and ".." included as the system gives them):
// plFindFirst opens it and puts the first entry's name in name, plFindNext the next one's.
struct PlFind {
  uintptr_t handle;     // 0 when no listing is open
  char name[260];       // the current entry's name, terminated (cut to fit)
};
bool plFindFirst(PlFind* find, const char* directory);
bool plFindNext(PlFind* find);  // false at the end (last error 18)
void plFindClose(PlFind* find);
// Free space of the volume that holds the root path, in the units Windows gives.
bool plDiskFree(const char* root, uint32_t* sectorsPerCluster, uint32_t* bytesPerSector,
                uint32_t* freeClusters, uint32_t* totalClusters);
char plPathSeparator();         // '\\' on Windows, '/' on POSIX
const char* plListSeparators(); // separators of directory lists: ";" on Windows, ";:" on POSIX
const char* plRootDirectory();  // "\\" on Windows, "/" on POSIX

// ---- 8. Dynamic libraries ----------------------------------------------------------------------
// Loads a library named by a configuration value: a value holding "/" or "\" is a path taken as
// it stands; a bare name is found by an explicit search over absolute directories only (beside
// the running program, then the system's places; never the current directory or a relative
// element), then loaded by its full path. Failure: 0, last error 126 (no file found) or 193 (a
// file found but not loadable, whatever the loader said), and a line of detail (the loader's own
// text, the paths tried) in the caller's buffer when one is given.
using PlLibrary = uintptr_t;
using PlProc = void (*)();
PlLibrary plLibraryLoad(const char* name, char* detail, size_t detailSize);
PlProc plLibraryEntryByName(PlLibrary library, const char* name);  // exported by that library itself
PlProc plLibraryEntryByOrdinal(PlLibrary library, uint32_t ordinal);
void plLibraryFree(PlLibrary library);
// The path the library was loaded from, cut to fit and terminated; the length (0 when unknown).
size_t plLibraryPath(PlLibrary library, char* buffer, size_t size);

// ---- 9. Registry, read only --------------------------------------------------------------------
// HKEY_LOCAL_MACHINE only. On POSIX the keys come from the .reg file named by VADEVEV_REGISTRY.
enum : uint32_t { PL_REG_SZ = 1, PL_REG_DWORD = 4 };
PlHandle plRegOpenKey(const char* subkey);  // 0 when the key does not exist
// 0 on success; 2 when the value does not exist; 234 when it does not fit (size then holds the
// size needed). size is the buffer size in, the value's size out.
uint32_t plRegQueryValue(PlHandle key, const char* name, uint32_t* type, void* data, uint32_t* size);
void plRegCloseKey(PlHandle key);

// ---- 10. Message box ---------------------------------------------------------------------------
// Shows a message box and waits for it to be closed; the result of MessageBoxA (0 when it cannot
// be shown). On POSIX: caption and text on standard error and to syslog, answered 1 (OK).
int plMessageBox(uintptr_t owner, const char* text, const char* caption, uint32_t style);

// ---- 11. Time, process, environment ------------------------------------------------------------
struct PlLocalTime {
  uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};
void plGetLocalTime(PlLocalTime* time);
uint32_t plTickCount();  // milliseconds since some start, wrapping at 2^32
uint32_t plProcessId();
const char* plCommandLine();  // the whole command line, as GetCommandLineA gives it
// The running program's own path into the buffer, cut to fit and terminated; the length.
size_t plExecutablePath(char* buffer, size_t size);
// Null when unset, and for every variable in a program running with raised privileges (POSIX:
// setuid, setgid, capabilities), so its caller cannot steer it. Every reader uses this call.
const char* plGetEnv(const char* name);
bool plSetEnv(const char* name, const char* value); // null value unsets
[[noreturn]] void plExit(int code);                 // exit handlers run

// Runs a program and waits for its end (for tests and tools): the arguments as a null-ended list,
// standard output into the file named by outputPath (null: inherited). The exit code, or -1
// when it could not be started or did not end within the time-out (it is then killed).
int plRunProgram(const char* const* arguments, const char* outputPath, uint32_t timeoutMs);
// Whether the stream is a terminal (a console on Windows): output meant only for a person
// watching, such as a progress bar, is written only then.
bool plIsTerminal(FILE* stream);

// ---- 12. Test seams ----------------------------------------------------------------------------
// Replace a service for a test; null restores the real one. Install before the code under test
// runs and restore afterwards; they are process-wide and not meant to change while threads use them.
using PlMessageBoxHook = int (*)(uintptr_t owner, const char* text, const char* caption, uint32_t style);
using PlTickCountHook = uint32_t (*)();
using PlLocalTimeHook = void (*)(PlLocalTime* time);
void plSetMessageBoxHook(PlMessageBoxHook hook);
void plSetClockHooks(PlTickCountHook tickCount, PlLocalTimeHook localTime);
// Heap failure injection: the n-th plHeapAlloc from now fails (n = 1: the next one); with
// persistent, that one and every later one fail. n = 0 switches injection off. Counts heap
// allocations of every thread.
void plHeapFailAt(uint32_t n, bool persistent);
uint64_t plHeapAllocCount();  // allocations made since start, for tests
// File failure injection: the n-th call from now of one kind of file operation on files opened
// with plFileOpen fails; with persistent, that one and every later one of the kind fail. n = 0
// switches that kind off. An injected failure sets the last error (112 disk full for a write,
// flush or end; 30 read fault for a read; 131 for a seek; 5 for an open; 6 for a close); a close
// that fails so still closes the handle. Counts the calls of every thread.
enum PlFileOp : uint32_t {
  PL_FILE_OP_OPEN, PL_FILE_OP_READ, PL_FILE_OP_WRITE, PL_FILE_OP_SEEK, PL_FILE_OP_FLUSH,
  PL_FILE_OP_SET_END, PL_FILE_OP_CLOSE, PL_FILE_OPS
};
void plFileFailAt(PlFileOp op, uint32_t n, bool persistent);
uint64_t plFileOpCount(PlFileOp op);  // calls of the kind made since start, for tests

// The exit status a parent sees for an exit code: the code itself on Windows, its low byte on
// POSIX (-2 is seen as 254).
int plExitStatusOf(int code);

// Registry writes, for tests only (the library itself never writes): Windows writes the real
// registry; POSIX rewrites the .reg file named by VADEVEV_REGISTRY (false when it is unset).
bool plRegTestWrite(const char* subkey, const char* name, uint32_t type, const void* data, uint32_t size);
bool plRegTestDeleteTree(const char* subkey);
