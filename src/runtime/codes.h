// SPDX-License-Identifier: MIT
// The run-time's own error and status numbers, each defined once here.
//
// Ranges: 120-147 error message lookup statuses; 1901-2112 file access; 3701-3740 configuration
// reader (CFG_); 8001 flush; 11202-11203 file layer checks; 12701-12703 per-thread context.
// The library's GCI_ statuses are public and live in include/gci.h. ERROR.DVR holds a text for
// every number listed here.
#pragma once

#include <cstdint>

#define VADEVEV_RUNTIME_CODES(X)                                                   \
  X(MSG_INCOMPATIBLE_FILE, 120, "the error message file is not compatible")         \
  X(MSG_NOT_FOUND, 133, "the error message file holds no such number")              \
  X(MSG_FILE_NOT_OPENED, 134, "the error message file failed to open")              \
  X(MSG_LOOKUP_FAILED, 147, "a failure was raised during the message lookup")       \
  X(FIL_BAD_OPEN_MODE, 1901, "open mode other than read or read-write")             \
  X(MEM_INVALID_FREE, 1902, "free of a block that is not live")                     \
  X(FIL_NO_MORE_ENTRIES, 1908, "a directory listing is exhausted or not open")      \
  X(FIL_LISTING_FAILED, 1909, "a directory listing could not be started")           \
  X(FIL_CLOSE_FAILED, 2101, "a file could not be closed")                           \
  X(FIL_WRITE_FAILED, 2104, "a write failed or was cut short")                      \
  X(FIL_DISK_FULL, 2112, "a write failed: the disk is full")                        \
  X(FIL_FLUSH_FAILED, 8001, "flush or end-of-file setting failed")                  \
  X(FIL_UNSUPPORTED, 11202, "the file driver does not support the operation")       \
  X(FIL_NO_MEMORY, 11203, "no memory for the file handle table")                    \
  X(CTX_TLS_UNREADABLE, 12701, "the per-thread context cannot be read")             \
  X(CTX_TLS_UNSTORABLE, 12702, "the per-thread context cannot be stored")           \
  X(CTX_NO_MEMORY, 12703, "no memory for the per-thread context")

enum RuntimeCode : int16_t {
#define VADEVEV_CODE_ENUM(name, number, text) name = number,
  VADEVEV_RUNTIME_CODES(VADEVEV_CODE_ENUM)
#undef VADEVEV_CODE_ENUM
};

// The constant's name of a run-time code ("FIL_DISK_FULL"), or null for another number.
const char* runtimeCodeName(int code);
