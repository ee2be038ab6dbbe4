// SPDX-License-Identifier: MIT
// Keyword lines of DVR.INI: keyword, equal sign, value.
//
// The keyword starts in the first column; spaces before the equal sign are allowed (a tab or a
// leading blank is not); it is matched against the catalog's keywords ignoring case, over exactly
// its length. The value begins after the first "=" and the spaces that follow it. REMARK lines
// are passed over. Every syntax error is reported (cfgError, exit code 1) before its status is
// returned; in a console program that report ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/codes.h"

enum : uint16_t { CFG_KEYWORD_REMARK = 54, CFG_KEYWORD_DEBUG = 63, CFG_KEYWORD_COMDLL = 64 };

// Parameter types of cfgGetParameter.
enum : uint16_t {
  CFG_PARAM_WORD = 1,     // up to the first space; text with terminator
  CFG_PARAM_INTEGER = 2,  // the word as a whole decimal integer; int32_t
  CFG_PARAM_BOOLEAN = 3,  // the word as a boolean word; uint8_t 1 or 0
  CFG_PARAM_REST = 4,     // the rest of the line, spaces included; text with terminator
};

// Reads the next entry line of the current reader into its state and gives its keyword code.
// 0, CFG_END_OF_SECTION (also when no reader is open), CFG_BAD_KEYWORD, CFG_MISSING_EQUAL, or a
// reader status (CFG_LINE_TOO_LONG for a line over 278 characters).
uint16_t cfgNextKeyword(uint16_t* code);
// The value of the current keyword line as type. Text types write at most destinationSize bytes:
// a longer value is cut to destinationSize - 1 characters and terminated. The integer and boolean
// destination is written only when the value is valid. 0, CFG_MISSING_VALUE, CFG_BAD_INTEGER,
// CFG_BAD_BOOLEAN; another type stores nothing and gives 0.
uint16_t cfgGetParameter(uint16_t type, void* destination, size_t destinationSize);

// The number of characters consumed (leading white space, sign, digits), or 0 when the field
// holds no valid integer (no digit, or outside -2147483647..2147483647).
int cfgParseInteger(int32_t* value, const char* text, int16_t length);
// 0 with the value stored when the field is "1", "0" or a boolean word (a single letter decides
// by the first word it begins); 1 and nothing stored when not.
int cfgParseBoolean(uint8_t* value, const char* text, int16_t length);
