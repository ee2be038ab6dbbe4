// SPDX-License-Identifier: MIT
// The configuration reader and writer: line-by-line access to one section of DVR.INI.
//
// Each thread has one current reader, its ConfigState (ctxConfigState). Opening while a reader is
// open saves the open one on the heap; closing the inner reader brings the outer one back exactly
// where it was. None of the operations takes a reader argument.
//
// The file as read: lines end at a line feed; a carriage return is dropped wherever it stands; a
// Ctrl-Z byte ends the file (the bytes before it on its line still form a line). A section head
// is a line whose first byte that is not a space or tab is "[" with a "]" somewhere after it; the
// name lies between them, trimmed of spaces and tabs, compared ignoring case. Comment lines begin
// with ";" after blanks. The next head ends the section.
//
// Statuses are the CFG_ codes of config/codes.h. Write failures of the file raise through the
// caller's error frame (the reader stays open; the caller's handler closes it).
#pragma once

#include <cstdint>

#include "config/codes.h"
#include "config/state.h"

constexpr int CFG_BUFFER_SIZE = 2048;
constexpr int CFG_WORK_LINE = 280;      // the work area of short reads; lines up to 278 characters
constexpr int CFG_SEARCH_LIMIT = 255;   // section search: lines up to 253 characters
// Longest line cfgInsertLine accepts. The tail moves in steps of 2048 - (length + 2) bytes, so a
// longer line could not move it at all.
constexpr int CFG_INSERT_MAX = 2045;

// Opens fileName (null or empty: "DVR.INI", located by cfgLocate) on the named section (null:
// none, the reader stands at the start of the file). Nonzero update opens it for reading and
// writing; a missing section head is then appended at the end. 0 or CFG_FILE_NOT_FOUND,
// CFG_SECTION_NOT_FOUND, CFG_OPEN_FAILED, CFG_NO_MEMORY, CFG_LINE_TOO_LONG, CFG_NOT_WRITABLE
// (update mode: a section name that cannot be written as a head line). A failed open needs no
// cfgClose. May raise 12703 (no memory for the state) or a write failure.
uint16_t cfgOpen(const char* fileName, const char* section, int16_t update);
// Closes the current reader (the enclosing one becomes current again). Always 0.
uint16_t cfgClose();
// The next line of the section that is not a comment, terminated, cut to size - 1 characters
// when size is below 280 (a size of 0 stores nothing). CFG_NOT_OPEN, CFG_END_OF_SECTION,
// CFG_LINE_TOO_LONG (over 278 characters, or over size - 2 when size is 280 or more).
uint16_t cfgReadLine(char* destination, uint16_t size);
// As cfgReadLine, also passing over blank lines. CFG_END_OF_SECTION when no reader is open.
uint16_t cfgReadEntry(char* destination, uint16_t size);
// Update mode: inserts text and a carriage return and line feed at the current position; the
// reader then stands after the new line. CFG_NOT_OPEN, CFG_NOT_WRITABLE (not in update mode, or
// over 2045 characters), CFG_READ_ERROR. The new content goes to a file beside the original and
// replaces it in one step, so a failure leaves the old file or the whole new one; after the
// replace, CFG_OPEN_FAILED when the file cannot be opened again, CFG_END_OF_SECTION when the
// read past the new line fails (the file holds the line either way).
uint16_t cfgInsertLine(const char* text);

// Internal steps, exposed for the keyword layer and tests.
// Raw line read with a limit: at most limit - 2 characters; the destination holds at least limit
// bytes. A limit of 0 skips one line and stores nothing, not even a terminator.
uint16_t cfgGetLine(char* destination, int limit);
// Moves the unread bytes to the buffer start and reads after them. 0, or CFG_READ_ERROR.
uint16_t cfgFill();
// Repositions the buffer at file offset position and refills.
uint16_t cfgSeek(int32_t position);
