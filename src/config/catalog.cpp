// SPDX-License-Identifier: MIT
// The message catalog, its lookups, and the configuration error report.
#include "config/catalog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/state.h"
#include "runtime/context.h"
#include "runtime/fatal.h"
#include "runtime/windowed.h"
#include "text/chars.h"

namespace {

// Holds the numbered texts as constant tables and turns a message number into a framed report.
// msgFind picks a group's table through msgGroup and scans it, while msgFindKeyword goes the other
// way, from a name to its number. cfgError looks up and formats a message and hands it to
// cfgReport, which has cfgFormatReport frame it and then prints it or shows a box. The tables
// never change. The library name and the report channel are the only state kept here, and the
// reader's position comes from the ConfigState that ctxConfigState gives.
constexpr int16_t textLength(const char* text) {
  int16_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

constexpr CatalogRecord keyword(uint16_t number, const char* text, uint8_t a1 = 1, uint8_t a2 = 1) {
  return {number, CATALOG_KEYWORD, a1, a2, textLength(text), text};
}
// The text may be used as a printf format, so its conversions must match what callers of cfgError
// pass: 302 takes one string, while 303 takes nothing.
constexpr CatalogRecord message(uint16_t number, const char* text) {
  return {number, CATALOG_MESSAGE, 0, 0, textLength(text), text};
}
// cfgParseBoolean reads the value from the number: an even distance from 1501 means true. A new
// word must keep that alternation.
constexpr CatalogRecord word(uint16_t number, const char* text) {
  return {number, CATALOG_WORD, 0, 0, textLength(text), text};
}
// Scans stop at the null text, so each table has to end with this record.
constexpr CatalogRecord kEnd{0, 0, 0, 0, 0, nullptr};

// Group 0: the keywords, in lookup order (the first DMACHECK wins).
constexpr CatalogRecord keywordRecords[] = {
    keyword(54, "REMARK", 0, 0), keyword(114, "PATCH"), keyword(32, "PASSWORD"),
    keyword(27, "SILENT"), keyword(22, "USERS"), keyword(31, "DBNAME", 1, 2),
    keyword(207, "SILENTMODE"), keyword(211, "BATCHPRIORITY"), keyword(63, "DEBUG"),
    keyword(64, "COMDLL"), keyword(65, "INMESSAGE"), keyword(66, "OUTMESSAGE"),
    keyword(67, "SERVERNAMES"), keyword(68, "SESSIONS"), keyword(69, "COMMANDS"),
    keyword(70, "ADAPTER"), keyword(71, "NAMES"), keyword(72, "REMOTEDBNAME"),
    keyword(73, "APPLIDPATH"), keyword(20, "LOG"), keyword(44, "MODENAME"),
    keyword(50, "SESSIONLIM"), keyword(52, "TRANID"), keyword(74, "COUNTRY"),
    keyword(76, "REMOTEGROUP"), keyword(77, "SERVERNAME"), keyword(78, "DBNAMEAPPLID"),
    keyword(88, "NETCHECK"), keyword(89, "NETCHECKTYPE"), keyword(181, "LISTENPORT"),
    keyword(91, "SERVERPATH"), keyword(182, "DELAYSENDS"), keyword(105, "ACTIVITYLOG"),
    keyword(82, "DBPARTNER"), keyword(122, "DMACHECK"), keyword(126, "FERSLONG"),
    keyword(121, "IBMNETBIOS"), keyword(83, "PARTNERPATH"), keyword(120, "RXDELAYTIME"),
    keyword(90, "SYMBOLTABLE"), keyword(119, "TXDELAYTIME"), keyword(122, "DMACHECK"),
    keyword(2, "STOP"), keyword(75, "TRACEFILE"), keyword(3, "EXCEPTIONCHECK"),
    keyword(154, "FRONTENDLOAD"), keyword(195, "SEARCHCONTEXT"), keyword(196, "NDSLOGINID"),
    keyword(197, "NDSLOGINPASSWORD"), keyword(198, "NWADVERTISEMODE"), keyword(16, "RETRY"),
    keyword(138, "PREFERREDNAMESERVICE"), keyword(102, "CLIENTNAME"), keyword(159, "MAIL_ID"),
    keyword(160, "ADAPTER_ID"), keyword(161, "NETWORK_ID"), keyword(162, "APP_ID"),
    keyword(117, "CONNECTTIMEOUT"), keyword(118, "CONNECTPAUSETICKS"),
    keyword(179, "SETZEROLENGTHSTRINGSTONULL"), keyword(95, "SERVERPREFIX"),
    keyword(19, "NETPREFIX"), keyword(209, "SECUREAPI"), keyword(210, "NEGOTIATEAPI"),
    kEnd,
};
// A keyword added or dropped must change this count too, or the build stops.
static_assert(sizeof keywordRecords / sizeof keywordRecords[0] == 65, "64 keywords and the end");

// Group 300: the configuration error messages.
constexpr CatalogRecord messageRecords[] = {
    message(301, "error found in file %s at line number %d"),
    message(302, "invalid %s"),
    message(303, "keyword"),
    message(304, "parameter"),
    message(305, "section [%s]"),
    message(306, "boolean parameter"),
    message(307, "integer parameter"),
    message(308, "insufficient work space"),
    message(309, "%s"),
    message(310, "parameter out of range"),
    message(311, "missing equal sign"),
    message(312, "missing parameter value"),
    message(313, "Load of External Library %s failed with error %d"),
    kEnd,
};

// Group 1500: the boolean words. The server program's console prompts that follow them in the
// product are not part of this library.
constexpr CatalogRecord wordRecords[] = {
    word(1501, "YES"), word(1502, "NO"), word(1503, "ON"),
    word(1504, "OFF"), word(1505, "TRUE"), word(1506, "FALSE"),
    kEnd,
};

// Shared by the groups without texts: a scan meets the end record at once and msgFind gives null.
constexpr CatalogRecord emptyRecords[] = {kEnd};

constexpr const char* kDefaultLibraryName = "VADEVEV";
constexpr const char* kCaption = "DVR.INI File Error";
constexpr int kPieceSize = 256;    // each framed piece is formatted in this many bytes
constexpr int kMessageSize = 300;  // the formatted message of cfgError

// Only the pointer is kept, so a name that is set must stay valid for as long as reports can be
// made.
std::atomic<const char*> libraryName{kDefaultLibraryName};
std::atomic<int> reportChannel{CFG_REPORT_AUTOMATIC};

// Appends text to the report, cut to the report's remaining room below limit.
void append(char* report, int* used, int limit, const char* text) {
  int n = static_cast<int>(std::strlen(text));
  // With limit 255 and 250 bytes used, a text of 10 is cut to 5 and the terminator lands at index
  // 255. The buffer therefore needs limit + 1 bytes.
  if (n > limit - *used) n = limit - *used;
  // Covers an empty text, a full report and a limit already below *used; the report then stays as
  // it is.
  if (n <= 0) return;
  std::memcpy(report + *used, text, static_cast<size_t>(n));
  *used += n;
  report[*used] = '\0';
}

// piece = prefix + text, cut to the piece's size.
void joinPiece(char* piece, const char* prefix, const char* text) {
  int used = 0;
  // append writes nothing for an empty text, so the piece is terminated here first.
  piece[0] = '\0';
  append(piece, &used, kPieceSize - 1, prefix);
  append(piece, &used, kPieceSize - 1, text);
}

}  // namespace

// The groups must stand in ascending order of first, because each one ends where the next begins.
// A record numbered outside its group's range would not be found by msgFind.
const CatalogGroup catalogGroups[] = {
    {0, keywordRecords},   {300, messageRecords}, {500, emptyRecords}, {600, emptyRecords},
    {1000, emptyRecords},  {1100, emptyRecords},  {1200, emptyRecords}, {1500, wordRecords},
    {0, nullptr},
};

const CatalogRecord* msgGroup(uint16_t number) {
  for (const CatalogGroup* group = catalogGroups;; ++group) {
    const CatalogGroup* next = group + 1;
    // Tested before the range, since the closing entry's first is 0 and gives no upper bound. It
    // also ends the loop: 1506 and 40000 both get the last group.
    if (next->records == nullptr) return group->records;
    // For 305, the entry starting at 300 matches because the next starts at 500.
    if (group->first <= number && number < next->first) return group->records;
  }
}

const CatalogRecord* msgFind(uint16_t number) {
  if (number == 0) return nullptr;
  for (const CatalogRecord* record = msgGroup(number); record->text != nullptr; ++record)
    if (record->number == number) return record;
  return nullptr;
}

uint16_t msgFindKeyword(const char* text, int16_t length) {
  // Lengths are compared first, so a keyword that merely begins with the text does not match: LOG
  // finds 20, not a longer name. The text needs no terminator at length.
  for (const CatalogRecord* record = catalogGroups[0].records; record->text != nullptr; ++record)
    if (record->length == length && strEqualNoCase(record->text, text, length)) return record->number;
  return 0;
}

void cfgSetLibraryName(const char* name) { libraryName.store(name != nullptr ? name : kDefaultLibraryName); }
const char* cfgLibraryName() { return libraryName.load(); }

void cfgSetReportChannelForTest(CfgReportChannel channel) { reportChannel.store(channel); }

void cfgFormatReport(char* report, const char* message) {
  const ConfigState* s = ctxConfigState();
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "\n%s: ", cfgLibraryName());
  // Measured from the buffer, not taken from snprintf, whose result would count the characters cut
  // from a long library name.
  const int prefixLength = static_cast<int>(std::strlen(prefix));
  const int limit = CFG_REPORT_SIZE - 1;

  // The message and the final line end always stay in the report; the pieces that say where the
  // reader stands are cut to the room that is left before them.
  char messagePiece[kPieceSize];
  joinPiece(messagePiece, prefix, message != nullptr ? message : "");
  // Reserves the message piece and the final line feed. With the default name the prefix has 10
  // characters, so "invalid keyword" makes a piece of 25 and leaves 499 - 25 - 1 = 473 for the
  // frame.
  const int frameLimit = limit - static_cast<int>(std::strlen(messagePiece)) - 1;

  int used = 0;
  report[0] = '\0';
  char piece[kPieceSize];
  if (s->filePath[0] != '\0') {
    // A path that does not fit its piece keeps its end (the file's own name), marked as cut with
    // "...", so the report never names another file.
    const CatalogRecord* where = msgFind(MSG_CFG_WHERE);
    int fixed = prefixLength + std::snprintf(nullptr, 0, where->text, "", s->lineNumber);
    // The path must fit both its own piece and the frame: with a frame limit of 473, 255 - 48
    // leaves 207.
    int room = (frameLimit < kPieceSize - 1 ? frameLimit : kPieceSize - 1) - fixed;
    const char* path = s->filePath;
    int pathLength = static_cast<int>(std::strlen(path));
    char shortened[kPieceSize];
    if (pathLength > room && room > 3) {
      // With room 207, a path of 250 keeps its last 204 characters after the three dots.
      std::snprintf(shortened, sizeof shortened, "...%s", path + pathLength - (room - 3));
      path = shortened;
    }
    int n = std::snprintf(piece, sizeof piece, "%s", prefix);
    std::snprintf(piece + n, sizeof piece - static_cast<size_t>(n), where->text, path, s->lineNumber);
    append(report, &used, frameLimit, piece);
  }
  if (s->section[0] != '\0') {
    int n = std::snprintf(piece, sizeof piece, "%s", prefix);
    std::snprintf(piece + n, sizeof piece - static_cast<size_t>(n), msgFind(MSG_CFG_SECTION)->text, s->section);
    append(report, &used, frameLimit, piece);
  }
  // Added even when no entry line is held; the report then shows the prefix alone on that line.
  joinPiece(piece, prefix, s->entryLine);
  append(report, &used, frameLimit, piece);
  // From here the full limit applies, which opens the room reserved above: 473 + 25 + 1 is exactly
  // 499.
  append(report, &used, limit, messagePiece);
  append(report, &used, limit, "\n");
}

int cfgReport(uint16_t exitCode, const char* message) {
  char report[CFG_REPORT_SIZE];
  cfgFormatReport(report, message);
  int channel = reportChannel.load();
  // The run-time is asked only in automatic mode; a channel set by a test decides alone.
  bool box = channel == CFG_REPORT_MESSAGE_BOX ||
             (channel == CFG_REPORT_AUTOMATIC && (rtIsService() != 0 || rtIsWindowedProgram() != 0));
  if (box) return ReportMessage(1, 0, 1, 0, RT_STYLE_CONFIG_ERROR, report, kCaption);
  std::fputs(report, stdout);
  // Nothing is returned after this, so rtExit must not come back.
  rtExit(exitCode);
}

int cfgError(uint16_t exitCode, int number, ...) {
  char text[kMessageSize];
  // The range test comes before the cast, which would otherwise wrap 65837 to 301 and find the
  // wrong text. number is an int because va_start needs a last parameter whose type promotion does
  // not change.
  const CatalogRecord* record = number > 0 && number <= 0xFFFF ? msgFind(static_cast<uint16_t>(number)) : nullptr;
  if (record != nullptr) {
    va_list arguments;
    va_start(arguments, number);
    // Cut to 299 characters here; joinPiece then cuts again, to 245 after a prefix of 10.
    std::vsnprintf(text, sizeof text, record->text, arguments);
    va_end(arguments);
  } else {
    std::snprintf(text, sizeof text, "Unable to locate configuration error message %d\n", number);
  }
  return cfgReport(exitCode, text);
}
