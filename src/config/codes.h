// SPDX-License-Identifier: MIT
// Status codes of the configuration reader and the keyword parser, each defined once here.
//
// Range 3701-3740 (CFG_). 0 is success. The reader's codes also pass through the keyword layer.
#pragma once

#include <cstdint>

#define VADEVEV_CONFIG_CODES(X)                                                               \
  X(CFG_FILE_NOT_FOUND, 3701, "the file cannot be located")                                    \
  X(CFG_SECTION_NOT_FOUND, 3703, "the file holds no head with the requested section name")     \
  X(CFG_NOT_OPEN, 3704, "no reader is open on this thread")                                    \
  X(CFG_READ_ERROR, 3706, "a read from the file failed while inserting")                       \
  X(CFG_NOT_WRITABLE, 3707, "the reader is not in update mode, or the line cannot be written") \
  X(CFG_END_OF_SECTION, 3708, "no further line in the section")                                \
  X(CFG_NO_MEMORY, 3710, "no memory for the saved reader or the buffer")                       \
  X(CFG_MISSING_VALUE, 3713, "missing parameter value")                                        \
  X(CFG_BAD_INTEGER, 3716, "invalid integer parameter")                                        \
  X(CFG_BAD_BOOLEAN, 3717, "invalid boolean parameter")                                        \
  X(CFG_BAD_KEYWORD, 3718, "invalid keyword")                                                  \
  X(CFG_MISSING_EQUAL, 3719, "missing equal sign")                                             \
  X(CFG_OPEN_FAILED, 3729, "the file was located but does not open")                           \
  X(CFG_LINE_TOO_LONG, 3740, "a line is longer than the limit of the read that met it")

enum ConfigCode : uint16_t {
#define VADEVEV_CONFIG_CODE_ENUM(name, number, text) name = number,
  VADEVEV_CONFIG_CODES(VADEVEV_CONFIG_CODE_ENUM)
#undef VADEVEV_CONFIG_CODE_ENUM
};

// The constant's name of a configuration code ("CFG_END_OF_SECTION"), "0" for success, or null
// for another number.
const char* cfgCodeName(int code);
