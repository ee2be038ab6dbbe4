// SPDX-License-Identifier: MIT
// The configuration reader's per-thread state, kept in the thread's context.
#pragma once

#include <cstddef>
#include <cstdint>

struct ConfigState {
  int32_t lineStart;          // file offset at which the line being read began
  int32_t bufferBase;         // file offset of the first byte held in the buffer
  ConfigState* savedReader;   // heap copy of the enclosing reader; owned; null when not nested
  char* buffer;               // the 2048-byte read buffer; owned
  char* cursor;               // next unread byte in the buffer
  uint16_t flags;             // CFG_STATE_UPDATE, CFG_STATE_OPEN
  int32_t file;               // file handle of the open file; 0 when none
  int16_t buffered;           // unread bytes from the cursor on
  int16_t lineNumber;         // number of the line last read
  int16_t entryLength;        // length of the current entry line
  char entryLine[281];        // the current entry line, terminated
  char filePath[260];         // the path of the open file as located, terminated
  char section[25];           // the requested section name, cut to 24 characters, terminated
};

enum : uint16_t { CFG_STATE_UPDATE = 1, CFG_STATE_OPEN = 8 };

// The layout on 32-bit and on 64-bit targets.
static_assert(sizeof(ConfigState) == (sizeof(void*) == 4 ? 600 : 616));
static_assert(offsetof(ConfigState, cursor) == (sizeof(void*) == 4 ? 16 : 24));
static_assert(offsetof(ConfigState, file) == (sizeof(void*) == 4 ? 24 : 36));
static_assert(offsetof(ConfigState, entryLine) == (sizeof(void*) == 4 ? 34 : 46));
static_assert(offsetof(ConfigState, filePath) == (sizeof(void*) == 4 ? 315 : 327));
static_assert(offsetof(ConfigState, section) == (sizeof(void*) == 4 ? 575 : 587));

// The calling thread's state, kept in its context: created zero-filled from the run-time heap on
// first request (raises 12703 when there is no memory) and freed with the context.
ConfigState* ctxConfigState();
