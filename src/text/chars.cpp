// SPDX-License-Identifier: MIT
#include "text/chars.h"

namespace {

// Bytes not listed here keep class 0, including vertical tab, form feed and everything from 128
// up, so they are neither white, digit nor letter.
constexpr std::array<uint8_t, 256> makeClass() {
  std::array<uint8_t, 256> table{};
  for (int c : {9, 10, 13, 32}) table[c] = CHR_WHITE;
  for (int c = '0'; c <= '9'; ++c) table[c] = CHR_DIGIT;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = CHR_LETTER;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = CHR_LETTER;
  return table;
}

// Starts as the identity and then redirects 26 entries: makeCase('A', 'a') sends 65 to 97 and
// leaves digits, punctuation and bytes from 128 up unchanged.
constexpr std::array<uint8_t, 256> makeCase(int from, int to) {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<uint8_t>(c);
  for (int c = 0; c < 26; ++c) table[from + c] = static_cast<uint8_t>(to + c);
  return table;
}

}  // namespace

// Being constexpr, the tables are filled at compile time and can be used during static
// initialisation; the extern declarations in the header give them external linkage.
constexpr std::array<uint8_t, 256> chrClass = makeClass();
constexpr std::array<uint8_t, 256> chrLower = makeCase('A', 'a');
constexpr std::array<uint8_t, 256> chrUpper = makeCase('a', 'A');

int strEqualNoCase(const char* a, const char* b, int n) {
  for (int i = 0; i < n; ++i)
    if (chrToLower(a[i]) != chrToLower(b[i])) return 0;
  return 1;
}

int strIndexOfByte(const char* text, int n, char b) {
  for (int i = 0; i < n; ++i)
    if (text[i] == b) return i;
  return n;
}

int strCopyUpper(char* destination, const char* source, int n) {
  for (int i = 0; i < n; ++i) destination[i] = chrToUpper(source[i]);
  return n;
}

int strSpanBlanks(const char* text, int n) {
  int i = 0;
  while (i < n && chrIsWhite(text[i])) ++i;
  return i;
}

const char* strSkipBlanks(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

char* strSkipBlanks(char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

int strTrimmedLength(const char* text) {
  int length = 0;
  while (text[length] != '\0') ++length;
  while (length > 0 && chrIsWhite(text[length - 1])) --length;
  return length;
}

int strIndexOrEnd(const char* text, char b) {
  int i = 0;
  while (text[i] != '\0' && text[i] != b) ++i;
  return i;
}

// An empty s matches at 0. With t "abcab" and s "abd", the try at 3 runs into the terminator after
// "ab", the search stops, and the result is 5, the length of t.
int strFind(const char* t, const char* s) {
  int start = 0;
  for (; t[start] != '\0'; ++start) {
    int k = 0;
    while (s[k] != '\0' && t[start + k] == s[k]) ++k;
    if (s[k] == '\0') return start;
    if (t[start + k] == '\0') break;  // t ended inside a partial match: no later start can fit
  }
  while (t[start] != '\0') ++start;
  return start;
}
