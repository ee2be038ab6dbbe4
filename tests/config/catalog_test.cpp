// SPDX-License-Identifier: MIT
// The message catalog, its lookups, and the configuration error report in both channels: the
// message box (captured) and the console (a child process that ends with the exit code).
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "config/keywords.h"
#include "config_fixture.h"

namespace {

class CatalogTest : public ConfigTest {};

TEST(Catalog, FindByNumber) {
  struct {
    uint16_t number;
    const char* text;  // null: none
  } cases[] = {{0, nullptr},   {1, nullptr},   {54, "REMARK"},   {299, nullptr},
               {301, "error found in file %s at line number %d"}, {311, "missing equal sign"},
               {313, "Load of External Library %s failed with error %d"}, {314, nullptr},
               {500, nullptr}, {1501, "YES"},  {1503, "ON"},     {1506, "FALSE"},
               {1599, nullptr}, {65535, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const CatalogRecord* record = msgFind(c.number);
    if (c.text == nullptr) {
      EXPECT_EQ(nullptr, record);
    } else {
      ASSERT_NE(nullptr, record);
      EXPECT_STREQ(c.text, record->text);
      EXPECT_EQ(static_cast<int>(std::strlen(c.text)), record->length);
    }
  }
  EXPECT_EQ(msgGroup(0), msgGroup(299));
  EXPECT_EQ(msgGroup(300), msgGroup(499));
  EXPECT_NE(msgGroup(299), msgGroup(300));
  EXPECT_EQ(msgGroup(1500), msgGroup(65535));
  EXPECT_EQ(nullptr, msgGroup(1200)->text);  // an empty group
}

TEST(Catalog, FindKeyword) {
  EXPECT_EQ(64, msgFindKeyword("comdll", 6));
  EXPECT_EQ(64, msgFindKeyword("COMDLLX", 6));  // only the first length characters count
  EXPECT_EQ(0, msgFindKeyword("COMDLL", 5));
  EXPECT_EQ(0, msgFindKeyword("", 0));
  // Every keyword record is found by its own text, with its own number.
  int keywords = 0;
  for (const CatalogRecord* record = msgGroup(0); record->text != nullptr; ++record, ++keywords) {
    SCOPED_TRACE(record->text);
    EXPECT_EQ(CATALOG_KEYWORD, record->kind);
    EXPECT_EQ(record->number, msgFindKeyword(record->text, record->length));
  }
  EXPECT_EQ(64, keywords);
}

// ---- Reports in a message box -------------------------------------------------------------------

TEST_F(CatalogTest, TypicalReportInAMessageBox) {
  std::string path = file("[ABC.DLL]\n; keys\n\nREMARK=x\nDEBUG=0\n\nCOMDLL abc\n");
  ASSERT_STATUS(0, cfgOpen(path.c_str(), "abc.dll", 0));
  uint16_t code = 0;
  ASSERT_STATUS(0, cfgNextKeyword(&code));
  EXPECT_STATUS(CFG_MISSING_EQUAL, cfgNextKeyword(&code));
  ASSERT_EQ(1, capturedBox().count);
  EXPECT_EQ("\nVADEVEV: error found in file " + path +
                " at line number 7\nVADEVEV: section [abc.dll]\nVADEVEV: COMDLL abc\nVADEVEV: missing equal sign\n",
            capturedBox().text);
  EXPECT_EQ("DVR.INI File Error", capturedBox().caption);
  EXPECT_EQ(0x11010u, capturedBox().style);
  // The message box's answer goes back to the caller of the report.
  EXPECT_EQ(1, cfgError(1, MSG_CFG_TEXT, "free text"));
}

TEST_F(CatalogTest, ReportWithoutAReader) {
  cfgError(1, MSG_CFG_INVALID, "keyword");
  EXPECT_EQ("\nVADEVEV: \nVADEVEV: invalid keyword\n", capturedBox().text);
  cfgError(1, 399);
  EXPECT_EQ("\nVADEVEV: \nVADEVEV: Unable to locate configuration error message 399\n\n", capturedBox().text);
}

TEST_F(CatalogTest, LongReportsAreCutAroundTheMessage) {
  // A deep path, a 24-character section and a 278-character entry line: together more than a
  // report holds. The message and the final line end stay; the path keeps its end.
  std::string dir = testTempDir();
  while (dir.size() < 220) dir += std::string(1, plPathSeparator()) + "directory";
  std::filesystem::create_directories(dir);
  std::string path = dir + plPathSeparator() + "DVR.INI";
  ASSERT_TRUE(testWriteFile(path, "[SECTION.NAME.OF.24.CHARS]\nDEBUG " + std::string(272, 'e') + "\n"));
  ASSERT_STATUS(0, cfgOpen(path.c_str(), "SECTION.NAME.OF.24.CHARS", 0));
  uint16_t code = 0;
  EXPECT_STATUS(CFG_MISSING_EQUAL, cfgNextKeyword(&code));
  const std::string& text = capturedBox().text;
  EXPECT_LE(text.size(), 499u);
  EXPECT_EQ("\nVADEVEV: missing equal sign\n", text.substr(text.size() - 29));
  size_t where = text.find("\nVADEVEV: error found in file ...");
  ASSERT_EQ(0u, where) << text;
  EXPECT_NE(std::string::npos, text.find("DVR.INI at line number 2\nVADEVEV: section [SECTION.NAME.OF.24.CHARS]\n"));
  EXPECT_NE(std::string::npos, text.find("\nVADEVEV: DEBUG eeee"));

  // A message longer than its piece is cut to the piece; the report still ends the line.
  std::string message(400, 'm');
  cfgError(1, MSG_CFG_TEXT, message.c_str());
  EXPECT_LE(capturedBox().text.size(), 499u);
  EXPECT_EQ("\nVADEVEV: " + std::string(245, 'm') + "\n",
            capturedBox().text.substr(capturedBox().text.size() - 256));
}

// ---- Reports on the console ---------------------------------------------------------------------

TEST_CHILD(consoleReport) {
  // argv[0]: the file to read. The program kind decides the channel, as in a real program.
  cfgSetReportChannelForTest(CFG_REPORT_AUTOMATIC);
  if (cfgOpen(argv[0], "ABC.DLL", 0) != 0) return 10;
  uint16_t code = 0;
  uint16_t status;
  while ((status = cfgNextKeyword(&code)) == 0) {
  }
  std::printf("returned %u\n", status);
  return 11;
}

TEST_F(CatalogTest, TypicalReportOnTheConsoleEndsTheProgram) {
  std::string path = file("[other]\nx\n[ABC.DLL]\nDEBUG=1\nREMARK=\n\n; c\nCOMDLL abc\n");
  ChildResult child = runChild("consoleReport", {path});
  EXPECT_EQ(1, child.exitStatus);
  EXPECT_EQ("\nVADEVEV: error found in file " + path +
                " at line number 8\nVADEVEV: section [ABC.DLL]\nVADEVEV: COMDLL abc\nVADEVEV: missing equal sign\n",
            child.output);
}

}  // namespace
