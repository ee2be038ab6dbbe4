// SPDX-License-Identifier: MIT
// dvrcheck run as a program: where DVR.INI is found (DOVRANE, the registry, the current directory
// and PATH), a good section line by line, every configuration error of a file at once, each row
// of the loader's failure table, the JSON form, and that nothing is changed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "platform/platform.h"
#include "support/child.h"

namespace {

// Runs the dvrcheck program as a child process against a DVR.INI written for the case at hand,
// then compares its exit status and captured output with fixed expectations. The fixture first
// gives the test a directory, an environment and an empty registry subtree; a test then writes its
// file through config(), starts the child through dvrcheck() and picks lines or numbers out of the
// text with the free helpers. The current directory, the environment variables and the registry
// belong to the whole process, so a change to any of them has to be in place before the child
// starts and be undone afterwards. Exit status 0 stands for a program that would start, 1 for a
// check that failed and 2 for bad usage.
const std::string S(1, plPathSeparator());
// Both keys lie below the subtree that SetUp and TearDown delete, so values written under them do
// not reach the next test.
const char kKey1[] = "SOFTWARE\\Brevant\\Dovrane\\1";
const char kKey2[] = "SOFTWARE\\Brevant\\Dovrane\\2";

// The result of one child run; the output has already lost its carriage returns, so expectations
// are written with plain newlines on every platform.
struct ToolRun {
  int exitStatus;
  std::string output;
};

// The newline that ends the last line adds no empty element: "a\nb\n" gives two lines. The exact
// line counts asserted below depend on that.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets its own directory as DOVRANE (or none), an empty registry and its own current
// directory; under Wine the registry is shared, so this program holds the registry lock.
class Dvrcheck : public testing::Test {
 protected:
  std::string dir;
  std::string savedPath;
  char savedCwd[512] = {};

  // The old directory is read before the change, since TearDown needs it to go back. An ASSERT
  // that fails here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    dir = testTempDir();
    ASSERT_TRUE(plGetCwd(savedCwd, sizeof savedCwd));
    ASSERT_TRUE(plSetCwd(dir.c_str()));
    // plGetEnv gives null for an unset variable, which must not be assigned to a string; savedPath
    // then stays empty.
    if (const char* path = plGetEnv("PATH")) savedPath = path;
    plSetEnv("DOVRANE", dir.c_str());
    // Where the separator is a slash, a file of this test's own serves as the registry. It has to
    // exist and be named in the environment before the delete below, so that the delete and the
    // child work on this file.
    if (plPathSeparator() == '/') {
      testWriteFile(dir + "/registry.reg", "REGEDIT4\n");
      plSetEnv("VADEVEV_REGISTRY", (dir + "/registry.reg").c_str());
    }
    plRegTestDeleteTree("SOFTWARE\\Brevant\\Dovrane");
  }
  // The registry subtree goes first, while VADEVEV_REGISTRY still names this test's file. A null
  // value unsets a variable, which the search test below relies on when it expects "not set".
  void TearDown() override {
    plRegTestDeleteTree("SOFTWARE\\Brevant\\Dovrane");
    plSetCwd(savedCwd);
    plSetEnv("PATH", savedPath.c_str());
    plSetEnv("DOVRANE", nullptr);
    plSetEnv("VADEVEV_REGISTRY", nullptr);
  }

  // Takes the arguments by value because it puts the program's path in front of them. The child's
  // output goes through a file, and dropping each carriage return lets one expected text serve
  // both line-end conventions.
  ToolRun dvrcheck(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), DVRCHECK_PATH);
    std::string out = testTempPath("dvrcheck.out");
    int status = testRunProgram(arguments, out.c_str(), 60000);
    std::string text;
    for (char c : testReadFile(out))
      if (c != '\r') text += c;
    return {status, text};
  }

  // Writes DVR.INI into the given directory, or into the DOVRANE directory when none is given; a
  // second call for the same directory replaces the file, which the table-driven tests use. It
  // returns void because ASSERT_TRUE can only be used in a function that does.
  void config(const std::string& content, const std::string& where = "") {
    ASSERT_TRUE(testWriteFile((where.empty() ? dir : where) + S + "DVR.INI", content));
  }
};

// The lines of the output from the first that starts with from, up to the one that starts with
// to (both included).
std::vector<std::string> slice(const std::string& output, const std::string& from, const std::string& to) {
  std::vector<std::string> all = linesOf(output), part;
  bool in = false;
  for (const std::string& line : all) {
    if (!in && line.rfind(from, 0) == 0) in = true;
    if (in) part.push_back(line);
    if (in && line.rfind(to, 0) == 0) break;
  }
  return part;
}

// The number after each "key": in a JSON text.
std::vector<int> jsonNumbers(const std::string& json, const std::string& key) {
  std::vector<int> numbers;
  std::string pattern = "\"" + key + "\": ";
  for (size_t at = json.find(pattern); at != std::string::npos; at = json.find(pattern, at + 1))
    numbers.push_back(std::atoi(json.c_str() + at + pattern.size()));
  return numbers;
}

// (line, status, message) of each entry of the JSON "errors" list.
std::vector<std::tuple<int, int, int>> jsonErrors(const std::string& json) {
  std::vector<std::tuple<int, int, int>> errors;
  size_t at = json.find("\"errors\": [");
  if (at == std::string::npos) return errors;
  // Cutting the text at "stopLine" keeps the line and code numbers of other parts of the output
  // out of the columns. Without that key the count is huge and substr simply takes the rest.
  std::string list = json.substr(at, json.find("\"stopLine\"") - at);
  std::vector<int> lines = jsonNumbers(list, "line"), codes = jsonNumbers(list, "code"),
                   messages = jsonNumbers(list, "message");
  for (size_t i = 0; i < lines.size() && i < codes.size() && i < messages.size(); ++i)
    errors.emplace_back(lines[i], codes[i], messages[i]);
  return errors;
}

TEST_F(Dvrcheck, AGoodSectionLineByLine) {
  config("; the programs' configuration\r\n"
         "[OTHER.DLL]\r\n"
         "COMDLL=loopver\r\n"
         "  [ Good.dll ]  \r\n"
         "; a comment\r\n"
         "DEBUG=1\r\n"
         "COMDLL=loopnet\r\n"
         "REMARK=anything\r\n"
         "[NEXT.DLL]\r\n"
         "COMDLL=nosuch\r\n");
  // Two directories separated by a semicolon, which is used on every platform. The first does not
  // exist, so the search must report it and go on to the second.
  plSetEnv("DOVRANE", (dir + S + "missing;" + dir).c_str());
  ToolRun run = dvrcheck({"GOOD"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  std::vector<std::string> lines = linesOf(run.output);
  std::vector<std::string> expected = {
      "dvrcheck: GOOD, section [GOOD.DLL]",
      "DVR.INI search:",
      "  registry           passed over: not run from a registered installation (no installation mutex)",
      "  DOVRANE            " + dir + S + "missing" + S + "DVR.INI: no such file",
      "  DOVRANE            " + dir + S + "DVR.INI: found",
      "DVR.INI: " + dir + S + "DVR.INI",
      "section [GOOD.DLL]:",
      "  line 5     passed over (comments, blank and REMARK lines)",
      "  line 6     DEBUG=1",
      "             trace level 1, to the standard output",
      "  line 7     COMDLL=loopnet",
      "             load the transport library loopnet: it starts",
      "             library: ",
      "             entries 1 to 13: present; funcIsThreadSafe: present",
      "             version: 100",
      "             initialise: 0",
      "             capabilities: 0; bytes 4C 4F 4F 50 4E 45 54 00 00 00",
      "             thread-safe: yes",
      "             done: 0; unloaded",
      "  line 8     passed over (comments, blank and REMARK lines)",
      "configuration errors: 0",
      "gciSubInit: 0",
  };
  // The sizes must agree before the loop, which indexes both lists with the same i.
  ASSERT_EQ(lines.size(), expected.size()) << run.output;
  for (size_t i = 0; i < expected.size(); ++i) {
    // This line holds a full path that differs between machines, so only its beginning and its end
    // are compared.
    if (expected[i] == "             library: ") {
      // The loaded file is the loopnet beside dvrcheck.
      std::string suffix = S + "loopnet" + (S == "/" ? ".so" : ".dll");
      EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
      // Without this check a line shorter than the suffix would make the unsigned subtraction
      // below wrap round, and substr would throw.
      ASSERT_GE(lines[i].size(), suffix.size());
      std::string tail = lines[i].substr(lines[i].size() - suffix.size());
      // Lower case on both sides, so a path reported in another letter case still matches. The
      // cast to unsigned char is needed because tolower is undefined for negative values.
      for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(tail, suffix) << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]);
    }
  }
}

// One file with every kind of configuration error: all are reported, each as the library reports
// it, the walk stops counting at the first, and the lines after an over-long one keep their
// numbers. Nothing is written: neither DVR.INI nor the trace file.
TEST_F(Dvrcheck, EveryConfigurationErrorOfASectionIsReported) {
  // The directory "none" is never created, so opening the trace file must fail. The same path is
  // looked for at the end to show that nothing was created.
  std::string trace = dir + S + "none" + S + "x.trc";
  std::string content = "[BAD.DLL]\n"
                        "FOO=1\n"                 // 2: unknown keyword
                        "COMDLL\n"                // 3: no equal sign
                        "COMDLL=\n"               // 4: no value
                        "DBNAME=x\n"              // 5: a keyword this section does not take
                        + std::string(290, 'A') + "=1\n"  // 6: too long
                        "DEBUG=1," + trace + "\n"  // 7: a trace file that cannot be opened
                        "COMDLL=loopnet\n";       // 8
  // A subdirectory that DOVRANE does not name, so the file can only be reached through --file.
  std::string elsewhere = dir + S + "elsewhere";
  ASSERT_TRUE(plDirCreate(elsewhere.c_str()));
  config(content, elsewhere);
  std::string file = elsewhere + S + "DVR.INI";
  ToolRun json = dvrcheck({"--file", file, "BAD", "--json"});
  EXPECT_EQ(json.exitStatus, 1) << json.output;
  using E = std::tuple<int, int, int>;
  EXPECT_EQ(jsonErrors(json.output),
            (std::vector<E>{E{2, 3718, 302}, E{3, 3719, 311}, E{4, 3713, 312}, E{5, 9284, 0}, E{6, 3740, 0},
                            E{7, 0, 309}}))
      << json.output;
  EXPECT_NE(json.output.find("\"stopLine\": 2, \"consoleExitLine\": 2, \"transportsLoaded\": 0, \"status\": "
                             "{\"code\": 3718"),
            std::string::npos)
      << json.output;
  EXPECT_NE(json.output.find("{\"line\": 8, \"text\": \"COMDLL=loopnet\""), std::string::npos) << json.output;

  ToolRun text = dvrcheck({"--file", file, "BAD"});
  EXPECT_EQ(text.exitStatus, 1);
  // The closing mark begins with fifteen blanks, so the earlier line that quotes "missing equal
  // sign" does not end the slice too soon.
  EXPECT_EQ(slice(text.output, "  line 3 ", "               VADEVEV: missing"),
            (std::vector<std::string>{"  line 3     COMDLL",
                                      "             not reached: the library stops at line 2",
                                      "             not a keyword line",
                                      "             error 3719 (A configuration line has no equal sign.)",
                                      "             reported as message 311, \"missing equal sign\":",
                                      "               VADEVEV: error found in file " + file + " at line number 3",
                                      "               VADEVEV: section [BAD.DLL]",
                                      "               VADEVEV: COMDLL",
                                      "               VADEVEV: missing equal sign"}))
      << text.output;
  EXPECT_NE(text.output.find("VADEVEV: cannot open specified file to log debug output"), std::string::npos);
  EXPECT_NE(text.output.find("configuration errors: 6\n"), std::string::npos);
  EXPECT_NE(text.output.find("gciSubInit: 3718 (A configuration line has an unknown keyword.)\n"
                             "(a console program ends with exit code 1 at the report of line 2)\n"),
            std::string::npos)
      << text.output;

  // The file must be unchanged to the byte after both runs.
  EXPECT_EQ(testReadFile(file), content);
  EXPECT_FALSE(plAccess(trace.c_str(), PL_ACCESS_EXISTS));
}

// Each row of the loader's failure table, as the section's only transport or before one that loads.
TEST_F(Dvrcheck, ExplainsEachLoadingFailure) {
  // The names become COMDLL lines in the given order. The status is the one on the final
  // gciSubInit line, and shown is the beginning of some output line, because what follows it can
  // depend on the system. A transport that fails is only dropped when another one loads: declining
  // alone gives 9293, declining before loopnet gives 0.
  struct Case {
    std::vector<const char*> comdlls;
    int status;
    const char* shown;
  } cases[] = {
      {{"nosuch"}, 9293, "             not loaded: error 126 (module not found: no file of that name in the places searched); "},
      {{"loopbad"}, 9293, "             not loaded: error 193 (a file was found but is no loadable library of this machine); "},
      {{"loopnoent"}, 9267, "             missing entries: 13; status 9267 (A network transport library is incomplete.)"},
      {{"loopver"}, 9283, "             version: 99, not 100; status 9283 (A network transport library has the wrong version.)"},
      {{"declining"}, 9293, "             initialise: 9271 (A network transport declined to start.)"},
      {{"declining", "loopnet"}, 0, "             load the transport library declining: it declines, so it is dropped"},
      {{"nosuch", "loopnots"}, 0, "             thread-safe: no (calls into it are serialised)"},
      {{}, 9275, "gciSubInit: 9275 (No network transport is configured for this program.)"},
  };
  for (const Case& c : cases) {
    std::string section = "[T.DLL]\nDEBUG=1\n";
    for (const char* name : c.comdlls) section += std::string("COMDLL=") + name + "\n";
    SCOPED_TRACE(section);
    config(section);
    ToolRun run = dvrcheck({"T"});
    // Any status other than 0 becomes exit status 1; the number itself appears only in the text.
    EXPECT_EQ(run.exitStatus, c.status == 0 ? 0 : 1) << run.output;
    std::vector<std::string> lines = linesOf(run.output);
    ASSERT_FALSE(lines.empty());
    // The result has to be the very last line, not merely occur somewhere.
    EXPECT_EQ(lines.back().rfind("gciSubInit: " + std::to_string(c.status), 0), 0u) << run.output;
    bool shown = false;
    for (const std::string& line : lines) shown = shown || line.rfind(c.shown, 0) == 0;
    EXPECT_TRUE(shown) << run.output;
  }
}

// What to fix, said in a hint line: each case a file, the arguments, the exit status and a hint.
TEST_F(Dvrcheck, HintsSayWhatToFix) {
  std::string trace = dir + S + "none" + S + "x.trc";
  // Empty content means that no file is written. The two cases that use it name their own path
  // with --file, so the DVR.INI left behind by the case before them plays no part.
  struct Case {
    std::string content;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string hint;
  } cases[] = {
      {"\xEF\xBB\xBF[H.DLL]\nCOMDLL=loopnet\n", {"H"}, 1, "hint: the file begins with a UTF-8 byte-order mark"},
      {"[H.DLL]\nCOMDLL\t=loopnet\n", {"H"}, 1,
       "hint: line 2, \"COMDLL\\t=loopnet\": a tab or blank in or after the keyword makes it unknown; remove it"},
      {"[H.DLL]\nCOMDLLS=loopnet\n", {"H"}, 1, "hint: the keywords of a program's section: COMDLL, DEBUG and REMARK"},
      {"[A.DLL]\n[B.DLL]\n", {"H"}, 1, "hint: the file has no section [H.DLL]; its sections: [A.DLL], [B.DLL]"},
      {"[H.DLL]\n", {"H.dll"}, 1, "hint: the library adds .DLL to the program name"},
      // Starts, but the report of the trace file ends a console program: the check fails.
      {"[H.DLL]\nDEBUG=1," + trace + "\nCOMDLL=loopnet\n", {"H"}, 1,
       "hint: line 2: a console program ends with exit code 1 at its report; mend that line first"},
      {"", {"--file", dir, "H"}, 1, "hint: " + dir + ": is a directory"},
      {"", {"--file=" + dir + S + "nothing.ini", "H"}, 1, "hint: " + dir + S + "nothing.ini: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    if (!c.content.empty()) config(c.content);
    ToolRun run = dvrcheck(c.arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output;
    // The newline in front makes the hint start a line of its own, so the same words inside
    // another line do not count.
    EXPECT_NE(run.output.find("\n" + c.hint), std::string::npos) << run.output;
  }
}

// One transport loads and one does not, and the exit status is still 0 because one is enough for
// the library to start.
TEST_F(Dvrcheck, ListsTheTransportsOfASection) {
  config("[L.DLL]\nCOMDLL=loopnet\nCOMDLL=nosuch\n");
  // The "--" ends the options, so L is taken as the program name.
  ToolRun run = dvrcheck({"--list", "--", "L"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  std::vector<std::string> lines = linesOf(run.output);
  // Ten lines exactly; the checks below index into them, up to 9.
  ASSERT_EQ(lines.size(), 10u) << run.output;
  EXPECT_EQ(lines[1], "  loopnet (line 2)");
  EXPECT_EQ(lines[3], "    version:      100");
  EXPECT_EQ(lines[4], "    capabilities: 4C 4F 4F 50 4E 45 54 00 00 00");
  EXPECT_EQ(lines[5], "    thread-safe:  yes");
  EXPECT_EQ(lines[7], "  nosuch (line 3)");
  EXPECT_EQ(lines[8].rfind("    not loaded: error 126 (module not found", 0), 0u) << lines[8];
  EXPECT_EQ(lines[9], "gciSubInit: 0");
  ToolRun version = dvrcheck({"--version"});
  EXPECT_EQ(version.output, "dvrcheck (vadevev) 1.0.0\ninterface version 102\n");
  // The list has no JSON form, so asking for both is bad usage and gives 2, not the 1 of a failed
  // check.
  EXPECT_EQ(dvrcheck({"--list", "--json", "L"}).exitStatus, 2);
  EXPECT_EQ(dvrcheck({"--lis", "L"}).exitStatus, 2) << "options are not abbreviated";
}

// A library that loads but lacks an entry: "loaded" is true and the path is given, while entry 13
// is missing. Status 9267 appears both for the transport and for the whole run.
TEST_F(Dvrcheck, JsonOfATransport) {
  config("[J.DLL]\nCOMDLL=loopnoent\n");
  ToolRun run = dvrcheck({"--json", "J"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output.rfind("{\"program\": \"J\", \"section\": \"J.DLL\", \"search\": [{\"place\": \"registry\"", 0), 0u)
      << run.output;
  EXPECT_NE(run.output.find("\"transport\": {\"value\": \"loopnoent\", \"loaded\": true, \"path\": "), std::string::npos);
  EXPECT_NE(run.output.find("\"missingEntries\": [13], \"threadSafeEntry\": true, \"status\": {\"code\": 9267"),
            std::string::npos)
      << run.output;
  // Ties the overall status to an empty hint list and the closing brace, so the match cannot be
  // the transport's own status above.
  EXPECT_NE(run.output.find("\"status\": {\"code\": 9267, \"text\": \"A network transport library is incomplete.\"}, \"hints\": []}\n"),
            std::string::npos);
}

// A program of a registered installation takes DVR.INI from the active key's first configured
// directory only; the registry's key 1 is not active here, key 2 is.
TEST_F(Dvrcheck, TheRegistryForAnInstalledProgram) {
  std::string cfg = dir + S + "cfg";
  ASSERT_TRUE(plDirCreate(cfg.c_str()));
  // The two files differ in their transport: this one loads and the other cannot. Exit status 0
  // therefore shows which of them was read.
  config("[R.DLL]\nCOMDLL=loopnet\n", cfg);
  config("[R.DLL]\nCOMDLL=nosuch\n");  // in DOVRANE, which an installed program never reads
  uint32_t zero = 0, one = 1;
  // The value is written but is 0, so key 1 is passed over for its number and not for being
  // absent.
  ASSERT_TRUE(plRegTestWrite(kKey1, "Active", PL_REG_DWORD, &zero, 4));
  ASSERT_TRUE(plRegTestWrite(kKey2, "Active", PL_REG_DWORD, &one, 4));
  std::string value = cfg + ";" + dir;
  // The size includes the terminating null, as a registry string needs. The list also names the
  // DOVRANE directory second, where a DVR.INI exists, to show that only the first directory
  // counts.
  ASSERT_TRUE(plRegTestWrite(kKey2, "ConfigFilesDirectory", PL_REG_SZ, value.c_str(), static_cast<uint32_t>(value.size() + 1)));
  // The option makes the check search as an installed program would; without it the registry is
  // passed over, as the first test expects.
  ToolRun run = dvrcheck({"--installed", "R"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(slice(run.output, "DVR.INI search:", "DVR.INI: "),
            (std::vector<std::string>{
                "DVR.INI search:",
                "  registry           HKEY_LOCAL_MACHINE\\SOFTWARE\\Brevant\\Dovrane\\1: Active is not the number 1",
                "  registry           " + cfg + S + "DVR.INI: found",
                "DVR.INI: " + cfg + S + "DVR.INI",
            }))
      << run.output;

  // Without an active installation nothing else is tried.
  ASSERT_TRUE(plRegTestWrite(kKey2, "Active", PL_REG_DWORD, &zero, 4));
  // Now neither key is active. DOVRANE still names a directory with a DVR.INI, so 3701 shows that
  // the search did not fall back to it.
  run = dvrcheck({"--installed", "R"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.output.find("  registry           no active installation: DVR.INI is looked for nowhere else\n"
                            "DVR.INI: not found\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("gciSubInit: 3701 (The configuration file DVR.INI could not be found.)"), std::string::npos);
}

// Without DOVRANE: the current directory, the fixed directories, then PATH.
TEST_F(Dvrcheck, TheCurrentDirectoryFixedDirectoriesAndPath) {
  std::string a = dir + S + "a", b = dir + S + "b";
  ASSERT_TRUE(plDirCreate(a.c_str()));
  ASSERT_TRUE(plDirCreate(b.c_str()));
  config("[P.DLL]\nCOMDLL=loopnet\n", b);
  plSetEnv("DOVRANE", nullptr);
  // The empty element between the two semicolons must be skipped without a line of its own; the
  // expected list goes straight from a to b.
  plSetEnv("PATH", (a + ";;" + b).c_str());
  ToolRun run = dvrcheck({"P"});
  // PATH is put back as soon as the child has ended, before the checks.
  plSetEnv("PATH", savedPath.c_str());
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  std::string root = S == "/" ? "/" : "\\";
  EXPECT_EQ(slice(run.output, "  DOVRANE", "DVR.INI: "),
            (std::vector<std::string>{
                "  DOVRANE            passed over: not set",
                "  current directory  DVR.INI: no such file",
                "  fixed directory    " + root + "DOVRANE" + S + "DVR.INI: no such file",
                "  fixed directory    " + root + "DVR.INI: no such file",
                "  PATH               " + a + S + "DVR.INI: no such file",
                "  PATH               " + b + S + "DVR.INI: found",
                "DVR.INI: " + b + S + "DVR.INI",
            }))
      << run.output;
}

// A DVR.INI that other users could have planted is passed over, saying why; a DEBUG line at
// level 2 says where the dumps go.
TEST_F(Dvrcheck, APlantedConfigurationIsPassedOverAndDumpsGoToTheOutput) {
  if (S != "/") GTEST_SKIP() << "Windows files are guarded by their access lists: nothing is passed over";
  std::string safe = testTempDir();
  // This file lies in the current directory, which is searched before PATH, so it would be taken
  // if it were not passed over.
  config("[P.DLL]\nCOMDLL=planted\n");
  config("[P.DLL]\nDEBUG=1," + safe + "/gci.trc\nCOMDLL=loopnet\n", safe);
  // Mode 0777 lets every user write the directory, which is the condition under test. The file
  // itself is left as it was written.
  std::filesystem::permissions(dir, std::filesystem::perms(0777));
  plSetEnv("DOVRANE", nullptr);
  plSetEnv("PATH", safe.c_str());
  // The section says DEBUG=1, so the second level comes from this variable.
  plSetEnv("VADEVEV_TRACE_LEVEL", "2");
  ToolRun run = dvrcheck({"P"});
  plSetEnv("VADEVEV_TRACE_LEVEL", nullptr);
  plSetEnv("PATH", savedPath.c_str());
  // The mode and both variables go back before the checks, whatever they find.
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  // Success means that the search went on to PATH and loaded loopnet from the second directory's
  // file.
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find("  current directory  DVR.INI: passed over: it lies in " + dir +
                            ", a directory other users may write"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("DVR.INI: " + safe + "/DVR.INI"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("the message dumps go to the standard output, not into the file"), std::string::npos)
      << run.output;
}

TEST_F(Dvrcheck, SectionMissingAndBadUsage) {
  config("[OTHER.DLL]\nCOMDLL=loopnet\n");
  // The file is found but has no section for the program, which is a failed check and gives 1. The
  // calls with no program, two programs or an option without its value give 2.
  ToolRun run = dvrcheck({"MISSING"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.output.find("opening section [MISSING.DLL]: 3703 (The configuration file has no section for this program.)"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(dvrcheck({}).exitStatus, 2);
  EXPECT_EQ(dvrcheck({"A", "B"}).exitStatus, 2);
  EXPECT_EQ(dvrcheck({"--file"}).exitStatus, 2);
  EXPECT_EQ(dvrcheck({"--help"}).exitStatus, 0);
  // A name of 28 characters is not treated as bad usage: the check runs and reports the library's
  // status 9270, so the exit status is 1.
  run = dvrcheck({std::string(28, 'P')});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.output.find("gciSubInit: 9270"), std::string::npos) << run.output;
}

}  // namespace
