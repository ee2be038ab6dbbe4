// SPDX-License-Identifier: MIT
// The configuration reader and writer.
//
// Map: 1. state helpers  2. buffer (cfgFill, cfgSeek)  3. raw lines (cfgGetLine)
//      4. section lines (cfgReadLine, cfgReadEntry)  5. insertion  6. open and close
#include "config/reader.h"

#include <cstring>

#include "files/drivers.h"
#include "files/handles.h"
#include "files/locate.h"
#include "runtime/codes.h"
#include "runtime/context.h"
#include "runtime/memory.h"
#include "text/chars.h"

namespace {

constexpr char kLineFeed = 10;
constexpr char kCarriageReturn = 13;
constexpr char kEndOfFile = 26;  // Ctrl-Z
constexpr int kPathSize = 260;

// ---- 1. State helpers --------------------------------------------------------------------------

ConfigState* state() { return ctxConfigState(); }

bool isOpen(const ConfigState* s) { return (s->flags & CFG_STATE_OPEN) != 0; }

int32_t position(const ConfigState* s) {
  return s->bufferBase + static_cast<int32_t>(s->cursor - s->buffer);
}

// The section name of a head line: true with the name's start and length when the line is one.
bool headName(const char* line, const char** name, int* length) {
  const char* c = strSkipBlanks(line);
  if (*c != '[') return false;
  c = strSkipBlanks(c + 1);
  int close = strIndexOrEnd(c, ']');
  if (c[close] != ']') return false;
  while (close > 0 && (c[close - 1] == ' ' || c[close - 1] == '\t')) --close;
  *name = c;
  *length = close;
  return true;
}

bool isHead(const char* line) {
  const char* name;
  int length;
  return headName(line, &name, &length);
}

bool isBlank(const char* line) {
  for (; *line != '\0'; ++line)
    if (!chrIsWhite(*line)) return false;
  return true;
}

// Whether "[" + name + "]" is a head line that the section search reads back as this very name.
// A name that fails this is refused in update mode rather than appended as a head that could
// never be found again (or that would split into several lines).
bool writableSectionName(const char* name) {
  int length = static_cast<int>(std::strlen(name));
  if (length + 2 > CFG_SEARCH_LIMIT - 2) return false;
  for (const char* c = name; *c != '\0'; ++c)
    if (*c == ']' || *c == kLineFeed || *c == kCarriageReturn || *c == kEndOfFile) return false;
  if (length > 0) {
    char first = name[0], last = name[length - 1];
    if (first == ' ' || first == '\t' || last == ' ' || last == '\t') return false;
  }
  return true;
}

}  // namespace

const char* cfgCodeName(int code) {
  switch (code) {
    case 0:
      return "0";
#define VADEVEV_CONFIG_CODE_NAME(name, number, text) \
  case number:                                       \
    return #name;
      VADEVEV_CONFIG_CODES(VADEVEV_CONFIG_CODE_NAME)
#undef VADEVEV_CONFIG_CODE_NAME
    default:
      return nullptr;
  }
}

// ---- 2. Buffer ---------------------------------------------------------------------------------

uint16_t cfgFill() {
  ConfigState* s = state();
  if (s->buffer == nullptr) return CFG_NOT_OPEN;
  if (s->cursor != s->buffer) {
    s->bufferBase += static_cast<int32_t>(s->cursor - s->buffer);
    if (s->buffered > 0) std::memmove(s->buffer, s->cursor, static_cast<size_t>(s->buffered));
    s->cursor = s->buffer;
  }
  gfsSeek(s->file, s->bufferBase + s->buffered, 0);
  int32_t count = gfsRead(s->file, s->buffer + s->buffered, CFG_BUFFER_SIZE - s->buffered);
  if (count > 0) {
    s->buffered = static_cast<int16_t>(s->buffered + count);
    return 0;
  }
  return count < 0 ? CFG_READ_ERROR : 0;
}

uint16_t cfgSeek(int32_t offset) {
  ConfigState* s = state();
  if (s->buffer == nullptr) return CFG_NOT_OPEN;
  gfsSeek(s->file, offset, 0);
  s->bufferBase = offset;
  s->buffered = 0;
  s->cursor = s->buffer;
  return cfgFill();
}

// ---- 3. Raw lines ------------------------------------------------------------------------------

uint16_t cfgGetLine(char* destination, int limit) {
  ConfigState* s = state();
  if (s->buffer == nullptr) return CFG_NOT_OPEN;
  s->lineStart = position(s);
  int room = limit - 1;  // a limit of 0 stores nothing at all
  int stored = 0;
  bool taken = false;
  auto finish = [&]() {
    if (limit > 0) destination[stored] = '\0';
    ++s->lineNumber;
    return uint16_t{0};
  };
  for (;;) {
    while (s->buffered > 0) {
      // Room is tested before the next byte is taken, even a line feed: the longest line has
      // limit - 2 characters.
      if (room == 0) return CFG_LINE_TOO_LONG;
      char c = *s->cursor++;
      --s->buffered;
      taken = true;
      if (c == kLineFeed) return finish();
      if (c == kCarriageReturn) continue;
      if (c == kEndOfFile) {
        // Put back: every later read meets it again.
        --s->cursor;
        ++s->buffered;
        if (position(s) == s->lineStart) return CFG_END_OF_SECTION;
        return finish();
      }
      if (room > 0) {
        destination[stored++] = c;
        --room;
      }
    }
    // A failed read counts as the end of the file.
    cfgSeek(position(s));
    if (s->buffered > 0) continue;
    if (limit > 0) destination[stored] = '\0';
    if (!taken) return CFG_END_OF_SECTION;
    ++s->lineNumber;
    return 0;
  }
}

// ---- 4. Section lines --------------------------------------------------------------------------

namespace {

// cfgReadLine's loop; skipBlank also passes over blank lines (cfgReadEntry).
uint16_t readSectionLine(char* destination, uint16_t size, bool skipBlank) {
  ConfigState* s = state();
  if (!isOpen(s)) return CFG_NOT_OPEN;
  char work[CFG_WORK_LINE];
  bool useWork = size < CFG_WORK_LINE;
  char* line = useWork ? work : destination;
  int limit = useWork ? CFG_WORK_LINE : size;
  uint16_t status;
  for (;;) {
    int32_t start = position(s);
    status = cfgGetLine(line, limit);
    if (status != 0) break;
    if (*strSkipBlanks(line) == ';') continue;
    if (isHead(line)) {
      // Put the head back so that every later read meets it and ends there again.
      s->buffered = 0;
      s->cursor = s->buffer;
      s->bufferBase = start;
      status = CFG_END_OF_SECTION;
      break;
    }
    if (skipBlank && isBlank(line)) continue;
    if (useWork && size > 0) {
      int length = static_cast<int>(std::strlen(line));
      if (length > size - 1) length = size - 1;
      std::memcpy(destination, line, static_cast<size_t>(length));
      destination[length] = '\0';
    }
    return 0;
  }
  s->lineStart = 0;
  return status;
}

}  // namespace

uint16_t cfgReadLine(char* destination, uint16_t size) { return readSectionLine(destination, size, false); }

uint16_t cfgReadEntry(char* destination, uint16_t size) {
  if (!isOpen(state())) return CFG_END_OF_SECTION;
  return readSectionLine(destination, size, true);
}

// ---- 5. Insertion ------------------------------------------------------------------------------
//
// The new content goes to a file beside the original (the same path with its last character
// replaced by "~", or "$" when that is "~"), which is flushed, closed and then put in the
// original's place in one step. Until that step the original is untouched, so a failure at any
// point leaves either the old file or the complete new one, never a file half moved. Where no
// side file can be made, or the file is no plain file of one name, the tail moves in place as
// before. Only one
// reader can have a file open for update (the open denies writing to others), so the side file
// has one writer; one left by a killed process is emptied and used again.

namespace {

constexpr char kSideMark = '~';

bool sidePath(const char* path, char* out, size_t size) {
  size_t length = std::strlen(path);
  if (length == 0 || length >= size) return false;
  std::memcpy(out, path, length + 1);
  out[length - 1] = out[length - 1] == kSideMark ? '$' : kSideMark;
  return true;
}

// Copies the bytes from..to of the reader's file to the end of the file out through the reader's
// buffer. 0, or CFG_READ_ERROR when a read fails or the file ends early. Writes raise.
uint16_t copyRange(ConfigState* s, int32_t out, int32_t from, int32_t to) {
  if (from < to && gfsSeek(s->file, from, 0) != from) return CFG_READ_ERROR;
  while (from < to) {
    int32_t want = to - from < CFG_BUFFER_SIZE ? to - from : CFG_BUFFER_SIZE;
    int32_t got = gfsRead(s->file, s->buffer, want);
    if (got <= 0) return CFG_READ_ERROR;
    gfsWrite(out, s->buffer, got);
    from += got;
  }
  return 0;
}

// The insertion where no side file can be made or none may replace the file (a directory the
// user may not write; a device, a link, a file with further names):
// the old tail moves up in place with the one buffer. Each write covers old bytes that the
// buffer already holds: a step moves at most 2048 - (length + 2) bytes, so the buffer keeps the
// bytes that the next write overwrites in the file.
uint16_t insertInPlace(ConfigState* s, int32_t start, int32_t end, const char* text, int32_t length) {
  // Hold either a full buffer or every old byte up to the old end before any of them is
  // overwritten (a short read is read again).
  auto fillBuffer = [&]() -> uint16_t {
    while (s->buffered < CFG_BUFFER_SIZE && position(s) + s->buffered < end) {
      int16_t before = s->buffered;
      if (cfgFill() != 0) return CFG_READ_ERROR;
      if (s->buffered == before) break;  // the file ended early
    }
    return 0;
  };
  // Reserve the room first: the file grows to its new length before any old byte moves, so a
  // full disk fails here and the old length comes back, leaving the old file as it was.
  static const char kZeros[CFG_BUFFER_SIZE] = {};
  int raised = 0;
  errCatch(
      [&]() {
        gfsSeek(s->file, end, 0);
        gfsWrite(s->file, kZeros, length + 2);
      },
      [&](int code) { raised = code; });
  if (raised != 0) {
    GfsEntry* entry = gfsEntry(s->file);
    errCatch([&]() { filDriver(entry->driver)->truncate(entry->osHandle, end); }, [](int) {});
    cfgSeek(start);
    errRaise(raised);
  }
  uint16_t status = cfgSeek(start);
  if (status == 0) status = fillBuffer();
  if (status != 0) return status;
  gfsSeek(s->file, start, 0);
  if (length > 0) gfsWrite(s->file, text, length);
  gfsWrite(s->file, "\r\n", 2);
  length += 2;
  int32_t target = start + length;
  for (;;) {
    if (fillBuffer() != 0) return CFG_READ_ERROR;
    // Bytes past the old end are the ones this insertion wrote.
    int32_t left = end - position(s);
    if (left < s->buffered) s->buffered = static_cast<int16_t>(left > 0 ? left : 0);
    if (s->buffered <= 0) break;
    int32_t step = s->buffered < CFG_BUFFER_SIZE - length ? s->buffered : CFG_BUFFER_SIZE - length;
    gfsSeek(s->file, target, 0);
    gfsWrite(s->file, s->cursor, step);
    target += step;
    s->cursor += step;
    s->buffered = static_cast<int16_t>(s->buffered - step);
    if (position(s) >= end) break;
  }
  return 0;
}

// The reader stands after the inserted line, whose line counts in the line number.
uint16_t finishInsert(ConfigState* s, int32_t start) {
  cfgSeek(start);
  char unused[1];
  uint16_t status = cfgGetLine(unused, 0);
  s->lineStart = start;
  return status;
}

// Closes a handle once, whatever its close reports: the variable is 0 afterwards.
void closeQuietly(int32_t* handle) {
  errCatch([&]() { gfsClose(handle); }, [](int) {});
  *handle = 0;
}

// Whether the reader stands after a last line that has no line end: at the end of the file or at
// a Ctrl-Z, with something other than a line feed before it. A line inserted there would join it.
bool afterUnendedLine(ConfigState* s, int32_t start, int32_t end) {
  if (start == 0) return false;
  char around[2] = {kLineFeed, kLineFeed};
  gfsSeek(s->file, start - 1, 0);
  int32_t got = gfsRead(s->file, around, start < end ? 2 : 1);
  if (got < 1 || around[0] == kLineFeed) return false;
  return start == end || (got == 2 && around[1] == kEndOfFile);
}

// Inserts text and a line end at the reader's position; the caller has checked the reader.
uint16_t insertLine(ConfigState* s, const char* text) {
  const int32_t start = position(s);
  const int32_t length = static_cast<int32_t>(std::strlen(text));
  const int32_t end = gfsSize(s->file);
  if (end < start) return CFG_READ_ERROR;  // the size is unknown (or the file shrank)
  char side[sizeof s->filePath];
  if (!sidePath(s->filePath, side, sizeof side)) errRaise(FIL_WRITE_FAILED);

  // Write the new content beside the original. A raise ends this with its code; the side file
  // is then closed and removed, and the reader stands where it stood.
  int32_t out = 0;
  if (plFileReplaceable(s->filePath))
    out = errCatch([&]() { return gfsCreate(0, side, 1); }, [](int) { return int32_t{0}; });
  uint16_t status;
  if (out == 0) {
    plFileDelete(side);  // made, perhaps, but not opened again
    status = insertInPlace(s, start, end, text, length);
    if (status != 0) return status;
    return finishInsert(s, start);
  }
  int raised = 0;
  status = errCatch(
      [&]() -> uint16_t {
        uint16_t copied = copyRange(s, out, 0, start);
        if (copied != 0) return copied;
        if (length > 0) gfsWrite(out, text, length);
        gfsWrite(out, "\r\n", 2);
        copied = copyRange(s, out, start, end);
        if (copied != 0) return copied;
        GfsEntry* entry = gfsEntry(out);
        filDriver(entry->driver)->flush(entry->osHandle);
        int32_t closing = out;
        out = 0;  // closed once only, even when the close raises
        gfsClose(&closing);
        return 0;
      },
      [&](int code) -> uint16_t {
        raised = code;
        return 0;
      });
  if (raised != 0 || status != 0) {
    closeQuietly(&out);
    plFileDelete(side);
    cfgSeek(start);  // the buffer held the copy
    if (raised != 0) errRaise(raised);
    return status;
  }

  // Put it in the original's place. Windows replaces only closed files, so the reader's own
  // handle is closed first and the file opened again afterwards.
  closeQuietly(&s->file);
  bool replaced = plFileReplace(side, s->filePath);
  if (!replaced) plFileDelete(side);
  s->file = errCatch([&]() { return gfsOpen(0, s->filePath, 1); }, [](int) { return int32_t{0}; });
  s->buffered = 0;
  s->cursor = s->buffer;
  s->bufferBase = start;
  if (!replaced) {
    if (s->file != 0) cfgSeek(start);
    errRaise(FIL_WRITE_FAILED);
  }
  // The file holds the new line; a reader that cannot open it again reads nothing more.
  if (s->file == 0) return CFG_OPEN_FAILED;

  return finishInsert(s, start);
}

}  // namespace

uint16_t cfgInsertLine(const char* text) {
  ConfigState* s = state();
  if (!isOpen(s)) return CFG_NOT_OPEN;
  if ((s->flags & CFG_STATE_UPDATE) == 0) return CFG_NOT_WRITABLE;
  size_t length = std::strlen(text);
  if (length > static_cast<size_t>(CFG_INSERT_MAX)) return CFG_NOT_WRITABLE;
  // One line: a line end or a Ctrl-Z inside it would split the file's lines or end the file.
  for (const char* c = text; *c != '\0'; ++c)
    if (*c == kLineFeed || *c == kCarriageReturn || *c == kEndOfFile) return CFG_NOT_WRITABLE;
  const int32_t start = position(s);
  const int32_t end = gfsSize(s->file);
  if (end >= start && afterUnendedLine(s, start, end)) {
    // End that line first; its line end belongs to the line already counted.
    uint16_t status = insertLine(s, "");
    if (status != 0) return status;
    --s->lineNumber;
  }
  return insertLine(s, text);
}

// ---- 6. Open and close -------------------------------------------------------------------------

uint16_t cfgClose() {
  ConfigState* s = state();
  if (isOpen(s)) {
    // The reader is closed whatever the close reports: a failed close must not leave a reader
    // open on a handle that is gone.
    int32_t file = s->file;
    errCatch([&]() { gfsClose(&file); }, [](int) {});
    s->file = 0;
    memFree(s->buffer);
    s->buffer = nullptr;
    if (ConfigState* saved = s->savedReader) {
      *s = *saved;
      memFree(saved);
      return 0;
    }
  }
  std::memset(s, 0, sizeof *s);
  return 0;
}

uint16_t cfgOpen(const char* fileName, const char* section, int16_t update) {
  ConfigState* s = state();
  if (fileName == nullptr || *fileName == '\0') fileName = "DVR.INI";
  char path[kPathSize];
  if (cfgLocate(fileName, path, sizeof path) != 0) return CFG_FILE_NOT_FOUND;
  path[kPathSize - 1] = '\0';

  ConfigState* saved = nullptr;
  if (isOpen(s)) {
    saved = static_cast<ConfigState*>(memAlloc(sizeof(ConfigState)));
    if (saved == nullptr) return CFG_NO_MEMORY;
    *saved = *s;
  }
  const int32_t mode = update != 0 ? 1 : 0;
  int32_t file = errCatch([&]() { return gfsOpen(0, path, mode); }, [](int) { return int32_t{0}; });
  if (file == 0) {
    if (saved != nullptr) memFree(saved);  // the state itself has not changed yet
    return CFG_OPEN_FAILED;
  }
  s->savedReader = saved;
  s->file = file;
  s->flags = CFG_STATE_OPEN;
  // The whole located path is kept (the field holds 259 characters), so a report names the file
  // itself, never a cut path.
  std::memcpy(s->filePath, path, sizeof s->filePath);
  s->buffer = static_cast<char*>(memAlloc(CFG_BUFFER_SIZE));
  if (s->buffer == nullptr) {
    cfgClose();
    return CFG_NO_MEMORY;
  }
  s->cursor = s->buffer;
  s->buffered = 0;
  s->lineStart = 0;
  s->bufferBase = 0;
  s->entryLine[0] = '\0';
  s->entryLength = 0;
  s->lineNumber = 0;
  s->section[0] = '\0';
  s->flags = static_cast<uint16_t>(CFG_STATE_OPEN | (update != 0 ? CFG_STATE_UPDATE : 0));
  if (section == nullptr) return 0;

  char line[CFG_SEARCH_LIMIT + 1];
  uint16_t status;
  const int requestedLength = static_cast<int>(std::strlen(section));
  for (;;) {
    status = cfgGetLine(line, CFG_SEARCH_LIMIT);
    if (status != 0) break;
    const char* name;
    int length;
    if (!headName(line, &name, &length)) continue;
    if (length == requestedLength && strEqualNoCase(name, section, length)) {
      std::strncpy(s->section, section, sizeof s->section - 1);
      s->section[sizeof s->section - 1] = '\0';
      return 0;
    }
  }
  status = status == CFG_LINE_TOO_LONG ? CFG_LINE_TOO_LONG : CFG_SECTION_NOT_FOUND;
  // An over-long line stops the search in the middle of that line; appending there would split
  // it, so the head is appended only when the search reached the end of the file.
  if ((s->flags & CFG_STATE_UPDATE) != 0 && status == CFG_SECTION_NOT_FOUND) {
    if (!writableSectionName(section)) {
      status = CFG_NOT_WRITABLE;
    } else if (s->buffered == 0 && position(s) != gfsSize(s->file)) {
      // The search stopped short of the end (and of any Ctrl-Z) because a read failed: a head
      // appended there would land in the middle of the file.
      status = CFG_READ_ERROR;
    } else {
      char head[kPathSize];
      head[0] = '[';
      std::memcpy(head + 1, section, static_cast<size_t>(requestedLength));
      head[requestedLength + 1] = ']';
      head[requestedLength + 2] = '\0';
      // The empty line ends a last line that had none, or stands before the head.
      status = insertLine(s, "");
      if (status == 0) status = insertLine(s, head);
    }
  }
  s->lineStart = 0;
  if (status != 0) cfgClose();
  return status;
}
