// SPDX-License-Identifier: MIT
// Locating the product's files: installation mutex and registry, DOVRANE, current directory, PATH.
#include "files/locate.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/child.h"

namespace {

// Checks how a configuration file is located, using directories, registry values and environment
// variables that each test sets up itself. The fixture starts with no installation, no DOVRANE and
// an empty PATH; a test then adds only the sources it is about and reads the outcome from locate()
// as one string. Together the tests fix the precedence: when the installation mutex exists, its
// registry directory alone decides; otherwise DOVRANE does if it is set; otherwise the current
// directory comes before PATH. The closing test covers the joining of path pieces by itself.
const std::string S(1, plPathSeparator());
const char kKey1[] = "SOFTWARE\\Brevant\\Dovrane\\1";
const char kKey2[] = "SOFTWARE\\Brevant\\Dovrane\\2";

// Each test gets its own directories, environment and current directory, and leaves the registry
// keys of the installation removed (on Windows they are real: these tests hold the registry lock).
class Locate : public testing::Test {
 protected:
  std::string root, a, b, cwd;
  char savedCwd[512] = {};
  std::string savedPath;
  PlHandle mutex = 0;

  void SetUp() override {
    root = testTempDir();
    a = root + S + "a";
    b = root + S + "b";
    cwd = root + S + "cwd";
    for (const std::string& d : {a, b, cwd}) ASSERT_TRUE(plDirCreate(d.c_str()));
    ASSERT_TRUE(plGetCwd(savedCwd, sizeof savedCwd));
    // The new current directory is empty, so a file is found there only if the test puts one
    // there.
    ASSERT_TRUE(plSetCwd(cwd.c_str()));
    // An unset PATH gives nullptr, which must not be assigned to a std::string.
    if (const char* path = plGetEnv("PATH")) savedPath = path;
    // nullptr removes the variable. An empty string would be a different case, in which the bare
    // name is the only place tried.
    plSetEnv("DOVRANE", nullptr);
    plSetEnv("PATH", "");
    // With POSIX paths the registry is read from a text file, so each test points to a fresh one
    // holding just the heading.
    if (plPathSeparator() == '/') {
      std::string reg = root + "/registry.reg";
      testWriteFile(reg, "REGEDIT4\n");
      plSetEnv("VADEVEV_REGISTRY", reg.c_str());
    }
    // Must follow the setting of VADEVEV_REGISTRY, so that the delete works on this test's own
    // registry file. On Windows it removes keys left by an earlier run.
    plRegTestDeleteTree("SOFTWARE\\Brevant\\Dovrane");
  }
  void TearDown() override {
    // While the mutex exists cfgLocate looks only at the installation, so one left open would
    // change the outcome of later tests.
    if (mutex != 0) plHandleClose(mutex);
    plRegTestDeleteTree("SOFTWARE\\Brevant\\Dovrane");
    plSetCwd(savedCwd);
    plSetEnv("PATH", savedPath.c_str());
    plSetEnv("DOVRANE", nullptr);
    plSetEnv("VADEVEV_REGISTRY", nullptr);
  }

  void put(const std::string& dir, const char* name = "DVR.INI") { ASSERT_TRUE(testWriteFile(dir + S + name, "x")); }
  void installationMutex() {
    // The name ends in the process id: process 4711 creates "Dovrane4711".
    mutex = plNamedMutexCreate(("Dovrane" + std::to_string(plProcessId())).c_str());
    ASSERT_NE(mutex, 0u);
  }
  void active(const char* key, uint32_t value) {
    ASSERT_TRUE(plRegTestWrite(key, "Active", PL_REG_DWORD, &value, sizeof value));
  }
  void directory(const char* key, const std::string& value) {
    // The size counts the terminator, as registry strings are stored with it: four characters are
    // written as five bytes.
    ASSERT_TRUE(plRegTestWrite(key, "ConfigFilesDirectory", PL_REG_SZ, value.c_str(), value.size() + 1));
  }
  // The path found, or "none: <result>".
  std::string locate(const char* name = "DVR.INI", size_t size = 260) {
    char destination[600];
    // Nonzero results keep the causes apart: 1 when the installation's directory yields no file, 3
    // when there is no active installation or no usable directory, and -1 when the search without
    // an installation finds nothing.
    int result = cfgLocate(name, destination, size);
    return result == 0 ? std::string(destination) : "none: " + std::to_string(result);
  }
};

TEST_F(Locate, TheInstallationTakesTheFileFromItsFirstConfiguredDirectoryOnly) {
  installationMutex();
  EXPECT_EQ(cfgInstallMutex(), 1);
  active(kKey1, 1);
  directory(kKey1, a + ";" + b);
  // The file lies everywhere but in the first configured directory, so any fallback would show as
  // a path.
  put(b);
  put(cwd);
  plSetEnv("DOVRANE", b.c_str());
  EXPECT_EQ(locate(), "none: 1") << "neither the second directory, the current one nor DOVRANE";
  put(a);
  EXPECT_EQ(locate(), a + S + "DVR.INI");
}

TEST_F(Locate, TheActiveInstallationIsTheFirstKeyWhoseActiveIsTheNumber1) {
  installationMutex();
  put(a);
  put(b);
  put(cwd);
  plSetEnv("DOVRANE", cwd.c_str());
  EXPECT_EQ(locate(), "none: 3") << "no key at all";
  active(kKey1, 0);
  directory(kKey1, a);
  active(kKey2, 1);
  directory(kKey2, b);
  EXPECT_EQ(locate(), b + S + "DVR.INI");
  char key[64];
  EXPECT_EQ(cfgActiveInstall(key, sizeof key), 0);
  EXPECT_STREQ(key, kKey2);
  // Both keys are active now, and the one with the lower number wins.
  active(kKey1, 1);
  EXPECT_EQ(locate(), a + S + "DVR.INI");
  // 2 is nonzero but not 1, so this key does not count as active.
  active(kKey1, 2);
  active(kKey2, 0);
  EXPECT_EQ(locate(), "none: 3");
  EXPECT_EQ(cfgActiveInstall(key, sizeof key), 3);
}

TEST_F(Locate, UnusableRegistryValuesMeanNoInstallationDirectory) {
  installationMutex();
  put(cwd);
  // The right character in the wrong type: the two bytes are "1" and its terminator, where a DWORD
  // is expected.
  ASSERT_TRUE(plRegTestWrite(kKey1, "Active", PL_REG_SZ, "1", 2));
  directory(kKey1, cwd);
  EXPECT_EQ(locate(), "none: 3") << "Active as text";
  active(kKey1, 1);
  struct Case {
    const char* what;
    std::string value;
  } cases[] = {{"empty", ""}, {"only a separator first", ";" + cwd}, {"too long", std::string(300, 'd')}};
  // The current directory does hold the file, so each result of 3 also shows that there is no
  // fallback to it. In the second case the directory after the separator is valid but is not used.
  for (const Case& c : cases) {
    directory(kKey1, c.value);
    EXPECT_EQ(locate(), "none: 3") << c.what;
  }
  uint32_t number = 7;
  ASSERT_TRUE(plRegTestWrite(kKey1, "ConfigFilesDirectory", PL_REG_DWORD, &number, 4));
  EXPECT_EQ(locate(), "none: 3") << "a number";
}

TEST_F(Locate, DovraneDirectoriesAreTheOnlyPlacesWhenSet) {
  put(cwd);
  put(b);
  // The list has a directory without the file, an empty entry, and one that already ends in a
  // separator. The search has to pass the first two and add no second separator to the third.
  plSetEnv("DOVRANE", (a + ";;" + b + S).c_str());
  EXPECT_EQ(locate(), b + S + "DVR.INI") << "one separator, not two";
  plSetEnv("DOVRANE", a.c_str());
  EXPECT_EQ(locate(), "none: -1") << "the current directory is never tried";
  plSetEnv("DOVRANE", "");
  EXPECT_EQ(locate(), "DVR.INI") << "set but empty: the name itself";
  plSetEnv("PATH", b.c_str());
  EXPECT_EQ(locate("OTHER.INI"), "none: -1") << "set but empty: neither the fixed directories nor PATH";
  put(b, "OTHER.INI");
  EXPECT_EQ(locate("OTHER.INI"), "none: -1") << "set but empty: PATH is not searched";
  // On Windows a colon is part of a drive name such as C:, so this split is checked only where
  // paths use a slash.
  if (plPathSeparator() == '/') {  // POSIX lists split at ":" as well
    plSetEnv("DOVRANE", (a + ":" + b).c_str());
    EXPECT_EQ(locate(), b + S + "DVR.INI");
  }
}

TEST_F(Locate, WithoutMutexOrVariableTheCurrentDirectoryWinsOverPath) {
  // The fixed directories at the root of the drive are not tried here: tests do not write there.
  put(a);
  put(b);
  // Both directories hold the file, so the result shows which is tried first.
  plSetEnv("PATH", (a + ";" + b).c_str());
  EXPECT_EQ(cfgInstallMutex(), 0);
  EXPECT_EQ(locate(), a + S + "DVR.INI") << "PATH in order";
  put(cwd);
  EXPECT_EQ(locate(), "DVR.INI");
  EXPECT_EQ(locate("OTHER.INI"), "none: -1");
}

TEST_F(Locate, ANameWithADirectoryIsUsedAsItIsOrJoinedUnchanged) {
  put(b, "my.ini");
  std::string full = b + S + "my.ini";
  EXPECT_EQ(locate(full.c_str()), full);
  plSetEnv("DOVRANE", a.c_str());
  // With DOVRANE set even a full path is appended to the directory, which gives a path below a
  // that does not exist.
  EXPECT_EQ(locate(full.c_str()), "none: -1");
  char destination[260];
  EXPECT_EQ(cfgSearchDirs(destination, sizeof destination, a.c_str(), full.c_str()), -1);
}

TEST_F(Locate, PathsThatWouldNotFitTheDestinationAreSkipped) {
  put(b);
  std::string deep = std::string(200, 'x');
  // The first entry alone is longer than the 128 bytes used below. It must be passed over, not cut
  // short, and the search must go on to b.
  plSetEnv("DOVRANE", (deep + ";" + b).c_str());
  std::string expected = b + S + "DVR.INI";
  // The temporary directory's own length varies, so the expected path may itself not fit in 128
  // bytes.
  EXPECT_EQ(locate("DVR.INI", 128), expected.size() < 128 ? expected : "none: -1");
  EXPECT_EQ(locate("DVR.INI", expected.size()), "none: -1") << "no room for the terminator";
  EXPECT_EQ(locate("DVR.INI", expected.size() + 1), expected);
  installationMutex();
  active(kKey1, 1);
  directory(kKey1, b);
  // With an installation, a path that does not fit gives the same result 1 as a missing file.
  EXPECT_EQ(locate("DVR.INI", expected.size()), "none: 1");
}

TEST(LocateJoin, OneSeparatorBetweenPiecesAndNoneAtTheirJoins) {
  // Slash and backslash are both recognised at a joint on either platform, while a separator that
  // has to be added is the platform's own. Empty pieces add nothing, not even a separator.
  struct Case {
    std::vector<const char*> pieces;
    std::string expected;
  } cases[] = {
      {{"C:\\A\\", "x.ini"}, "C:\\A\\x.ini"},
      {{"C:\\A", "\\x.ini"}, "C:\\A\\x.ini"},
      {{"/a/", "x.ini"}, "/a/x.ini"},
      {{"/a", "/x.ini"}, "/a/x.ini"},
      {{"dir", "x.ini"}, "dir" + S + "x.ini"},
      {{"", "x.ini"}, "x.ini"},
      {{"a", "", "b"}, "a" + S + "b"},
      {{"a", "b", "c"}, "a" + S + "b" + S + "c"},
  };
  for (Case& c : cases) {
    // cfgJoinPath finds the end of the list by its nullptr.
    c.pieces.push_back(nullptr);
    char destination[64];
    ASSERT_TRUE(cfgJoinPath(destination, sizeof destination, c.pieces.data()));
    EXPECT_EQ(destination, c.expected);
  }
  const char* pieces[] = {"abc", "def", nullptr};
  // "abc", a separator and "def" make 7 characters, so 8 bytes are just enough.
  char small[8];
  EXPECT_TRUE(cfgJoinPath(small, 8, pieces));
  EXPECT_FALSE(cfgJoinPath(small, 7, pieces)) << "seven characters and the terminator";
  // A join that does not fit leaves an empty string, not the part that would have fitted.
  EXPECT_STREQ(small, "");
}

}  // namespace
