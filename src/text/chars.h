// SPDX-License-Identifier: MIT
// Character classes, case tables and the counted string routines.
//
// Bytes are classified through fixed tables instead of the locale, so keyword matching, blank
// skipping and number parsing behave the same everywhere. The counted routines look at exactly
// the count they are given and never stop at a terminator. No state; safe on any thread.
#pragma once

#include <array>
#include <cstdint>

enum : uint8_t {
  CHR_WHITE = 64,   // tab, line feed, carriage return, space
  CHR_DIGIT = 32,   // 0 to 9
  CHR_LETTER = 16,  // A to Z, a to z
};

// Constant 256-entry tables, indexed by the byte value.
extern const std::array<uint8_t, 256> chrClass;
extern const std::array<uint8_t, 256> chrLower;
extern const std::array<uint8_t, 256> chrUpper;

inline bool chrIsWhite(char c) { return (chrClass[static_cast<uint8_t>(c)] & CHR_WHITE) != 0; }
inline bool chrIsDigit(char c) { return (chrClass[static_cast<uint8_t>(c)] & CHR_DIGIT) != 0; }
inline bool chrIsLetter(char c) { return (chrClass[static_cast<uint8_t>(c)] & CHR_LETTER) != 0; }
inline char chrToLower(char c) { return static_cast<char>(chrLower[static_cast<uint8_t>(c)]); }
inline char chrToUpper(char c) { return static_cast<char>(chrUpper[static_cast<uint8_t>(c)]); }

// 1 when the first n bytes of a and b agree after lower-casing both (1 for n = 0), else 0.
int strEqualNoCase(const char* a, const char* b, int n);
// Index of the first byte b among the first n bytes of text; n when there is none.
int strIndexOfByte(const char* text, int n, char b);
// Copies n bytes upper-cased; returns n; writes no terminator.
int strCopyUpper(char* destination, const char* source, int n);
// Number of leading white-space bytes (by the class table), at most n.
int strSpanBlanks(const char* text, int n);
// First byte that is neither a space nor a tab (only these two).
const char* strSkipBlanks(const char* text);
char* strSkipBlanks(char* text);
// Length of a terminated text without its trailing white space.
int strTrimmedLength(const char* text);
// Index of the first b in a terminated text, or of its terminator.
int strIndexOrEnd(const char* text, char b);
// Index of the first occurrence of s in t; the length of t when s does not occur.
int strFind(const char* t, const char* s);
