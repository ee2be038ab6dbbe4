// SPDX-License-Identifier: MIT
// The message catalog and the configuration error report.
//
// The catalog is a constant table of numbered texts in groups: group 0 holds the keywords of
// DVR.INI (a keyword's code is its record number), group 300 the configuration error messages,
// group 1500 the boolean words. Read-only; shared by all threads without a lock.
//
// A report frames a message with where the calling thread's reader stands (file and line,
// section, current entry line). A console program gets it on standard output and ends with the
// exit code; a service or a windowed program gets a message box and the caller goes on.
#pragma once

#include <cstdint>

struct CatalogRecord {
  uint16_t number;     // 0 ends a group's table
  uint16_t kind;       // CATALOG_KEYWORD, CATALOG_MESSAGE or CATALOG_WORD
  uint8_t attribute1;  // carried by keyword records only; no lookup reads them
  uint8_t attribute2;
  int16_t length;      // length of text
  const char* text;    // terminated; null in the end record
};

struct CatalogGroup {
  uint16_t first;                 // the first number the group holds
  const CatalogRecord* records;   // null in the entry that ends the table
};

enum : uint16_t { CATALOG_MESSAGE = 0, CATALOG_WORD = 1, CATALOG_KEYWORD = 2 };

// Message numbers the library reports with.
enum : uint16_t {
  MSG_CFG_WHERE = 301,          // "error found in file %s at line number %d"
  MSG_CFG_INVALID = 302,        // "invalid %s"
  MSG_CFG_KEYWORD = 303,
  MSG_CFG_SECTION = 305,        // "section [%s]"
  MSG_CFG_BOOLEAN = 306,
  MSG_CFG_INTEGER = 307,
  MSG_CFG_TEXT = 309,           // "%s"
  MSG_CFG_MISSING_EQUAL = 311,
  MSG_CFG_MISSING_VALUE = 312,
  MSG_WORD_FIRST = 1501,        // "YES" ... "FALSE"
  MSG_WORD_LAST = 1506,
};

extern const CatalogGroup catalogGroups[];

// The record table of the group that holds number (the last group holds every number from its
// first on).
const CatalogRecord* msgGroup(uint16_t number);
// The record with that number, or null (always null for 0).
const CatalogRecord* msgFind(uint16_t number);
// The number of the first keyword record whose length is length and whose text equals the first
// length characters of text, ignoring case; 0 when none does.
uint16_t msgFindKeyword(const char* text, int16_t length);

// Formats message number with the arguments (or "Unable to locate configuration error message
// %d" for a number not in the catalog) and reports it: cfgReport.
int cfgError(uint16_t exitCode, int number, ...);
// Reports message: builds the framed report and shows it (service or windowed program: the
// message box's result is returned) or prints it and ends the process with exitCode.
int cfgReport(uint16_t exitCode, const char* message);
// The report text as cfgReport would show it, into destination (at least CFG_REPORT_SIZE bytes).
constexpr int CFG_REPORT_SIZE = 500;
void cfgFormatReport(char* destination, const char* message);

// The prefix of every report line; "VADEVEV" unless set (the library sets it at initialisation).
void cfgSetLibraryName(const char* name);
const char* cfgLibraryName();

// For tests: how a report is delivered. Automatic asks the run-time (rtIsService,
// rtIsWindowedProgram).
enum CfgReportChannel { CFG_REPORT_AUTOMATIC, CFG_REPORT_CONSOLE, CFG_REPORT_MESSAGE_BOX };
void cfgSetReportChannelForTest(CfgReportChannel channel);
