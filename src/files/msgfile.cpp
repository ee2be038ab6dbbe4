// SPDX-License-Identifier: MIT
// The error message file lookup.
//
// Map: 1. helpers   2. msgFileLookup (header, search, collection, generated texts)
//      3. msgStripMarkup, msgLookup, msgText
#include "files/msgfile.h"

#include <algorithm>
#include <cstring>

#include "files/handles.h"
#include "platform/platform.h"
#include "files/locate.h"
#include "runtime/codes.h"
#include "runtime/context.h"
#include "runtime/diag.h"
#include "text/chars.h"

namespace {

constexpr int32_t kWindow = 510;  // bytes read per probe or line
constexpr int32_t kStep = 505;    // a probe without a record number moves on by this much
constexpr const char* kFileName = "ERROR.DVR";

thread_local uint32_t lookupReads = 0;

// ---- 1. Helpers --------------------------------------------------------------------------------

// -1 when the seek or the read fails.
int32_t readAt(int32_t handle, int32_t offset, char* buffer, int32_t count) {
  if (gfsSeek(handle, offset, 0) < 0) return -1;
  ++lookupReads;
  return gfsRead(handle, buffer, count);
}

// The five characters of a 16-bit error number, zero-padded.
void fiveDigits(char* out, int32_t number) { numToPadded(out, 5, number & 0xFFFF); }

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The offset of the first record number in the window, or -1: a run of exactly five digits
// followed by a blank at the start of a line (after a line feed, or at the window's start when
// that is the file's start). A number inside a record's text ("65535 bytes") is no record.
int32_t findRecordNumber(const char* window, int32_t count, bool atFileStart) {
  for (int32_t i = 0; i + 5 < count; ++i) {
    if (i == 0 ? !atFileStart : window[i - 1] != '\n') continue;
    if (std::all_of(window + i, window + i + 5, isAsciiDigit) && window[i + 5] == ' ') return i;
  }
  return -1;
}

bool holdsAt(const char* line, int32_t lineLength, int32_t offset, const char* word) {
  int32_t n = static_cast<int32_t>(std::strlen(word));
  return offset + n <= lineLength && strEqualNoCase(line + offset, word, n) == 1;
}

enum class Part { Message, Reason, Remedy };

struct Lookup {
  const char* path;
  char key[6];
  uint16_t selection;
  char* output;
  int32_t capacity;  // characters the output takes before its terminator
  int32_t handle = 0;
  int32_t size = 0;
  bool outOfDescriptors = false;  // the open failed because the process had no descriptor left
};

// The header test: a form feed first, and the version "1.0.0" when the product name is there.
bool compatible(const char* header, int32_t count) {
  if (count < 1 || header[0] != '\f') return false;
  bool named = count >= 14 && strEqualNoCase(header + 7, "Dovrane", 7) == 1;
  bool versioned = count >= 6 && strEqualNoCase(header + 1, "1.0.0", 5) == 1;
  return !named || versioned;
}

int32_t half(int32_t low, int32_t high) { return static_cast<int32_t>((int64_t{low} + high) / 2); }

// The offset of the record of the key, or -1 when the file holds none.
int32_t search(Lookup& lookup) {
  char window[kWindow + 1];
  int32_t low = 0, high = lookup.size, last = 0;
  int32_t middle = half(low, high);
  for (;;) {
    if (middle == last || middle > high || middle < low) return -1;
    last = middle;
    // The window starts one byte early, so a line that begins at middle is seen to begin there.
    int32_t at = middle > 0 ? middle - 1 : 0;
    int32_t count = std::min(lookup.size - at, kWindow + (middle - at));
    if (readAt(lookup.handle, at, window, count) < count) return -1;
    int32_t run = findRecordNumber(window, count, at == 0);
    if (run < 0) {
      middle += kStep;
      if (middle < high) continue;
      high = half(low, high);
      middle = half(low, high);
      continue;
    }
    int comparison = std::memcmp(window + run, lookup.key, 5);
    if (comparison < 0) {
      const char* cr = static_cast<const char*>(std::memchr(window + run, '\r', count - run));
      low = at + (cr != nullptr ? static_cast<int32_t>(cr - window) : count);
      middle = half(low, high);
    } else if (comparison > 0) {
      high = middle != 0 ? middle : 1;
      middle = half(low, high);
    } else {
      return at + run;
    }
  }
}

// Copies the selected parts of the record at offset; the total length of the selected lines.
// A read or seek that fails inside the record sets *failed: the text would be cut, or read from
// the wrong place, so the lookup reports the failure instead of a text.
uint16_t collect(Lookup& lookup, int32_t offset, int32_t* copied, bool* failed) {
  char line[kWindow];
  uint16_t total = 0;
  Part part = Part::Message;
  const uint16_t selection = lookup.selection;
  for (;;) {
    int32_t wanted = std::min(lookup.size - offset, kWindow);
    if (wanted <= 0) break;
    int32_t count = readAt(lookup.handle, offset, line, wanted);
    if (count < 0) {
      *failed = true;
      break;
    }
    if (count == 0) break;
    const char* cr = static_cast<const char*>(std::memchr(line, '\r', count));
    int32_t length = cr != nullptr ? static_cast<int32_t>(cr - line) + 2 : count;
    int32_t present = std::min(length, count);  // a last line may lack its line feed
    bool take;
    if (part == Part::Message && holdsAt(line, present, 6, "REASON: ")) part = Part::Reason;
    if (part == Part::Message) {
      take = (selection & MSG_PART_MESSAGE) != 0;
    } else {
      if ((selection & (MSG_PART_REASON | MSG_PART_REMEDY)) == 0) break;
      if (part == Part::Reason && holdsAt(line, present, 6, "REMEDY: ")) part = Part::Remedy;
      if (part == Part::Reason) {
        take = (selection & MSG_PART_REASON) != 0;
      } else {
        // The remedy ends at the next record or at a form feed.
        if ((selection & MSG_PART_REMEDY) == 0 || line[0] == '\f' ||
            (present >= 5 && std::all_of(line, line + 5, isAsciiDigit)))
          break;
        take = true;
      }
    }
    if (take) {
      total = static_cast<uint16_t>(total + length);
      int32_t taken = std::min(present, lookup.capacity - *copied);
      std::memcpy(lookup.output + *copied, line, taken);
      *copied += taken;
    }
    offset += length;
  }
  return total;
}

// The text of a status other than 0 into the output; its full length.
uint16_t generatedText(const Lookup& lookup, uint16_t status, int raised) {
  char text[96];
  char code[6] = {};
  fiveDigits(code, raised);
  const char* pieces[6] = {};
  switch (status) {
    case MSG_INCOMPATIBLE_FILE:
      pieces[0] = "00120", pieces[1] = " DVR IEV ", pieces[2] = "INCOMPATIBLE ERROR.DVR FOUND LOOKING UP ERROR ",
      pieces[3] = lookup.key;
      break;
    case MSG_NOT_FOUND:
      pieces[0] = "00133", pieces[1] = " DVR IVE ", pieces[2] = "ERROR ", pieces[3] = lookup.key,
      pieces[4] = " NOT FOUND IN ERROR.DVR";
      break;
    case MSG_FILE_NOT_OPENED:
      // A file that is there but could not be opened for want of a descriptor is not "not found":
      // the text says why, so a program at its descriptor limit shows the real cause.
      pieces[0] = "00134", pieces[1] = " DVR CNO ",
      pieces[2] = lookup.outOfDescriptors ? "OUT OF FILE DESCRIPTORS OPENING ERROR.DVR LOOKING UP ERROR "
                                          : "ERROR.DVR NOT FOUND LOOKING UP ERROR ",
      pieces[3] = lookup.key;
      break;
    default:
      pieces[0] = "00147", pieces[1] = " DVR ELE ", pieces[2] = "ERROR ", pieces[3] = code,
      pieces[4] = " ENCOUNTERED LOOKING UP ERROR ", pieces[5] = lookup.key;
      break;
  }
  int32_t length = 0;
  for (const char* piece : pieces) {
    if (piece == nullptr) break;
    size_t n = std::strlen(piece);
    std::memcpy(text + length, piece, n);
    length += static_cast<int32_t>(n);
  }
  int32_t taken = std::min(lookup.capacity, length);
  std::memcpy(lookup.output, text, taken);
  lookup.output[taken] = '\0';
  return static_cast<uint16_t>(length);
}

}  // namespace

// ---- 2. msgFileLookup --------------------------------------------------------------------------

uint16_t msgFileLookup(const char* path, int16_t number, uint16_t selection, char* output, uint16_t size,
                       uint16_t* length) {
  lookupReads = 0;
  Lookup lookup{};
  lookup.path = path;
  fiveDigits(lookup.key, number);
  lookup.key[5] = '\0';
  lookup.selection = selection >= 1 && selection <= 7 ? selection : 0;
  lookup.output = output;
  lookup.capacity = size > 0 ? size - 1 : 0;
  char none[1];
  if (size == 0) lookup.output = none;  // no room even for a terminator: only the status tells

  uint16_t status = 0;
  int raised = 0;
  uint16_t total = 0;
  bool closing = false;  // a raise from the file's own close leaves it to the table
  errCatch(
      [&] {
        lookup.handle = gfsOpen(0, path, 0);
        if (lookup.handle == 0) {
          lookup.outOfDescriptors = plLastError() == PL_ERROR_TOO_MANY_OPEN_FILES;
          status = MSG_FILE_NOT_OPENED;
          return;
        }
        char header[kWindow];
        ++lookupReads;
        int32_t count = gfsRead(lookup.handle, header, kWindow);
        if (!compatible(header, count)) {
          closing = true;
          gfsClose(&lookup.handle);
          status = MSG_INCOMPATIBLE_FILE;
          return;
        }
        lookup.size = gfsSize(lookup.handle);
        int32_t record = search(lookup);
        if (record < 0) {
          closing = true;
          gfsClose(&lookup.handle);
          status = MSG_NOT_FOUND;
          return;
        }
        int32_t copied = 0;
        bool failed = false;
        total = collect(lookup, record, &copied, &failed);
        if (failed) {
          raised = static_cast<int>(plLastError() != 0 ? plLastError() : PL_ERROR_GEN_FAILURE);
          closing = true;
          gfsClose(&lookup.handle);
          status = MSG_LOOKUP_FAILED;
          return;
        }
        lookup.output[copied] = '\0';
        // The trailing line ends of the last part (its CR LF and the empty line's) are dropped,
        // unless at least that much was cut already.
        int32_t drop = 4 - (total - copied);
        if (drop > 0) {
          drop = std::min(drop, copied);
          copied -= drop;
          lookup.output[copied] = '\0';
          total = static_cast<uint16_t>(total - drop);
        }
        closing = true;
        gfsClose(&lookup.handle);
      },
      [&](int code) {
        // A file still open when the raise arrived is closed before the text is built.
        if (lookup.handle != 0 && !closing) {
          int32_t handle = lookup.handle;
          errCatch([&] { gfsClose(&handle); }, [](int) {});
          lookup.handle = 0;
        }
        status = MSG_LOOKUP_FAILED;
        raised = code;
      });
  if (status != 0) total = generatedText(lookup, status, raised);
  if (length != nullptr) *length = total;
  return status;
}

// ---- 3. Markup, msgLookup, msgText -------------------------------------------------------------

uint16_t msgStripMarkup(char* text, uint16_t length) {
  if (std::strstr(text, "CHECK Failure") != nullptr || std::strlen(text) != length) return length;
  char* write = text;
  for (const char* read = text; *read != '\0';) {
    const char* close = *read == '<' ? std::strchr(read + 1, '>') : nullptr;
    if (close == nullptr) {
      *write++ = *read++;
      continue;
    }
    read = close + 1;
    if (*read == ' ') ++read;
  }
  *write = '\0';
  return static_cast<uint16_t>(write - text);
}

uint16_t msgLookup(int16_t number, char* output) {
  // The per-thread message record is not consulted: nothing in this library fills it.
  char path[MSG_PATH_SIZE];
  const char* file = cfgLocate(kFileName, path, sizeof path) == 0 ? path : kFileName;
  uint16_t length = 0;
  uint16_t status = msgFileLookup(file, number, MSG_PART_MESSAGE, output, MSG_LOOKUP_SIZE, &length);
  if (status == MSG_NOT_FOUND) return status;
  msgStripMarkup(output, std::min<uint16_t>(length, MSG_LOOKUP_SIZE));
  return status;
}

uint16_t msgText(int16_t number, char* output) {
  char text[MSG_LOOKUP_SIZE];
  uint16_t status = msgLookup(number, text);
  size_t length = std::strlen(text);
  if (length < static_cast<size_t>(MSG_PREFIX_LENGTH)) {
    output[0] = '\0';
  } else {
    std::memcpy(output, text + MSG_PREFIX_LENGTH, length - MSG_PREFIX_LENGTH + 1);
  }
  return status;
}

uint32_t msgLastLookupReads() { return lookupReads; }
