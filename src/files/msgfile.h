// SPDX-License-Identifier: MIT
// The error message file ERROR.DVR: the message, reason and remedy of every error number.
//
// The file starts with a header line (form feed, the version "1.0.0", a blank, "Dovrane") and
// holds records in ascending order of their numbers; every line ends with CR LF. A record is its
// first line ("NNNNN DVR MMM message": five digits, the product tag, a three-letter mnemonic),
// further message lines, then the reason from the line with "REASON: " at offset 6 and the remedy
// from the line with "REMEDY: " at offset 6, up to the next record.
//
// A lookup is a binary search over byte offsets (no index; each probe one seek and one read of at
// most 510 bytes). It always yields a text: when the file is missing (134), of the wrong kind
// (120), lacks the number (133) or a failure is raised meanwhile (147), it builds a text of the
// same shape as a record's first line. Nothing is raised out of these functions and nothing is
// kept between calls, so any thread may call.
#pragma once

#include <cstdint>

enum : uint16_t {
  MSG_PART_MESSAGE = 1,
  MSG_PART_REASON = 2,
  MSG_PART_REMEDY = 4,
};

constexpr int MSG_PREFIX_LENGTH = 14;    // "NNNNN DVR MMM "
constexpr int MSG_LOOKUP_SIZE = 255;     // the output of msgLookup, terminator included
constexpr int MSG_TEXT_SIZE = MSG_LOOKUP_SIZE - MSG_PREFIX_LENGTH;  // the output of msgText
constexpr int MSG_PATH_SIZE = 128;       // the path buffer msgLookup gives cfgLocate for ERROR.DVR

// The text of a number without its 14-character prefix, into at least 241 characters; the status.
uint16_t msgText(int16_t number, char* output);
// The text of a number with its prefix, markup removed, from the ERROR.DVR that the configuration
// search finds (else the one in the current directory), into at least 255 characters; the status.
uint16_t msgLookup(int16_t number, char* output);
// The selected parts (a sum of MSG_PART_*; any value outside 1 to 7 selects none) of the record of
// a number, cut to size - 1 characters and terminated. The length, when asked for, is the full
// length before cutting (for a record: its selected lines, less the up to four characters of its
// trailing line ends that were dropped). Numbers are the 16-bit error numbers, so a negative one stands for its
// unsigned value (-25536 is 40000).
uint16_t msgFileLookup(const char* path, int16_t number, uint16_t selection, char* output, uint16_t size,
                       uint16_t* length);
// Removes the tags in angle brackets, each with one blank after it, from a text whose length is
// the given one and that does not hold "CHECK Failure"; the new length.
uint16_t msgStripMarkup(char* text, uint16_t length);

// The number of reads the calling thread's last msgFileLookup made (for benchmarks).
uint32_t msgLastLookupReads();
