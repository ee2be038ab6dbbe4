// SPDX-License-Identifier: MIT
// What another local user can steer: the environment of a program running with raised
// privileges, a file prepared at the trace file's name, a configuration file or library planted
// where the search looks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/locate.h"
#include "platform/platform.h"
#include "support/child.h"
#include "support/privilege.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Decided at run time, so a test can skip itself with a message while its portable part still
// compiles on both systems.
bool onWindows() { return plPathSeparator() == '\\'; }

// plUntrustedFile answers null for a file it accepts; turning that into "trusted" lets the tests
// compare plain strings and print the reason on a mismatch.
std::string untrusted(const std::string& path) {
  const char* why = plUntrustedFile(path.c_str());
  return why != nullptr ? why : "trusted";
}

// ---- environment -------------------------------------------------------------------------------

const char* const kVariables[] = {"DOVRANE", "PATH", "VADEVEV_REGISTRY", "VADEVEV_TRACE_LEVEL", "XDG_RUNTIME_DIR",
                                  "LD_LIBRARY_PATH", PL_TRUST_OVERRIDE};

// Runs in the child process and reports through its output, which the parent searches. A variable
// counts as seen when plGetEnv gives a non-null pointer, so an empty value would be seen too.
TEST_CHILD(showEnvironment) {
  for (const char* name : kVariables) std::printf("%s=%s\n", name, plGetEnv(name) != nullptr ? "seen" : "unset");
  char located[260];
  std::printf("located=%s\n", cfgLocate("DVR.INI", located, sizeof located) == 0 ? located : "nothing");
  return 0;
}

// A setuid-root program started by another user sees none of the variables that steer the
// library (where DVR.INI and the registry file are, the trace level, the lock directory, the
// trust check itself); a program started by root itself sees them all.
TEST(Trust, AProgramWithRaisedPrivilegesSeesNoEnvironment) {
  if (!testCanChangeUser()) GTEST_SKIP() << "needs root on POSIX to start a setuid-like child";
  std::string dir = testTempDir();
  ASSERT_TRUE(testWriteFile(dir + "/DVR.INI", "[X]\n"));
  std::vector<std::string> environment;
  for (const char* name : kVariables) environment.push_back(std::string(name) + "=" + dir);
  environment.push_back(std::string(PL_TRUST_OVERRIDE) + "=yes");
  // The control run, with both ids 0: it shows that the variables do reach a child, so "unset" in
  // the second run must come from the raised privileges.
  ChildResult plain = runChildAs("showEnvironment", 0, 0, environment);
  ASSERT_EQ(0, plain.exitStatus) << plain.output;
  ChildResult raised = runChildAs("showEnvironment", TEST_NOBODY, 0, environment);
  ASSERT_EQ(0, raised.exitStatus) << raised.output;
  for (const char* name : kVariables) {
    EXPECT_NE(std::string::npos, plain.output.find(std::string(name) + "=seen")) << plain.output;
    EXPECT_NE(std::string::npos, raised.output.find(std::string(name) + "=unset")) << raised.output;
  }
  // DVR.INI is on disk during both runs. The plain child is led to it by the variables, and the
  // raised child, which sees none of them, must come back with nothing.
  EXPECT_NE(std::string::npos, plain.output.find("located=" + dir)) << plain.output;
  EXPECT_NE(std::string::npos, raised.output.find("located=nothing")) << raised.output;
}

// ---- trace files -------------------------------------------------------------------------------

std::string openTrace(const std::string& path) {
  // Returns "opened" or the refusal's reason, with "failed" for a null file that came without one.
  // The line it writes lets a caller tell an emptied file from one that was appended to.
  const char* reason = nullptr;
  FILE* file = plOpenTraceFile(path.c_str(), &reason);
  if (file == nullptr) return reason != nullptr ? reason : "failed";
  std::fputs("line\n", file);
  std::fclose(file);
  return "opened";
}

TEST(Trust, TraceFileIsNeverOneSomeoneElsePrepared) {
  if (onWindows()) GTEST_SKIP() << "POSIX owners, modes, symbolic links and FIFOs";
#if !defined(_WIN32)
  std::string dir = testTempDir();
  std::string target = dir + "/target";
  ASSERT_TRUE(testWriteFile(target, "keep"));
  fs::create_symlink(target, dir + "/link");
  // Following this link with a creating open would make the file "nowhere"; the check after the
  // loop shows that it was not made.
  fs::create_symlink(dir + "/nowhere", dir + "/dangling");
  ASSERT_TRUE(testWriteFile(dir + "/shared", "keep"));
  // The mode is set after the file is written because the umask could strip the write bits at
  // creation.
  fs::permissions(dir + "/shared", fs::perms(0666));
  ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));
  ASSERT_EQ(0, mkfifo((dir + "/readfifo").c_str(), 0600));
  // O_NONBLOCK lets this open return without a writer. With a reader attached, opening the FIFO
  // for writing would succeed, so "readfifo" can only be refused for its file type, not because
  // the open failed.
  int reader = open((dir + "/readfifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"link", "it is a symbolic link"},          {"dangling", "it is a symbolic link"},
      {"shared", "other users may write it"},     {"fifo", "it is not a regular file"},
      {"readfifo", "it is not a regular file"},   {"new", "opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name;
    // Asked before openTrace, while "new" does not exist yet. The prediction must agree with the
    // real open: null becomes "none" and pairs with "opened", and any other case must give the
    // very same reason.
    const char* predicted = plTraceFileRefusal(path.c_str());
    EXPECT_EQ(c.expected, openTrace(path));
    EXPECT_EQ(std::string(c.expected) == "opened" ? "none" : c.expected, std::string(predicted != nullptr ? predicted : "none"));
  }
  // The reader has to stay open until the loop is done, or "readfifo" would be just a second
  // "fifo".
  close(reader);
  EXPECT_EQ("keep", testReadFile(target)) << "the link's target is untouched";
  EXPECT_FALSE(fs::exists(dir + "/nowhere"));
  EXPECT_EQ("keep", testReadFile(dir + "/shared"));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(dir + "/new").permissions());

  // An own file is emptied and made owner-only; another user's is left alone.
  ASSERT_TRUE(testWriteFile(dir + "/own", "old text"));
  // Mode 0644 lets others read but not write, so the file passes the check that stopped "shared"
  // at 0666; opening it must then narrow the mode to 0600.
  fs::permissions(dir + "/own", fs::perms(0644));
  EXPECT_EQ("opened", openTrace(dir + "/own"));
  EXPECT_EQ("line\n", testReadFile(dir + "/own"));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(dir + "/own").permissions());
  // The skip leaves the test here, after the checks above have already run; only the part with a
  // foreign owner is left out.
  if (!testCanChangeUser()) GTEST_SKIP() << "needs root on POSIX to give a file to another user";
  ASSERT_TRUE(testWriteFile(dir + "/theirs", "keep"));
  // The test runs as root here, which file modes would not stop from writing, so the refusal has
  // to come from comparing owners.
  ASSERT_TRUE(testGiveFile(dir + "/theirs", TEST_NOBODY));
  EXPECT_EQ("it belongs to another user", openTrace(dir + "/theirs"));
  EXPECT_EQ("keep", testReadFile(dir + "/theirs"));
#endif
}

TEST(Trust, TraceFileIsNeverAReparsePoint) {
  if (!onWindows()) GTEST_SKIP() << "Windows reparse points (POSIX links: see above)";
  std::string dir = testTempDir();
  std::string target = dir + "\\target";
  ASSERT_TRUE(testWriteFile(target, "keep"));
#if defined(_WIN32)
  // Windows may deny link creation to an ordinary account even with this flag, so a failure skips
  // the test rather than failing it.
  if (!CreateSymbolicLinkA((dir + "\\link").c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "no symbolic link can be made here (error " << GetLastError() << ")";
  // GetFileAttributesA describes the link itself and not its target, so the reparse bit shows
  // whether there is a link to refuse at all.
  DWORD attributes = GetFileAttributesA((dir + "\\link").c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    GTEST_SKIP() << "this system shows the link as a plain file, not as a reparse point (Wine 8)";
#endif
  EXPECT_EQ("it is a reparse point (a link)", openTrace(dir + "\\link"));
  EXPECT_EQ("keep", testReadFile(target));
  EXPECT_EQ("opened", openTrace(dir + "\\new"));
}

// ---- files to trust ----------------------------------------------------------------------------

TEST(Trust, FilesOthersCouldHavePutThere) {
  if (onWindows()) GTEST_SKIP() << "Windows files are guarded by their access lists: nothing is refused";
  std::string dir = testTempDir();
  // Sets the mode after writing, out of the umask's reach. It uses EXPECT because an ASSERT
  // returns without a value, which a lambda returning a string cannot do.
  auto make = [&](const std::string& name, fs::perms mode) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(testWriteFile(path, "x"));
    fs::permissions(path, mode);
    return path;
  };
  auto makeDir = [&](const std::string& name, fs::perms mode) {
    std::string path = dir + "/" + name;
    fs::create_directory(path);
    fs::permissions(path, mode);
    return path;
  };
  std::string open = makeDir("open", fs::perms(0777));
  // In a sticky directory anyone may add files, but another ordinary user cannot rename or delete
  // one they do not own.
  std::string sticky = makeDir("sticky", fs::perms(01777));
  ASSERT_TRUE(testWriteFile(open + "/DVR.INI", "x"));
  ASSERT_TRUE(testWriteFile(sticky + "/DVR.INI", "x"));
  std::string plain = make("plain", fs::perms(0644));
  // The link leads to a file that is trusted by its own path, so a refusal can only come from the
  // directory the link lies in.
  fs::create_symlink(plain, open + "/link");
  fs::create_directory(open + "/inner");
  ASSERT_TRUE(testWriteFile(open + "/inner/DVR.INI", "x"));

  EXPECT_EQ("trusted", untrusted(plain));
  EXPECT_EQ("other users may write it", untrusted(make("shared", fs::perms(0666))));
  EXPECT_EQ("it lies in " + open + ", a directory other users may write", untrusted(open + "/DVR.INI"));
  // The reason names "open" and not "inner": the check climbs past the direct parent, since
  // whoever may write "open" could swap the whole of "inner".
  EXPECT_EQ("it lies in " + open + ", a directory other users may write", untrusted(open + "/inner/DVR.INI"));
  EXPECT_EQ("it lies in " + open + ", a directory other users may write", untrusted(open + "/link"))
      << "a link someone could have replaced";
  EXPECT_EQ("trusted", untrusted(sticky + "/DVR.INI")) << "only its owner can replace it there";
  // A missing file gives no reason for refusal, so "trusted" does not mean that the file exists.
  EXPECT_EQ("trusted", untrusted(dir + "/missing"));
  plSetEnv(PL_TRUST_OVERRIDE, "yes");
  EXPECT_EQ("trusted", untrusted(open + "/DVR.INI"));
  plSetEnv(PL_TRUST_OVERRIDE, "1");
  EXPECT_NE("trusted", untrusted(open + "/DVR.INI")) << "only the word yes turns the check off";
  // The variable belongs to the whole test process, so it is cleared for the tests that follow.
  plSetEnv(PL_TRUST_OVERRIDE, nullptr);
}

// Prints one line for each path, starting at argv[0], because the arguments hold just the paths;
// the parent compares the output word for word.
TEST_CHILD(showTrust) {
  for (int i = 0; i < argc; ++i) {
    const char* why = plUntrustedFile(argv[i]);
    std::printf("%s: %s\n", argv[i], why != nullptr ? why : "trusted");
  }
  return 0;
}

// Each user trusts its own files and root's, never a third user's.
TEST(Trust, FilesOfOtherUsers) {
  if (!testCanChangeUser()) GTEST_SKIP() << "needs root on POSIX to give files to other users";
  std::string dir = testTempDir();
  std::vector<std::string> paths;
  for (uint32_t owner : {0u, TEST_NOBODY, TEST_DAEMON}) {
    paths.push_back(dir + "/owned-by-" + std::to_string(owner));
    ASSERT_TRUE(testWriteFile(paths.back(), "x"));
    ASSERT_TRUE(testGiveFile(paths.back(), owner));
  }
  EXPECT_EQ("trusted", untrusted(paths[0]));
  EXPECT_EQ("it belongs to another user", untrusted(paths[1]));
  // The same files judged by another user: TEST_NOBODY's file, refused to root above, is now the
  // caller's own and trusted, while TEST_DAEMON's belongs to a third user.
  ChildResult other = runChildAs("showTrust", TEST_NOBODY, TEST_NOBODY, {}, paths);
  ASSERT_EQ(0, other.exitStatus) << other.output;
  EXPECT_EQ(paths[0] + ": trusted\n" + paths[1] + ": trusted\n" + paths[2] + ": it belongs to another user\n",
            other.output);
}

// The configuration search passes over a DVR.INI that others could have planted and takes the
// next one, telling the trace why.
std::vector<std::string> skipped;
// A plain function has nowhere to keep state, so it collects into the global list, which the test
// clears before the search.
void noteSkip(const char* path, const char* why) { skipped.push_back(std::string(path) + ": " + why); }

TEST(Trust, TheSearchPassesOverAPlantedConfiguration) {
  if (onWindows()) GTEST_SKIP() << "Windows files are guarded by their access lists: nothing is refused";
  std::string dir = testTempDir();
  std::string open = dir + "/open", safe = dir + "/safe";
  fs::create_directory(open);
  fs::create_directory(safe);
  fs::permissions(open, fs::perms(0777));
  ASSERT_TRUE(testWriteFile(open + "/DVR.INI", "planted"));
  ASSERT_TRUE(testWriteFile(safe + "/DVR.INI", "real"));
  // Copied into a string so that the old value survives the change to PATH below.
  std::string savedPath = plGetEnv("PATH") != nullptr ? plGetEnv("PATH") : "";
  char savedCwd[512];
  ASSERT_TRUE(plGetCwd(savedCwd, sizeof savedCwd));
  ASSERT_TRUE(plSetCwd(open.c_str()));
  plSetEnv("DOVRANE", nullptr);
  // The planted directory comes first, both as current directory and in PATH, so without the trust
  // check its file would win over the one in "safe".
  plSetEnv("PATH", (open + ":" + safe).c_str());
  CfgSkipNote before = nullptr;
  skipped.clear();
  cfgSetSkipNote(noteSkip);
  char located[260] = {};
  int status = cfgLocate("DVR.INI", located, sizeof located);
  // The note function, the current directory and PATH are put back before the first check of the
  // result.
  cfgSetSkipNote(before);
  plSetCwd(savedCwd);
  plSetEnv("PATH", savedPath.c_str());
  EXPECT_EQ(0, status);
  EXPECT_EQ(safe + "/DVR.INI", located);
  const std::string why = "it lies in " + open + ", a directory other users may write";
  // The exact list also proves the search order: the bare "DVR.INI" from the current directory,
  // then the PATH entry. Both are the same planted file, and the relative name is still traced to
  // "open".
  EXPECT_EQ((std::vector<std::string>{"DVR.INI: " + why, open + "/DVR.INI: " + why}), skipped);
}

}  // namespace
