// SPDX-License-Identifier: MIT
// File drivers: tables of operations on files named by a path or by an OS handle.
//
// The driver table holds seven drivers, chosen by a driver index. Driver 0 is the native driver
// (the filWnt* functions below, on the platform's file services); drivers 1 to 6 are the null
// driver, whose every operation is an internal check failure raising 11202. The tables are
// constant and the operations keep no state, so any thread may call them.
//
// Failures: open and create return FIL_NO_HANDLE; read and seek return -1; size returns all ones.
// Close (2101), write (2104, 2112 on a full disk), flush, commit and truncate (8001) raise to the
// caller's error frame; flush, commit and truncate first write a diagnostic line.
#pragma once

#include <cstdint>

#include "platform/platform.h"

constexpr int32_t FIL_NO_HANDLE = -1;   // the OS handle of no file
constexpr int32_t FIL_DRIVER_COUNT = 7;
constexpr int32_t FIL_NAME_MAX = 260;   // the name buffer of filFindNext, terminator included

// The directory search record of filFindFirst, filFindNext and filFindClose.
struct FilFind {
  PlFind listing;  // listing.handle is 0 when no listing is open
  bool pending;    // the entry found by filFindFirst has not been handed out yet
};

// The 28 slots of a driver, in their fixed order. An empty slot is null and never called.
struct FilDriver {
  void (*control)(int32_t value, const int32_t* request);                          // 0
  void (*slot1)();                                                                 // 1
  void (*fullPath)(char* out, int32_t outSize, const char* directory, const char* name);  // 2
  int32_t (*validName)(const char* name);                                          // 3
  int32_t (*exists)(const char* path);                                             // 4
  int32_t (*create)(const char* path, int32_t mode);                               // 5
  int32_t (*remove)(const char* path);                                             // 6
  int32_t (*open)(const char* path, int32_t mode);                                 // 7
  void (*close)(int32_t osHandle);                                                 // 8
  int32_t (*seek)(int32_t osHandle, int32_t offset, int32_t origin);               // 9
  int32_t (*read)(int32_t osHandle, void* buffer, int32_t count);                  // 10
  int32_t (*write)(int32_t osHandle, const void* buffer, int32_t count);           // 11
  void (*slot12)();                                                                // 12
  void (*slot13)();                                                                // 13
  void (*flush)(int32_t osHandle);                                                 // 14
  void (*commit)(int32_t osHandle);                                                // 15
  int32_t (*size)(int32_t osHandle);                                               // 16
  void (*slot17)();                                                                // 17
  void (*truncate)(int32_t osHandle, int32_t length);                              // 18
  void (*slot19)();                                                                // 19
  int32_t (*slot20)();                                                             // 20
  int32_t (*makeDir)(const char* path);                                            // 21
  int32_t (*removeDir)(const char* path);                                          // 22
  int32_t (*findFirst)(FilFind* find, const char* directory);                      // 23
  int32_t (*findNext)(FilFind* find, char* name, int32_t nameSize);                // 24
  int32_t (*findClose)(FilFind* find);                                             // 25
  void (*slot26)();                                                                // 26
  int32_t (*freeSpace)(const char* path);                                          // 27
};
static_assert(sizeof(FilDriver) == 28 * sizeof(void (*)()), "a driver has 28 slots");

extern const FilDriver* const filDriverTable[FIL_DRIVER_COUNT];

// The driver of an index; an index outside 0 to 6 gets the null driver, so every operation
// through it is refused with 11202 like those of drivers 1 to 6.
const FilDriver* filDriver(int32_t driver);

// Never returns: the internal check failure 11202 of an operation a driver does not provide.
[[noreturn]] void gfsUnsupported();

// The native driver's operations, slot by slot.
void filWntControl(int32_t value, const int32_t* request);
// Joins directory and name and makes the result a full path (cut to outSize - 1 characters);
// empty when a relative result needs a current directory that cannot be read.
void filWntFullPath(char* out, int32_t outSize, const char* directory, const char* name);
int32_t filWntValidName(const char* name);  // 0 for a name holding any of "+,;<=>[]|
int32_t filWntExists(const char* path);
int32_t filWntCreate(const char* path, int32_t mode);  // read-write, emptied; mode not looked at
int32_t filWntDelete(const char* path);                // 0, or the OS error
int32_t filWntOpen(const char* path, int32_t mode);    // 0 read, 1 read-write; else raises 1901
void filWntClose(int32_t osHandle);
int32_t filWntSeek(int32_t osHandle, int32_t offset, int32_t origin);  // origin 0, 1, 2
int32_t filWntRead(int32_t osHandle, void* buffer, int32_t count);     // -1 for a negative count
int32_t filWntWrite(int32_t osHandle, const void* buffer, int32_t count);
void filWntFlush(int32_t osHandle);
void filWntCommit(int32_t osHandle);
int32_t filWntSize(int32_t osHandle);
void filWntTruncate(int32_t osHandle, int32_t length);
int32_t filWntMakeDir(const char* path);    // 0, or the OS error
int32_t filWntRemoveDir(const char* path);  // 0, or the OS error
int32_t filWntFindFirst(FilFind* find, const char* directory);          // 0, or 1909
int32_t filWntFindNext(FilFind* find, char* name, int32_t nameSize);    // 0, or 1908
int32_t filWntFindClose(FilFind* find);                                 // 0
int32_t filWntFreeSpace(const char* path);  // free bytes, at most 2147483647; 0 on failure
