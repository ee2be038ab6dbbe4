// SPDX-License-Identifier: MIT
// Keyword lines and parameter values.
#include "config/keywords.h"

#include <cstring>

#include "config/catalog.h"
#include "config/reader.h"
#include "config/state.h"
#include "runtime/context.h"
#include "text/chars.h"

// Splits entry lines into keyword and value and converts the value to the type asked for.
// cfgNextKeyword stores the line in the ConfigState, and cfgGetParameter takes the value from that
// stored line, so it must be called after it and before the next read. Both report a syntax error
// before returning its status. The two parse functions work only on the field they are given and
// report nothing.
uint16_t cfgNextKeyword(uint16_t* code) {
  ConfigState* s = ctxConfigState();
  for (;;) {
    // Cleared before the read, so that after a failed one cfgGetParameter finds an empty value
    // instead of the previous line's.
    s->entryLength = 0;
    char line[CFG_WORK_LINE];
    uint16_t status = cfgReadEntry(line, sizeof line);
    if (status != 0) return status;
    int length = static_cast<int>(std::strlen(line));
    if (length > CFG_WORK_LINE) length = CFG_WORK_LINE;
    // Stored before the syntax checks, because the error report prints this line.
    std::memcpy(s->entryLine, line, static_cast<size_t>(length));
    s->entryLine[length] = '\0';
    s->entryLength = static_cast<int16_t>(length);

    // A result equal to length means there is no equal sign. REMARK lines go through this check
    // too, so they also need one.
    int equal = strIndexOfByte(line, length, '=');
    if (equal == length) {
      cfgError(1, MSG_CFG_MISSING_EQUAL);
      return CFG_MISSING_EQUAL;
    }
    // Spaces between the keyword and the equal sign do not count; one in the first column does.
    int keywordLength = equal;
    // "LOG  =5" has its equal sign at 5 and two spaces, which leaves 3 and matches LOG. A space
    // inside the word falls within the compared characters and prevents a match.
    for (int i = 1; i < equal; ++i)
      if (line[i] == ' ') --keywordLength;
    *code = msgFindKeyword(line, static_cast<int16_t>(keywordLength));
    if (*code == 0) {
      cfgError(1, MSG_CFG_INVALID, msgFind(MSG_CFG_KEYWORD)->text);
      return CFG_BAD_KEYWORD;
    }
    if (*code != CFG_KEYWORD_REMARK) return 0;
  }
}

uint16_t cfgGetParameter(uint16_t type, void* destination, size_t destinationSize) {
  const ConfigState* s = ctxConfigState();
  int length = s->entryLength;
  if (length < 0 || length > CFG_WORK_LINE) length = 0;
  const char* line = s->entryLine;
  // Without an equal sign (no keyword line read) the value is empty.
  int start = strIndexOfByte(line, length, '=');
  // In "DEBUG = YES" the sign is at 6, so start moves to 7 and past the space to 8; the value is
  // the 3 characters up to 11.
  start = start < length ? start + 1 : length;
  while (start < length && line[start] == ' ') ++start;
  int end = start;
  while (end < length && (type == CFG_PARAM_REST || line[end] != ' ')) ++end;
  const char* value = line + start;
  const int16_t n = static_cast<int16_t>(end - start);
  if (n == 0) {
    cfgError(1, MSG_CFG_MISSING_VALUE);
    return CFG_MISSING_VALUE;
  }
  switch (type) {
    case CFG_PARAM_WORD:
    case CFG_PARAM_REST: {
      // A destination too short for the value gets it cut to fit, terminated.
      if (destinationSize == 0) return 0;
      // A value of 8 characters in 8 bytes is cut to 7, which leaves room for the terminator.
      size_t copy = static_cast<size_t>(n) < destinationSize ? static_cast<size_t>(n) : destinationSize - 1;
      char* text = static_cast<char*>(destination);
      std::memcpy(text, value, copy);
      text[copy] = '\0';
      return 0;
    }
    case CFG_PARAM_INTEGER: {
      int32_t number = 0;
      // The whole word must be consumed: "12a" gives 2 instead of 3 and is refused, as is a result
      // of 0.
      if (cfgParseInteger(&number, value, n) != n) {
        cfgError(1, MSG_CFG_INVALID, msgFind(MSG_CFG_INTEGER)->text);
        return CFG_BAD_INTEGER;
      }
      *static_cast<int32_t*>(destination) = number;
      return 0;
    }
    case CFG_PARAM_BOOLEAN:
      if (cfgParseBoolean(static_cast<uint8_t*>(destination), value, n) != 0) {
        cfgError(1, MSG_CFG_INVALID, msgFind(MSG_CFG_BOOLEAN)->text);
        return CFG_BAD_BOOLEAN;
      }
      return 0;
    default:
      return 0;
  }
}

int cfgParseInteger(int32_t* value, const char* text, int16_t length) {
  int i = 0;
  while (i < length && chrIsWhite(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t number = 0;
  int digits = 0;
  for (; i < length && chrIsDigit(text[i]); ++i, ++digits) {
    number = number * 10 + (text[i] - '0');
    // Tested after each digit, so the 64-bit number stays far from overflow however long the field
    // is.
    if (number > 2147483647) return 0;  // -2147483648 overflows as well
  }
  if (digits == 0) return 0;
  *value = static_cast<int32_t>(negative ? -number : number);
  return i;
}

int cfgParseBoolean(uint8_t* value, const char* text, int16_t length) {
  if (length == 1 && (text[0] == '1' || text[0] == '0')) {
    *value = text[0] == '1' ? 1 : 0;
    return 0;
  }
  for (uint16_t number = MSG_WORD_FIRST; number <= MSG_WORD_LAST; ++number) {
    const CatalogRecord* word = msgFind(number);
    if (word == nullptr) continue;
    // A single letter takes the first word it begins: "o" meets ON before OFF and gives 1.
    bool decides = length == 1 ? chrToLower(word->text[0]) == chrToLower(text[0])
                               : word->length == length && strEqualNoCase(word->text, text, length) != 0;
    if (decides) {
      // The words alternate true and false: YES, NO, ON, OFF, TRUE, FALSE.
      *value = (number - MSG_WORD_FIRST) % 2 == 0 ? 1 : 0;
      return 0;
    }
  }
  return 1;
}
