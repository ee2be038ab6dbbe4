// SPDX-License-Identifier: MIT
// Windows backend: errors, heap, critical sections, mutexes, events, threads, thread-local
// storage, time, process and environment, the message box and program runs.
//
// Map: errors - heap - critical sections - mutexes - events - threads - TLS - time - process -
//      environment - message box - running programs
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/seams_internal.h"

// ---- errors ------------------------------------------------------------------------------------
uint32_t plLastError() { return GetLastError(); }
void plSetLastError(uint32_t error) { SetLastError(error); }

// ---- heap --------------------------------------------------------------------------------------
void* plHeapAlloc(size_t size) {
  if (pl_internal::heapAllocShouldFail()) {
    // HeapAlloc itself sets no last error, so the injected failure supplies one.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return HeapAlloc(GetProcessHeap(), 0, size);
}

// The block must come from plHeapAlloc, as both work on the process heap.
void plHeapFree(void* block) {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

// ---- critical sections -------------------------------------------------------------------------
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(PlCriticalSection::storage));

namespace {
// The system's object lives inside the caller's storage, so an initialised lock must not be copied
// or moved.
CRITICAL_SECTION* sectionOf(PlCriticalSection* lock) {
  return reinterpret_cast<CRITICAL_SECTION*>(lock->storage);
}
HANDLE toHandle(PlHandle h) { return reinterpret_cast<HANDLE>(h); }
PlHandle fromHandle(HANDLE h) { return h == nullptr ? 0 : reinterpret_cast<PlHandle>(h); }

PlWaitResult waitResult(DWORD result) {
  switch (result) {
    case WAIT_OBJECT_0:
    // An abandoned mutex was held by a thread that ended without releasing it. The waiter owns it
    // now and must release it, so this counts as acquired, though the data it guards may be half
    // changed.
    case WAIT_ABANDONED: return PL_WAIT_OBJECT;
    case WAIT_TIMEOUT: return PL_WAIT_TIMEOUT;
    default: return PL_WAIT_FAILED;
  }
}
}  // namespace

void plLockInit(PlCriticalSection* lock) { InitializeCriticalSection(sectionOf(lock)); }
void plLockDelete(PlCriticalSection* lock) { DeleteCriticalSection(sectionOf(lock)); }
void plLockEnter(PlCriticalSection* lock) { EnterCriticalSection(sectionOf(lock)); }
void plLockLeave(PlCriticalSection* lock) { LeaveCriticalSection(sectionOf(lock)); }
void plLockReinitInChild(PlCriticalSection* lock) { InitializeCriticalSection(sectionOf(lock)); }

// ---- mutexes -----------------------------------------------------------------------------------
PlHandle plMutexCreate() { return fromHandle(CreateMutexA(nullptr, FALSE, nullptr)); }

PlWaitResult plMutexWait(PlHandle mutex, uint32_t timeoutMs) {
  return waitResult(WaitForSingleObject(toHandle(mutex), timeoutMs));
}

bool plMutexRelease(PlHandle mutex) { return ReleaseMutex(toHandle(mutex)) != 0; }

bool plNamedMutexExists(const char* name) {
  HANDLE h = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
  if (h == nullptr) return false;
  // The probe must not keep its handle, or it would itself hold the name in existence.
  CloseHandle(h);
  return true;
}

PlHandle plNamedMutexCreate(const char* name) {
  HANDLE h = CreateMutexA(nullptr, FALSE, name);
  // For a name already taken, CreateMutexA still succeeds and returns a handle to the existing
  // mutex. That handle is given up, so a nonzero result means this call made the mutex. The error
  // is set again because CloseHandle comes between.
  if (h != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    SetLastError(ERROR_ALREADY_EXISTS);
    return 0;
  }
  return fromHandle(h);
}

// ---- events ------------------------------------------------------------------------------------
PlHandle plEventCreate() { return fromHandle(CreateEventA(nullptr, FALSE, FALSE, nullptr)); }
bool plEventSet(PlHandle event) { return SetEvent(toHandle(event)) != 0; }
bool plEventReset(PlHandle event) { return ResetEvent(toHandle(event)) != 0; }

// The events are auto-reset: a successful wait consumes the signal and lets one waiter through.
PlWaitResult plEventWait(PlHandle event, uint32_t timeoutMs) {
  return waitResult(WaitForSingleObject(toHandle(event), timeoutMs));
}

void plHandleClose(PlHandle handle) {
  if (handle != 0) CloseHandle(toHandle(handle));
}

// ---- threads -----------------------------------------------------------------------------------
namespace {
// Carries both values through CreateThread's single pointer. It lives on the heap because the
// creator may return before the new thread reads it.
struct ThreadStart {
  PlThreadRoutine routine;
  void* argument;
};

DWORD WINAPI threadStart(LPVOID p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  // The new thread owns the block and frees it before the routine runs, so a routine that ends
  // through plThreadExit does not leak it.
  plHeapFree(p);
  return start.routine(start.argument);
}
}  // namespace

PlHandle plThreadCreate(PlThreadRoutine routine, void* argument, size_t stackSize) {
  auto* start = static_cast<ThreadStart*>(plHeapAlloc(sizeof(ThreadStart)));
  if (start == nullptr) return 0;
  *start = ThreadStart{routine, argument};
  HANDLE h = CreateThread(nullptr, stackSize, threadStart, start, 0, nullptr);
  // No thread was started to take over the block, so it is freed here.
  if (h == nullptr) plHeapFree(start);
  return fromHandle(h);
}

PlWaitResult plThreadWait(PlHandle thread, uint32_t timeoutMs) {
  return waitResult(WaitForSingleObject(toHandle(thread), timeoutMs));
}

void plAtFork(PlForkHandler, PlForkHandler, PlForkHandler) {}  // no fork on Windows

// ExitThread ends the thread without unwinding, so destructors of objects on its stack do not run.
void plThreadExit(uint32_t code) { ExitThread(code); }
uint32_t plThreadId() { return GetCurrentThreadId(); }
void plSleep(uint32_t ms) { Sleep(ms); }
void plYield() { SwitchToThread(); }

// ---- thread-local storage ----------------------------------------------------------------------
// Fiber-local storage gives a slot with a clean-up at thread end in every module, an .exe as well
// as the DLL. The clean-up routines are ordinary functions, reached through per-slot trampolines
// with the calling convention the system expects.
namespace {
constexpr int kSlots = 16;
// Entry k of these three arrays describes one slot: its clean-up, the index the system gave it,
// and whether it is taken.
std::atomic<PlTlsCleanup> cleanups[kSlots];
std::atomic<DWORD> slotIndex[kSlots];
std::atomic<bool> slotUsed[kSlots];

// The system passes a callback the stored value but not the index, so each slot gets its own
// function with K built in. The clean-up is looked up when the callback runs, which lets plTlsFree
// switch it off beforehand.
template <int K>
void WINAPI cleanupTrampoline(PVOID value) {
  if (PlTlsCleanup cleanup = cleanups[K].load(); cleanup != nullptr && value != nullptr) cleanup(value);
}

template <int... K>
constexpr PFLS_CALLBACK_FUNCTION trampolineOf(int k, std::integer_sequence<int, K...>) {
  // Turns the run-time k into a compile-time one: entry 3 is cleanupTrampoline<3>.
  constexpr PFLS_CALLBACK_FUNCTION table[] = {&cleanupTrampoline<K>...};
  return table[k];
}
}  // namespace

uint32_t plTlsAlloc(PlTlsCleanup cleanup) {
  for (int k = 0; k < kSlots; ++k) {
    bool expected = false;
    // The compare-exchange claims the slot, so two threads allocating at once cannot get the same
    // one.
    if (!slotUsed[k].compare_exchange_strong(expected, true)) continue;
    cleanups[k].store(cleanup);
    DWORD index = FlsAlloc(trampolineOf(k, std::make_integer_sequence<int, kSlots>{}));
    if (index == FLS_OUT_OF_INDEXES) {
      slotUsed[k].store(false);
      return PL_TLS_NONE;
    }
    slotIndex[k].store(index);
    // Callers get the system's index, not k; plTlsFree searches for the slot again.
    return index;
  }
  // All kSlots slots are in use.
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return PL_TLS_NONE;
}

void* plTlsGet(uint32_t index) {
  // Null may be a stored value, so the error is cleared first to keep an old one from being taken
  // for a failure of this call.
  SetLastError(0);
  void* value = FlsGetValue(index);
  if (value == nullptr && index == PL_TLS_NONE) SetLastError(ERROR_INVALID_PARAMETER);
  return value;
}

bool plTlsSet(uint32_t index, void* value) { return FlsSetValue(index, value) != 0; }

void plTlsFree(uint32_t index) {
  for (int k = 0; k < kSlots; ++k) {
    if (slotUsed[k].load() && slotIndex[k].load() == index) {
      // The clean-up is dropped first: freeing an index must not free the values of other threads.
      cleanups[k].store(nullptr);
      FlsFree(index);
      // Released last: a new plTlsAlloc could otherwise store its clean-up here while FlsFree is
      // still running callbacks for the old index.
      slotUsed[k].store(false);
      return;
    }
  }
}

// ---- time --------------------------------------------------------------------------------------
void plGetLocalTime(PlLocalTime* out) {
  if (auto hook = pl_internal::localTimeHook.load()) return hook(out);
  SYSTEMTIME t;
  GetLocalTime(&t);
  *out = PlLocalTime{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

uint32_t plTickCount() {
  if (auto hook = pl_internal::tickCountHook.load()) return hook();
  // The count wraps to 0 after about 49.7 days. Unsigned subtraction still gives the elapsed time:
  // 0x10 - 0xFFFFFFF0 is 0x20, or 32 ms.
  return GetTickCount();
}

// ---- process -----------------------------------------------------------------------------------
uint32_t plProcessId() { return GetCurrentProcessId(); }
const char* plCommandLine() { return GetCommandLineA(); }

size_t plExecutablePath(char* buffer, size_t size) {
  if (size == 0) return 0;
  DWORD n = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
  // A path that does not fit returns the full size: with size 8, n goes from 8 to 7 and the
  // terminator lands in buffer[7]. On failure n is 0 and the string is empty.
  if (n >= size) n = static_cast<DWORD>(size - 1);  // cut to fit
  buffer[n] = '\0';
  return n;
}

void plExit(int code) { std::exit(code); }
int plExitStatusOf(int code) { return code; }

// ---- environment -------------------------------------------------------------------------------
const char* plGetEnv(const char* name) { return std::getenv(name); }

// A null value removes the variable from both copies: "NAME=" tells _putenv to delete it, and the
// null does the same for the system call. The result reports on the run-time's copy.
bool plSetEnv(const char* name, const char* value) {
  // The C run-time's copy (getenv) and the process environment are both updated.
  std::string assignment = std::string(name) + "=" + (value != nullptr ? value : "");
  bool ok = _putenv(assignment.c_str()) == 0;
  SetEnvironmentVariableA(name, value);
  return ok;
}

// ---- message box -------------------------------------------------------------------------------
int plMessageBox(uintptr_t owner, const char* text, const char* caption, uint32_t style) {
  if (auto hook = pl_internal::messageBoxHook.load()) return hook(owner, text, caption, style);
  return MessageBoxA(reinterpret_cast<HWND>(owner), text, caption, style);
}

// ---- running programs --------------------------------------------------------------------------
namespace {
// Quotes one argument as the C run-time's command-line parser reads it back.
void appendQuoted(std::string* line, const char* argument) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  if (*argument != '\0' && std::strpbrk(argument, " \t\"") == nullptr) {
    *line += argument;
    return;
  }
  *line += '"';
  size_t backslashes = 0;
  for (const char* c = argument; *c != '\0'; ++c) {
    if (*c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special to the parser just when a quote follows. One backslash before a
    // quote is written as three: two stand for the backslash itself and the third escapes the
    // quote. Before other characters the run is copied unchanged.
    if (*c == '"') line->append(backslashes * 2 + 1, '\\');
    else line->append(backslashes, '\\');
    backslashes = 0;
    *line += *c;
  }
  line->append(backslashes * 2, '\\');
  *line += '"';
}
}  // namespace

// Runs the program and returns its exit code, or -1 when it cannot be started or does not finish
// in time. The list ends with a null pointer and must hold at least the program, which is also
// passed as the application name and so is not searched for along PATH.
int plRunProgram(const char* const* arguments, const char* outputPath, uint32_t timeoutMs) {
  std::string line;
  for (const char* const* a = arguments; *a != nullptr; ++a) {
    if (!line.empty()) line += ' ';
    appendQuoted(&line, *a);
  }
  // TRUE makes handles opened with this inheritable, without which the child could not use them.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE output = INVALID_HANDLE_VALUE;
  if (outputPath != nullptr) {
    output = CreateFileA(outputPath, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) return -1;
  }
  // Reading NUL gives end of file at once, so the child cannot hang waiting for input.
  HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output != INVALID_HANDLE_VALUE ? output : GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessA(arguments[0], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                &startup, &process);
  // The child has its own copies by now. Closing ours before checking the result covers a failed
  // start as well.
  if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) return -1;
  CloseHandle(process.hThread);
  int result = -1;
  if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) result = static_cast<int>(code);
  } else {
    TerminateProcess(process.hProcess, 1);
    // TerminateProcess does not wait for the end, so up to five seconds are allowed for the
    // process to go and release its output file.
    WaitForSingleObject(process.hProcess, 5000);
    // Lets the caller tell a timeout from a failed start, as both return -1.
    SetLastError(WAIT_TIMEOUT);
  }
  CloseHandle(process.hProcess);
  return result;
}
