// SPDX-License-Identifier: MIT
// The platform layer, service by service, on whichever backend this program was built for.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "gci.h"
#include "support/child.h"

#ifndef TEST_RUNPATH_DIR
#define TEST_RUNPATH_DIR ""  // the Windows build has no run path library
#endif

namespace {

// The separator that the linked backend reports decides the platform, so the tests branch at run
// time and both arms of every such branch must compile on each platform.
bool onWindows() { return plPathSeparator() == '\\'; }

// Cuts after the last separator of either kind, so "a/b\\c" gives "c". A path without a separator
// comes back whole, and one that ends in a separator gives an empty string.
std::string fileName(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path without a separator gives ".", so the result can still be used as a directory. A file
// directly under the root, such as "/x", gives an empty string, to which a caller can append
// "/name".
std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Cuts at the first dot of the file name, not the last: "/t/libx.so.1" gives "libx". Without a
// dot, find returns npos and the whole name is kept.
std::string stem(const std::string& path) {
  std::string name = fileName(path);
  return name.substr(0, name.find('.'));
}

// ---- dynamic libraries -------------------------------------------------------------------------

using IntEntry = int (*)();

TEST(PlatformLibrary, EntriesByOrdinalAndByNameFromThePath) {
  char detail[512];
  PlLibrary lib = plLibraryLoad(TEST_LIBRARY_PATH, detail, sizeof detail);
  ASSERT_NE(lib, 0u) << detail;
  // Ordinal 3 and the name must lead to the same address. Both pointers are asserted before the
  // call below, because calling a null entry would end the whole test program instead of failing
  // one test.
  auto byOrdinal = reinterpret_cast<IntEntry>(plLibraryEntryByOrdinal(lib, 3));
  auto byName = reinterpret_cast<IntEntry>(plLibraryEntryByName(lib, "testEntry"));
  ASSERT_NE(byOrdinal, nullptr);
  ASSERT_EQ(byOrdinal, byName);
  EXPECT_EQ(byOrdinal(), 42);
  auto viaDependency = reinterpret_cast<IntEntry>(plLibraryEntryByOrdinal(lib, 4));
  ASSERT_NE(viaDependency, nullptr);
  EXPECT_EQ(viaDependency(), 8);
  // An ordinal without an entry must give null, not some neighbouring entry.
  EXPECT_EQ(plLibraryEntryByOrdinal(lib, 9), nullptr);
  plLibraryFree(lib);
}

// On ELF systems dlsym on a handle also searches the libraries that the handle depends on, while
// Windows looks in the one module only. This test holds both backends to the narrower rule.
TEST(PlatformLibrary, EntryOfADependencyIsNotFoundThroughTheLibrary) {
  PlLibrary lib = plLibraryLoad(TEST_LIBRARY_PATH, nullptr, 0);
  ASSERT_NE(lib, 0u);
  EXPECT_EQ(plLibraryEntryByName(lib, "testDependency"), nullptr);
  // Loading the dependency by itself shows that the name does exist there, so the null above comes
  // from the lookup rule and not from a misspelt entry.
  PlLibrary dep = plLibraryLoad(TEST_DEPENDENCY_PATH, nullptr, 0);
  ASSERT_NE(dep, 0u);
  EXPECT_NE(plLibraryEntryByName(dep, "testDependency"), nullptr);
  plLibraryFree(dep);
  plLibraryFree(lib);
}

TEST(PlatformLibrary, BareNameIsFoundBesideTheProgramWhateverItsCase) {
  // The stem has neither directory nor extension, so the loader has to supply both. The second
  // spelling in the loop is upper case, which a case-sensitive file system would not match by
  // itself.
  std::string bare = stem(TEST_LIBRARY_PATH);
  for (std::string name : {bare, std::string("VTESTLIB")}) {
    char detail[512];
    PlLibrary lib = plLibraryLoad(name.c_str(), detail, sizeof detail);
    ASSERT_NE(lib, 0u) << name << ": " << detail;
    EXPECT_NE(plLibraryEntryByName(lib, "testEntry"), nullptr);
    plLibraryFree(lib);
  }
}

const char* libraryExtension() { return onWindows() ? ".dll" : ".so"; }
const char* libraryListVariable() { return onWindows() ? "PATH" : "LD_LIBRARY_PATH"; }

// Sets an environment variable for the rest of a scope, then puts back what was there.
class ScopedEnv {
 public:
  // The old value is copied before the variable is changed, because a pointer into the environment
  // need not survive the change. Two instances for one variable must nest, so that each puts back
  // what it found.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = plGetEnv(name);
    had_ = old != nullptr;
    if (had_) saved_ = old;
    plSetEnv(name, value.c_str());
  }
  // A null value removes the variable, so one that was unset before the scope is unset again and
  // not left set to an empty string.
  ~ScopedEnv() { plSetEnv(name_.c_str(), had_ ? saved_.c_str() : nullptr); }

 private:
  std::string name_, saved_;
  // Tells an unset variable from one that was set but empty; saved_ is an empty string in both
  // cases.
  bool had_ = false;
};

// A copy of a library with bytes changed: {offset, value} pairs; a copy cut to cut bytes when given.
std::string patchedCopy(const std::string& from, const std::string& to,
                        const std::vector<std::pair<size_t, unsigned char>>& bytes, size_t cut = 0) {
  std::string image = testReadFile(from);
  // Each offset must lie inside the image, since the indexing is not checked. The bytes are
  // changed before the cut, so offsets refer to the full file.
  for (auto [offset, value] : bytes) image[offset] = static_cast<char>(value);
  // Zero stands for "not cut", so an empty copy cannot be asked for. A cut beyond the end would
  // lengthen the image with zero bytes.
  if (cut != 0) image.resize(cut);
  EXPECT_TRUE(testWriteFile(to, image)) << to;
  return to;
}

// The machine field of the image set to ARM64: an ELF header's e_machine, a PE header's Machine.
std::vector<std::pair<size_t, unsigned char>> otherMachine(const std::string& library) {
  std::string image = testReadFile(library);
  if (!onWindows()) {  // EM_AARCH64, or EM_X86_64 for a library that is one (little-endian)
    // The size test comes first so that bytes 18 and 19 can be read. An ARM64 library (183, 0)
    // becomes x86-64 (62, 0) and any other becomes ARM64, so the result always differs from the
    // machine the library was built for.
    if (image.size() > 19 && static_cast<unsigned char>(image[18]) == 183 && image[19] == 0) return {{18, 62}, {19, 0}};
    return {{18, 183}, {19, 0}};
  }
  // The PE header's offset is stored at 0x3C; only its two low bytes are read, which covers
  // offsets up to 65535. The casts keep bytes from 0x80 up from being sign-extended. Bytes 80 00
  // give 128, which puts the machine field at 132 and 133.
  size_t pe = static_cast<unsigned char>(image[0x3C]) | static_cast<unsigned char>(image[0x3D]) << 8;
  // The 4 skips the PE signature. The value 0xAA64 is stored low byte first, hence 0x64 and then
  // 0xAA.
  return {{pe + 4, 0x64}, {pe + 5, 0xAA}};  // IMAGE_FILE_MACHINE_ARM64
}

TEST(PlatformLibrary, FailuresGiveTheirLastErrorAndADetailLine) {
  std::string dir = testTempDir();
  std::string missing = dir + plPathSeparator() + "nosuchlib" + libraryExtension();
  char detail[1024];
  // The last error is read directly after the failing call, before another platform call can
  // replace it. This first case is a full path, so the detail has to name that file.
  EXPECT_EQ(plLibraryLoad(missing.c_str(), detail, sizeof detail), 0u);
  EXPECT_EQ(plLastError(), PL_ERROR_MOD_NOT_FOUND);
  EXPECT_NE(std::string(detail).find("nosuchlib"), std::string::npos) << detail;

  // A bare name goes through the search instead, and the detail then has to list the places that
  // were tried.
  EXPECT_EQ(plLibraryLoad("vadevev-no-such-transport", detail, sizeof detail), 0u);
  EXPECT_EQ(plLastError(), PL_ERROR_MOD_NOT_FOUND);
  EXPECT_NE(std::string(detail).find("tried: "), std::string::npos) << detail;
}

// A file that was found but cannot be loaded is 193, whatever the loader said; the detail keeps
// the loader's own text and the path.
TEST(PlatformLibrary, FileFoundButNotLoadableIs193WithTheLoadersText) {
  std::string dir = testTempDir();
  auto in = [&](const std::string& name) { return dir + plPathSeparator() + name + libraryExtension(); };
  // Plain text has no library header at all, so this is the case where the loader cannot even
  // recognise the format.
  testWriteFile(in("text"), std::string(4096, 'x'));
  // 64 bytes is the size of a 64-bit ELF header and also of a DOS header. The copy still begins
  // like a library, but everything its header points to is gone.
  patchedCopy(TEST_DEPENDENCY_PATH, in("truncated"), {}, 64);
  patchedCopy(TEST_DEPENDENCY_PATH, in("foreign"), otherMachine(TEST_DEPENDENCY_PATH));
  // A directory that bears a library's file name exists and can be opened on POSIX, yet it must
  // count as found but not loadable, not as missing.
  plDirCreate(in("directory").c_str());
  std::vector<std::string> cases = {"text", "truncated", "foreign", "directory"};
  if (!onWindows()) {  // Windows loads an executable as a module; the ELF loader refuses one
    patchedCopy(TEST_DEPENDENCY_PATH, in("executable"), {{16, 2}, {17, 0}});  // e_type ET_EXEC
    cases.push_back("executable");
  }
  for (const std::string& name : cases) {
    char detail[1024] = "";
    EXPECT_EQ(plLibraryLoad(in(name).c_str(), detail, sizeof detail), 0u) << name;
    EXPECT_EQ(plLastError(), PL_ERROR_BAD_EXE_FORMAT) << name << ": " << detail;
    EXPECT_NE(std::string(detail).find(name + libraryExtension()), std::string::npos) << detail;
    // rfind with position 0 can match only at the start, so this checks that the detail does not
    // begin with "no such file", which would contradict the 193.
    EXPECT_NE(std::string(detail).rfind("no such file", 0), 0u) << detail;
  }

  // Found by a bare name in an absolute element of the library list: the same.
  ScopedEnv list(libraryListVariable(), dir);
  patchedCopy(TEST_DEPENDENCY_PATH, in("vbroken"), {}, 64);
  // With a null detail buffer of size 0 the return value and the last error are the only report,
  // and they must be the same as with a buffer.
  EXPECT_EQ(plLibraryLoad("vbroken", nullptr, 0), 0u);
  EXPECT_EQ(plLastError(), PL_ERROR_BAD_EXE_FORMAT);
}

TEST(PlatformLibrary, AbsoluteElementsOfTheLibraryListAreSearchedInOrder) {
  std::string first = testTempDir(), second = testTempDir();
  std::string name = std::string("vlisted") + libraryExtension();
  // Only the second directory receives the file, so the load succeeds only if the search goes on
  // past an element that lacks it.
  testWriteFile(second + plPathSeparator() + name, testReadFile(TEST_DEPENDENCY_PATH));
  std::string lists = onWindows() ? ";" : ":";
  ScopedEnv list(libraryListVariable(), first + lists + second);
  char detail[1024];
  PlLibrary lib = plLibraryLoad("vlisted", detail, sizeof detail);
  ASSERT_NE(lib, 0u) << detail;
  EXPECT_NE(plLibraryEntryByName(lib, "testDependency"), nullptr);
  plLibraryFree(lib);
}

// The library's own transport directory: vadevev/ beside the object holding the library's code,
// which for this program (the core linked in) is the program itself.
TEST(PlatformLibrary, BareNameIsFoundInTheLibrarysOwnTransportDirectory) {
  if (onWindows()) GTEST_SKIP() << "Windows transports lie beside the programs; there is no such directory";
  char self[1024];
  ASSERT_GT(plExecutablePath(self, sizeof self), 0u);
  // The directory is made beside the running program, so the test needs write access there.
  // create_directories accepts one that is left from an earlier run.
  std::string dir = directoryOf(self) + "/vadevev";
  std::string path = dir + "/vownlib.so";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(testWriteFile(path, testReadFile(TEST_DEPENDENCY_PATH))) << path;
  char detail[1024];
  PlLibrary lib = plLibraryLoad("vownlib", detail, sizeof detail);
  ASSERT_NE(lib, 0u) << detail;
  EXPECT_NE(plLibraryEntryByName(lib, "testDependency"), nullptr);
  plLibraryFree(lib);
  // The copy is removed once the library is freed, so that later searches for bare names do not
  // meet it. The directory itself stays.
  std::remove(path.c_str());
}

TEST(PlatformLibrary, ALibraryOfAnotherMachineIsPassedOverInTheSearch) {
  if (onWindows()) GTEST_SKIP() << "passing over other machines' files is the ELF loader's search rule";
  std::string foreign = testTempDir(), right = testTempDir();
  patchedCopy(TEST_DEPENDENCY_PATH, foreign + "/vbiarch.so", otherMachine(TEST_DEPENDENCY_PATH));
  testWriteFile(right + "/vbiarch.so", testReadFile(TEST_DEPENDENCY_PATH));
  {
    // The foreign file comes first in the list, so a search that stopped at the first matching
    // name would fail here. The enclosing braces restore the variable before the next ScopedEnv
    // saves its value.
    ScopedEnv list("LD_LIBRARY_PATH", foreign + ":" + right);
    char detail[1024];
    PlLibrary lib = plLibraryLoad("vbiarch", detail, sizeof detail);
    ASSERT_NE(lib, 0u) << detail;
    plLibraryFree(lib);
  }
  // With only the foreign copy left nothing can be loaded, but the error must be that of a file
  // found and unusable, not that of a missing module.
  ScopedEnv only("LD_LIBRARY_PATH", foreign);
  EXPECT_EQ(plLibraryLoad("vbiarch", nullptr, 0), 0u);
  EXPECT_EQ(plLastError(), PL_ERROR_BAD_EXE_FORMAT) << "found, though of no use here";
}

TEST(PlatformLibrary, RunPathOfTheProgramIsSearchedFromAnyDirectory) {
  if (onWindows()) GTEST_SKIP() << "run paths belong to ELF programs";
  char saved[1024];
  ASSERT_TRUE(plGetCwd(saved, sizeof saved));
  // From here, and from the run path's directory itself.
  for (std::string where : {std::string(saved), std::string(TEST_RUNPATH_DIR)}) {
    ASSERT_TRUE(plSetCwd(where.c_str()));
    char detail[1024];
    PlLibrary lib = plLibraryLoad("vrunpath", detail, sizeof detail);
    // The directory is put back before the load is judged, because a failing ASSERT leaves the
    // test at once and would otherwise leave later tests running in another directory.
    ASSERT_TRUE(plSetCwd(saved));
    ASSERT_NE(lib, 0u) << "from " << where << ": " << detail;
    EXPECT_NE(plLibraryEntryByName(lib, "testDependency"), nullptr);
    plLibraryFree(lib);
  }
}

// Run in a directory holding the planted library (and a copy in its "sub" directory), with the
// library list given at the program's start: what a bare name and a path into it load, and
// whether the library's code ran.
TEST_CHILD(loadPlanted) {
  if (!plSetCwd(argv[0])) return 2;
  // The bare name must be tried first. The marker is not deleted between the two loads, so ranPath
  // tells something about the second load only when ranBare is 0.
  PlLibrary bare = plLibraryLoad("vplanted", nullptr, 0);
  // Read before plAccess, which may set a last error of its own.
  uint32_t error = plLastError();
  bool ranBare = plAccess("vplanted.marker", PL_ACCESS_EXISTS);
  // A separator makes the value a path, which is loaded from where it points instead of being
  // searched for.
  std::string asPath = std::string(".") + plPathSeparator() + "vplanted";
  PlLibrary byPath = plLibraryLoad(asPath.c_str(), nullptr, 0);
  bool ranPath = plAccess("vplanted.marker", PL_ACCESS_EXISTS);
  std::printf("bare: %s %u, ran %d; path: %s, ran %d\n", bare != 0 ? "loaded" : "refused", error, ranBare,
              byPath != 0 ? "loaded" : "refused", ranPath);
  return 0;
}

TEST(PlatformLibrary, LibraryPlantedInTheCurrentDirectoryOrARelativeElementNeverRuns) {
  const char s = plPathSeparator();
  std::vector<std::string> lists;
  // Each entry is a way of saying "here" or "below here" without an absolute path. In the POSIX
  // row, the leading or trailing colon leaves an empty element, which the ELF loader takes as the
  // current directory.
  if (onWindows()) lists = {".", ".\\", "sub", ".\\sub", "..\\{here}", "{drive-relative}"};
  else lists = {".", ":/usr/lib", "/usr/lib:", "sub", "./sub", "../{here}"};
  for (std::string list : lists) {
    std::string dir = testTempDir();
    std::string sub = dir + s + "sub";
    ASSERT_TRUE(plDirCreate(sub.c_str()));
    std::string image = testReadFile(TEST_PLANTED_PATH);
    ASSERT_TRUE(testWriteFile(dir + s + "vplanted" + libraryExtension(), image));
    ASSERT_TRUE(testWriteFile(sub + s + "vplanted" + libraryExtension(), image));
    std::string value = list;
    // The 6 is the length of "{here}". With dir "/tmp/ab12", the value "../{here}" becomes
    // "../ab12", a relative element that leads back into the planted directory.
    if (size_t at = value.find("{here}"); at != std::string::npos) value.replace(at, 6, dir.substr(dir.rfind(s) + 1));
    if (value == "{drive-relative}") value = dir.substr(2);  // "\users\...": on the current drive
    ChildResult result;
    {
      // The list is set in this process and inherited by the child, since the ELF loader reads it
      // when a program starts. The braces put the old list back before the next round.
      ScopedEnv env(libraryListVariable(), value);
      result = runChild("loadPlanted", {dir});
    }
    // The second half is the control: the same file loads and leaves its marker when it is named
    // by path, so the refusal of the bare name is not due to a broken library.
    EXPECT_EQ(result.output, "bare: refused 126, ran 0; path: loaded, ran 1\n") << "list " << value;
  }
}

// Run in the directory argv[0]: loads each value after it, and tells whether it loaded, the
// last error, whether its code ran and whether the detail names a refusal.
TEST_CHILD(loadEach) {
  if (!plSetCwd(argv[0])) return 2;
  for (int i = 1; i < argc; ++i) {
    // Zeroed so that the strstr below has a terminated string to search even if the loader writes
    // no detail.
    char detail[1024] = {};
    PlLibrary lib = plLibraryLoad(argv[i], detail, sizeof detail);
    uint32_t error = plLastError();
    bool ran = plAccess("vplanted.marker", PL_ACCESS_EXISTS);
    // After a successful load 0 is printed in place of the last error, which has no meaning then
    // and could hold an older value.
    std::printf("%s: %s %u, ran %d%s\n", argv[i], lib != 0 ? "loaded" : "refused", lib != 0 ? 0 : error, ran,
                std::strstr(detail, ": refused, ") != nullptr ? ", told why" : "");
    // Removing the marker lets "ran" belong to the current value alone; otherwise one library that
    // ran would mark all later values as well.
    if (ran) plFileDelete("vplanted.marker");
  }
  return 0;
}

// A library that other users could have put where a value or the search finds it never runs:
// in a directory anyone may write, or itself writable by anyone; the trace detail says why.
TEST(PlatformLibrary, LibraryOthersCouldHavePlantedNeverRuns) {
  if (onWindows()) GTEST_SKIP() << "Windows files are guarded by their access lists: nothing is refused";
  std::string image = testReadFile(TEST_PLANTED_PATH);
  std::string open = testTempDir() + "/open";
  ASSERT_TRUE(plDirCreate(open.c_str()));
  // The mode is set after creation because the umask would take bits away from a mode given when
  // the directory is made.
  std::filesystem::permissions(open, std::filesystem::perms(0777));
  ASSERT_TRUE(testWriteFile(open + "/vplanted.so", image));
  std::string safe = testTempDir();
  ASSERT_TRUE(testWriteFile(safe + "/vplanted.so", image));
  // Here the directory keeps its own mode and only the file is writable by everyone, which is the
  // second reason for a refusal.
  std::filesystem::permissions(safe + "/vplanted.so", std::filesystem::perms(0666));
  ChildResult refused;
  {
    ScopedEnv env("LD_LIBRARY_PATH", open);
    // The first argument is the child's current directory. The four values after it cover a
    // relative path, an absolute path, a bare name found through the library list, and the
    // writable file.
    refused = runChild("loadEach", {open, "./vplanted", open + "/vplanted", "vplanted", safe + "/vplanted"});
  }
  EXPECT_EQ("./vplanted: refused 193, ran 0, told why\n" + open + "/vplanted: refused 193, ran 0, told why\n" +
                "vplanted: refused 193, ran 0, told why\n" + safe + "/vplanted: refused 193, ran 0, told why\n",
            refused.output);
  ChildResult allowed;
  {
    // The same directory and file as before now load, so the earlier refusals came from the
    // permission check alone. No marker can be left over there, because none of the refused loads
    // ran any code.
    ScopedEnv env(PL_TRUST_OVERRIDE, "yes");
    allowed = runChild("loadEach", {open, "./vplanted"});
  }
  EXPECT_EQ("./vplanted: loaded 0, ran 1\n", allowed.output) << "the check can be turned off";
}

TEST(PlatformLibrary, TheShippedLibraryExportsGetVersionByNameAndOrdinal) {
  char detail[512];
  PlLibrary lib = plLibraryLoad(TEST_VADEVEV_PATH, detail, sizeof detail);
  ASSERT_NE(lib, 0u) << detail;
  using GetVersion = uint16_t(GCI_CALL*)(uint16_t*);
  auto byName = reinterpret_cast<GetVersion>(plLibraryEntryByName(lib, "gciGetVersion"));
  // Programs may bind to the function by either route, so ordinal and name must give one address.
  // The ordinal is thereby part of the library's interface and cannot be renumbered freely.
  auto byOrdinal = reinterpret_cast<GetVersion>(plLibraryEntryByOrdinal(lib, 8));
  ASSERT_NE(byName, nullptr);
  ASSERT_EQ(byName, byOrdinal);
  uint16_t version = 0;
  EXPECT_EQ(byName(&version), 0);
  EXPECT_EQ(version, 102);
  EXPECT_EQ(plLibraryEntryByName(lib, "memAlloc"), nullptr) << "only the gci functions are exported";
  plLibraryFree(lib);
}

// ---- locks, mutexes, events --------------------------------------------------------------------

TEST(PlatformSync, CriticalSectionIsReentrantAndExcludesOtherThreads) {
  // The shared state is static because a lambda without captures is what converts to the plain
  // function pointer that plThreadCreate takes.
  static PlCriticalSection lock;
  static std::atomic<int> inside{0};
  static std::atomic<bool> overlap{false};
  plLockInit(&lock);
  // Entering twice on one thread would hang here with a lock that is not re-entrant. The two
  // leaves must balance the two enters, or the workers below would never get in.
  plLockEnter(&lock);
  plLockEnter(&lock);
  plLockLeave(&lock);
  plLockLeave(&lock);
  auto worker = [](void*) -> uint32_t {
    for (int i = 0; i < 2000; ++i) {
      plLockEnter(&lock);
      // fetch_add returns the value before the addition. Anything but 0 means that another thread
      // was between the add and the subtract at that moment, so the lock let two threads in.
      if (inside.fetch_add(1) != 0) overlap = true;
      inside.fetch_sub(1);
      plLockLeave(&lock);
    }
    return 0;
  };
  PlHandle a = plThreadCreate(worker, nullptr, 0), b = plThreadCreate(worker, nullptr, 0);
  ASSERT_EQ(plThreadWait(a, 30000), PL_WAIT_OBJECT);
  ASSERT_EQ(plThreadWait(b, 30000), PL_WAIT_OBJECT);
  plHandleClose(a);
  plHandleClose(b);
  EXPECT_FALSE(overlap.load());
  // The lock may go only now, after both waits have shown that no worker can still use it.
  plLockDelete(&lock);
}

TEST(PlatformSync, MutexWaitsTimesOutForAnotherThreadAndIsReentrantForItsOwner) {
  static PlHandle mutex = plMutexCreate();
  ASSERT_NE(mutex, 0u);
  ASSERT_EQ(plMutexWait(mutex, 0), PL_WAIT_OBJECT);
  // The second wait by the owner must succeed at once and adds one more hold, which is why two
  // releases are needed further down.
  ASSERT_EQ(plMutexWait(mutex, 0), PL_WAIT_OBJECT);
  static std::atomic<uint32_t> otherResult{0};
  PlHandle t = plThreadCreate([](void*) -> uint32_t {
    // This wait has to run on another thread, since the owner would simply re-enter. The 30 ms
    // pass while the main thread keeps the mutex.
    otherResult = plMutexWait(mutex, 30);
    return 0;
  }, nullptr, 0);
  ASSERT_EQ(plThreadWait(t, 30000), PL_WAIT_OBJECT);
  plHandleClose(t);
  EXPECT_EQ(otherResult.load(), PL_WAIT_TIMEOUT);
  EXPECT_TRUE(plMutexRelease(mutex));
  EXPECT_TRUE(plMutexRelease(mutex));
  // Two waits were matched by two releases, so the third finds no hold left and must report
  // failure.
  EXPECT_FALSE(plMutexRelease(mutex)) << "not owned any more";
  plHandleClose(mutex);
}

TEST(PlatformSync, NamedMutexExistsWhileItsCreatorHoldsIt) {
  // The process id in the name keeps test programs that run at the same time from seeing each
  // other's mutex.
  std::string name = "VadevevTestMutex" + std::to_string(plProcessId());
  EXPECT_FALSE(plNamedMutexExists(name.c_str()));
  PlHandle held = plNamedMutexCreate(name.c_str());
  ASSERT_NE(held, 0u);
  EXPECT_TRUE(plNamedMutexExists(name.c_str()));
  EXPECT_TRUE(plNamedMutexExists(name.c_str())) << "testing does not consume it";
  plHandleClose(held);
  EXPECT_FALSE(plNamedMutexExists(name.c_str()));
}

TEST(PlatformSync, MutexOfAnEndedOwnerIsTakenByTheNextWait) {
  if (testUnderEmulator()) GTEST_SKIP() << "qemu-user keeps no robust futex list: an ended thread's mutex is never handed on";
  static PlHandle mutex;
  mutex = plMutexCreate();
  ASSERT_NE(mutex, 0u);
  auto takeTwiceAndEnd = [](void*) -> uint32_t {
    // The thread ends while it holds the mutex twice, so its owner is gone and no release will
    // ever come from it.
    plMutexWait(mutex, 0);
    plMutexWait(mutex, 0);
    return 0;
  };
  PlHandle t = plThreadCreate(takeTwiceAndEnd, nullptr, 0);
  ASSERT_EQ(plThreadWait(t, 30000), PL_WAIT_OBJECT);
  plHandleClose(t);
  // The next waiter takes over, and the result is the ordinary one: callers get no separate code
  // for an abandoned mutex.
  ASSERT_EQ(plMutexWait(mutex, 5000), PL_WAIT_OBJECT) << "abandoned: taken, as WAIT_ABANDONED is";
  EXPECT_EQ(plMutexWait(mutex, 0), PL_WAIT_OBJECT) << "re-entrant for its new owner";
  EXPECT_TRUE(plMutexRelease(mutex));
  EXPECT_TRUE(plMutexRelease(mutex));
  // The new owner waited twice and released twice. If the ended thread's two holds still counted,
  // this third release would succeed.
  EXPECT_FALSE(plMutexRelease(mutex)) << "the ended owner's entries are not carried over";

  // Abandoned again, then a wait without time-out, on a thread of its own so that a wait that
  // never returns fails the test instead of stopping it.
  t = plThreadCreate(takeTwiceAndEnd, nullptr, 0);
  ASSERT_EQ(plThreadWait(t, 30000), PL_WAIT_OBJECT);
  plHandleClose(t);
  static std::atomic<uint32_t> result{1};
  PlHandle waiter = plThreadCreate([](void*) -> uint32_t {
    result = plMutexWait(mutex, PL_INFINITE);
    // The waiter releases what it took, so that the main thread's wait with time-out 0 below can
    // succeed.
    plMutexRelease(mutex);
    return 0;
  }, nullptr, 0);
  ASSERT_EQ(plThreadWait(waiter, 10000), PL_WAIT_OBJECT) << "the infinite wait still blocks";
  plHandleClose(waiter);
  EXPECT_EQ(result.load(), PL_WAIT_OBJECT);
  EXPECT_EQ(plMutexWait(mutex, 0), PL_WAIT_OBJECT) << "free once the waiter released it";
  plMutexRelease(mutex);
  plHandleClose(mutex);
}

TEST(PlatformSync, NamedMutexNamesAreKeptApart) {
  std::string id = std::to_string(plProcessId());
  // Names a file name could not hold as they are; each must be a mutex of its own.
  std::vector<std::string> names = {"Vadevev a/b " + id, "Vadevev ../.. " + id, "Vadevev a b " + id,
                                    "Vadevev a%20b " + id, "Vadevev a_b " + id};
  std::vector<PlHandle> held;
  for (const std::string& name : names) {
    // All names are held at the same time. If two of them were mapped to one lock, the second
    // creation would be refused, because a name that is already held gives 0.
    held.push_back(plNamedMutexCreate(name.c_str()));
    EXPECT_NE(held.back(), 0u) << name << ": " << plLastError();
  }
  // The mutexes are closed one by one and all names are tested after each step. After closing
  // index 1 of the five, 0 and 1 must be gone while 2, 3 and 4 still exist.
  for (size_t i = 0; i < names.size(); ++i) {
    plHandleClose(held[i]);
    for (size_t j = 0; j < names.size(); ++j)
      EXPECT_EQ(plNamedMutexExists(names[j].c_str()), j > i) << names[j] << " after closing " << names[i];
  }
}

// Holds the named mutex argv[0] until killed; its process id goes to the file argv[1].
TEST_CHILD(holdNamedMutex) {
  PlHandle mutex = plNamedMutexCreate(argv[0]);
  if (mutex == 0) return 2;
  // The id is written under a temporary name and then renamed, so the parent, which polls for the
  // final name, never reads a half-written id.
  testWriteFile(std::string(argv[1]) + ".tmp", std::to_string(plProcessId()));
  std::rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);
  plSleep(60000);
  // Reached only when nobody killed the process within its 60 seconds; the parent checks for
  // exactly this status.
  return 3;
}

TEST(PlatformSync, NamedMutexGoesWithAKilledHolder) {
  static std::string name, ready;
  static std::atomic<int> status{-100};
  name = "VPROBE as a Service " + std::to_string(plProcessId());
  ready = testTempPath("holder.pid");
  // runChild gives its result only when the child has ended, so it runs on a thread of its own
  // while the main thread watches the mutex and kills the holder.
  PlHandle runner = plThreadCreate([](void*) -> uint32_t {
    status = runChild("holdNamedMutex", {name, ready}).exitStatus;
    return 0;
  }, nullptr, 0);
  std::string pid;
  // Polls for up to 3000 times 10 ms, about 30 seconds, and relies on testReadFile giving an empty
  // string as long as the file does not exist.
  for (int i = 0; i < 3000 && pid.empty(); ++i) {
    plSleep(10);
    pid = testReadFile(ready);
  }
  ASSERT_FALSE(pid.empty()) << "the holder did not start";
  EXPECT_TRUE(plNamedMutexExists(name.c_str())) << "seen from another process";
  EXPECT_EQ(plNamedMutexCreate(name.c_str()), 0u) << "held by the other process";

  // The argument list below stores only pointers, so command and pid must outlive the call to
  // plRunProgram.
  std::string command = "kill -KILL " + pid;
  std::vector<const char*> kill = {"/bin/sh", "-c", command.c_str(), nullptr};
  if (onWindows()) kill = {"C:\\windows\\system32\\taskkill.exe", "/F", "/PID", pid.c_str(), nullptr};
  EXPECT_EQ(plRunProgram(kill.data(), testTempPath("kill.out").c_str(), 30000), 0);
  // The runner ends only after the child's status is known, so the wait makes sure that the holder
  // is really gone before the mutex is tested again.
  ASSERT_EQ(plThreadWait(runner, 60000), PL_WAIT_OBJECT);
  plHandleClose(runner);
  EXPECT_NE(status.load(), 3) << "killed, not ended by itself";

  EXPECT_FALSE(plNamedMutexExists(name.c_str())) << "gone with its killed holder";
  PlHandle again = plNamedMutexCreate(name.c_str());
  EXPECT_NE(again, 0u) << "a restarted holder announces itself again: " << plLastError();
  plHandleClose(again);
}

TEST(PlatformSync, NamedMutexLockFilesStayInTheUsersOwnDirectory) {
  if (onWindows()) GTEST_SKIP() << "Windows keeps named mutexes in the kernel, not in files";
  auto run = [](std::vector<const char*> arguments) {
    // The program runner takes a list that ends in a null pointer; adding it here lets the calls
    // below name their arguments only.
    arguments.push_back(nullptr);
    return plRunProgram(arguments.data(), nullptr, 30000);
  };
  auto entries = [](const std::string& dir) {
    std::vector<std::string> names;
    PlFind find;
    // A directory that cannot be listed gives the same empty result as one without entries, so
    // callers that expect emptiness cannot tell the two apart.
    if (plFindFirst(&find, dir.c_str())) {
      do
        if (std::strcmp(find.name, ".") != 0 && std::strcmp(find.name, "..") != 0) names.push_back(find.name);
      while (plFindNext(&find));
      plFindClose(&find);
    }
    return names;
  };
  std::string name = "Vadevev ../../escape " + std::to_string(plProcessId());
  std::string runtime = testTempDir();
  std::string own;
  {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    PlHandle held = plNamedMutexCreate(name.c_str());
    ASSERT_NE(held, 0u);
    std::vector<std::string> made = entries(runtime);
    ASSERT_EQ(made.size(), 1u) << "one directory of the user's";
    // The directory's name is learned from what the backend created instead of being repeated
    // here. The link and the mode change below are then applied to that same name.
    own = made[0];
    EXPECT_EQ(entries(runtime + "/" + own).size(), 1u) << "the lock file, inside it";
    plHandleClose(held);
    // Closing the handle removes the lock file but leaves the directory, which the second part of
    // the test uses again with another mode.
    EXPECT_TRUE(entries(runtime + "/" + own).empty()) << "removed by its holder";
  }
  // A symbolic link in the directory's place, or a directory others may enter, is not used.
  std::string linked = testTempDir(), target = testTempDir();
  // In linked the expected name is a symbolic link to target; in runtime it is the real directory,
  // opened to others by the mode 0755 below. Both must be refused with an error, without falling
  // back to some other place.
  ASSERT_EQ(run({"/bin/ln", "-s", target.c_str(), (linked + "/" + own).c_str()}), 0);
  ASSERT_EQ(run({"/bin/chmod", "0755", (runtime + "/" + own).c_str()}), 0);
  for (const std::string& refused : {linked, runtime}) {
    ScopedEnv env("XDG_RUNTIME_DIR", refused);
    EXPECT_EQ(plNamedMutexCreate(name.c_str()), 0u) << refused;
    EXPECT_EQ(plLastError(), PL_ERROR_ACCESS_DENIED);
    EXPECT_FALSE(plNamedMutexExists(name.c_str()));
  }
  // Nothing may have been written through the link.
  EXPECT_TRUE(entries(target).empty());
}

TEST(PlatformSync, AutoResetEventWakesOneWaitAndTimesOut) {
  PlHandle event = plEventCreate();
  ASSERT_NE(event, 0u);
  EXPECT_EQ(plEventWait(event, 20), PL_WAIT_TIMEOUT);
  EXPECT_TRUE(plEventSet(event));
  // Setting an event that is already set adds nothing: it is a flag, not a count. The next wait
  // takes the flag, and the one after it finds nothing and times out.
  EXPECT_TRUE(plEventSet(event));
  EXPECT_EQ(plEventWait(event, 1000), PL_WAIT_OBJECT);
  EXPECT_EQ(plEventWait(event, 0), PL_WAIT_TIMEOUT) << "a wait resets it";
  EXPECT_TRUE(plEventSet(event));
  EXPECT_TRUE(plEventReset(event));
  EXPECT_EQ(plEventWait(event, 0), PL_WAIT_TIMEOUT);
  static PlHandle shared;
  shared = event;
  PlHandle t = plThreadCreate([](void*) -> uint32_t {
    plSleep(20);
    plEventSet(shared);
    return 0;
  }, nullptr, 0);
  EXPECT_EQ(plEventWait(event, 30000), PL_WAIT_OBJECT);
  // The thread uses the event's handle, so it has to end before the event is closed.
  plThreadWait(t, 30000);
  plHandleClose(t);
  plHandleClose(event);
  // A closed handle must give a failure of its own, which callers can tell from a time-out.
  EXPECT_EQ(plEventWait(event, 0), PL_WAIT_FAILED) << "a closed event";
  EXPECT_EQ(plLastError(), PL_ERROR_INVALID_HANDLE);
}

// The event's handle must be nonzero and, on POSIX, no standard descriptor, also when those
// are closed; 0 means it worked.
TEST_CHILD(eventWithStandardInputClosed) {
  plFileClose(0);  // POSIX: standard input; on Windows 0 is no handle and nothing closes
  // POSIX gives out the lowest free descriptor, which is now 0. Used as a handle, 0 would look
  // like a failed creation, so the backend has to avoid it.
  PlHandle event = plEventCreate();
  if (event == 0) return 2;
  if (!onWindows() && event <= 2) return 3;
  if (!plEventSet(event) || plEventWait(event, 5000) != PL_WAIT_OBJECT) return 4;
  plHandleClose(event);
  return 0;
}

TEST(PlatformSync, EventIsCreatedWhenStandardInputIsClosed) {
  // A process of its own is used because closing standard input would stay in effect for every
  // later test in this program.
  EXPECT_EQ(runChild("eventWithStandardInputClosed").exitStatus, 0);
}

// ---- threads and thread-local storage ----------------------------------------------------------

TEST(PlatformThread, RequestedStackIsUsableAndThreadExitEndsTheThread) {
  static std::atomic<int> reached{0};
  PlHandle t = plThreadCreate([](void*) -> uint32_t {
    // The array takes 614400 bytes of the 1048576 requested. Writing to both ends touches the
    // whole span, and volatile keeps the compiler from dropping the array.
    volatile char big[600 * 1024];
    big[0] = 1;
    big[sizeof big - 1] = 2;
    reached = big[0] + big[sizeof big - 1];
    // plThreadExit does not return, so the lambda has no return statement. The wait must still
    // succeed, just as after an ordinary return.
    plThreadExit(5);
  }, nullptr, 1024 * 1024);
  ASSERT_NE(t, 0u);
  ASSERT_EQ(plThreadWait(t, 30000), PL_WAIT_OBJECT);
  plHandleClose(t);
  EXPECT_EQ(reached.load(), 3);
}

TEST(PlatformThread, WaitTimesOutWhileTheThreadRuns) {
  static PlHandle release = plEventCreate();
  PlHandle t = plThreadCreate([](void*) -> uint32_t {
    plEventWait(release, 30000);
    return 0;
  }, nullptr, 0);
  // The thread cannot end before the event is set, so this must time out. EXPECT instead of ASSERT
  // lets the test go on and release the thread even on failure.
  EXPECT_EQ(plThreadWait(t, 20), PL_WAIT_TIMEOUT);
  plEventSet(release);
  EXPECT_EQ(plThreadWait(t, 30000), PL_WAIT_OBJECT);
  plHandleClose(t);
}

TEST(PlatformThread, LocalValueIsCleanedUpWhenItsThreadEnds) {
  static std::atomic<void*> cleaned{nullptr};
  static std::atomic<int> calls{0};
  static uint32_t index;
  index = plTlsAlloc([](void* value) {
    cleaned = value;
    ++calls;
  });
  ASSERT_NE(index, PL_TLS_NONE);
  static int marker;
  PlHandle withValue = plThreadCreate([](void*) -> uint32_t {
    // A leftover error is planted first. Reading an index that has no value must give null and
    // also clear the error to 0, so that callers can tell "nothing set" from a bad index.
    plSetLastError(99);
    if (plTlsGet(index) != nullptr || plLastError() != 0) return 1;
    plTlsSet(index, &marker);
    return plTlsGet(index) == &marker ? 0 : 2;
  }, nullptr, 0);
  // The cleanup function must have run by the time this wait returns, because its effects are
  // checked right afterwards.
  ASSERT_EQ(plThreadWait(withValue, 30000), PL_WAIT_OBJECT);
  plHandleClose(withValue);
  EXPECT_EQ(cleaned.load(), &marker);
  EXPECT_EQ(calls.load(), 1);
  PlHandle without = plThreadCreate([](void*) -> uint32_t { return 0; }, nullptr, 0);
  plThreadWait(without, 30000);
  plHandleClose(without);
  EXPECT_EQ(calls.load(), 1) << "a thread that set nothing has nothing cleaned up";
  plTlsFree(index);
  // Cleared so that the nonzero error below can only come from the lookup with the bad index.
  plSetLastError(0);
  EXPECT_EQ(plTlsGet(PL_TLS_NONE), nullptr);
  EXPECT_NE(plLastError(), 0u);
}

// ---- heap --------------------------------------------------------------------------------------

TEST(PlatformHeap, InjectedFailuresHitTheNthAllocationOnceOrForGood) {
  void* a = plHeapAlloc(10);
  ASSERT_NE(a, nullptr);
  plHeapFree(a);
  // Counting starts when the failure is armed. With 2 and false, the first allocation succeeds,
  // the second fails and the third succeeds again.
  plHeapFailAt(2, false);
  void* first = plHeapAlloc(8);
  void* second = plHeapAlloc(8);
  void* third = plHeapAlloc(8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(plLastError(), PL_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_NE(third, nullptr);
  // With true the failure stays: the first allocation from here on and all later ones fail until a
  // call with 0 turns it off.
  plHeapFailAt(1, true);
  EXPECT_EQ(plHeapAlloc(8), nullptr);
  EXPECT_EQ(plHeapAlloc(8), nullptr);
  plHeapFailAt(0, false);
  void* after = plHeapAlloc(8);
  EXPECT_NE(after, nullptr);
  for (void* p : {first, third, after}) plHeapFree(p);
  // Freeing null must be harmless, so that callers can release the result of a failed allocation
  // without testing it.
  plHeapFree(nullptr);
}

TEST(PlatformHeap, AllocationsOfEveryThreadAreCountedAndAnInjectedFailureHitsOneOfThem) {
  constexpr int kThreads = 4, kEach = 500;
  static std::atomic<int> failed;
  static PlHandle go;
  // The threads are started first (their creation allocates too) and then let go together, so
  // that only their own allocations are counted.
  auto run = [](uint32_t failAt) {
    go = plEventCreate();
    std::vector<PlHandle> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.push_back(plThreadCreate([](void*) -> uint32_t {
        plEventWait(go, 60000);
        // One set wakes one waiting thread, so each thread sets the event again for the next. The
        // last one leaves it set, which does no harm because every run creates a new event.
        plEventSet(go);  // auto-reset: each thread passes the start on
        for (int i = 0; i < kEach; ++i) {
          void* p = plHeapAlloc(16);
          if (p == nullptr) failed.fetch_add(1);
          plHeapFree(p);
        }
        return 0;
      }, nullptr, 0));
    // The count is taken after the threads are created and before they are let go, so the
    // difference returned at the end covers their 4 times 500 allocations.
    uint64_t before = plHeapAllocCount();
    if (failAt != 0) plHeapFailAt(failAt, false);  // counted across all threads: exactly one fails
    plEventSet(go);
    for (PlHandle t : threads) {
      EXPECT_EQ(plThreadWait(t, 60000), PL_WAIT_OBJECT);
      plHandleClose(t);
    }
    plHeapFailAt(0, false);
    plHandleClose(go);
    return plHeapAllocCount() - before;
  };
  failed = 0;
  EXPECT_EQ(run(0), uint64_t{kThreads * kEach});
  EXPECT_EQ(failed.load(), 0);
  // The 1000th of 2000 allocations fails, whichever thread makes it. The count is still 2000, so a
  // failed attempt is counted like any other.
  EXPECT_EQ(run(kThreads * kEach / 2), uint64_t{kThreads * kEach});
  EXPECT_EQ(failed.load(), 1);
}

// ---- files -------------------------------------------------------------------------------------

TEST(PlatformFile, CreateWriteSeekReadSizeAndSetEnd) {
  std::string path = testTempPath("data.bin");
  PlFile f = plFileOpen(path.c_str(), PL_ACCESS_READ | PL_ACCESS_WRITE, PL_SHARE_READ, PL_CREATE_ALWAYS);
  ASSERT_NE(f, PL_NO_FILE);
  uint32_t done = 0;
  ASSERT_TRUE(plFileWrite(f, "hello world", 11, &done));
  EXPECT_EQ(done, 11u);
  EXPECT_EQ(plFileSize(f), 11u);
  // Byte 6 of "hello world" is the "w". The read asks for 16 bytes and gets the 5 that are left,
  // which counts as success; at the end of the file a read also succeeds, with 0 bytes.
  EXPECT_EQ(plFileSeek(f, 6, PL_SEEK_BEGIN), 6u);
  char buffer[16] = {};
  ASSERT_TRUE(plFileRead(f, buffer, sizeof buffer, &done));
  EXPECT_EQ(std::string(buffer, done), "world");
  ASSERT_TRUE(plFileRead(f, buffer, sizeof buffer, &done));
  EXPECT_EQ(done, 0u) << "end of file";
  // With 11 bytes, 3 before the end is 8, and one more is 9. Going back 100 from there would be
  // below 0, so that seek is refused and gives 0xFFFFFFFF.
  EXPECT_EQ(plFileSeek(f, -3, PL_SEEK_END), 8u);
  EXPECT_EQ(plFileSeek(f, 1, PL_SEEK_CURRENT), 9u);
  EXPECT_EQ(plFileSeek(f, -100, PL_SEEK_CURRENT), 0xFFFFFFFFu);
  EXPECT_NE(plLastError(), 0u);
  EXPECT_EQ(plFileSeek(f, 5, PL_SEEK_BEGIN), 5u);
  // The file ends at the current position, which the seek above put at 5, so "hello" remains.
  ASSERT_TRUE(plFileSetEnd(f));
  EXPECT_TRUE(plFileFlush(f));
  EXPECT_EQ(plFileSize(f), 5u);
  EXPECT_TRUE(plFileClose(f));
  EXPECT_EQ(testReadFile(path), "hello");

  PlFile again = plFileOpen(path.c_str(), PL_ACCESS_READ | PL_ACCESS_WRITE, PL_SHARE_READ, PL_CREATE_ALWAYS);
  ASSERT_NE(again, PL_NO_FILE);
  EXPECT_EQ(plFileSize(again), 0u) << "create empties an existing file";
  plFileClose(again);
  EXPECT_TRUE(plFileDelete(path.c_str()));
  EXPECT_FALSE(plFileDelete(path.c_str()));
  EXPECT_EQ(plLastError(), PL_ERROR_FILE_NOT_FOUND);
}

TEST(PlatformFile, MissingFileAndDirectoryAreRefusedWithTheirErrors) {
  std::string dir = testTempDir();
  std::string missing = dir + plPathSeparator() + "missing.txt";
  EXPECT_EQ(plFileOpen(missing.c_str(), PL_ACCESS_READ, PL_SHARE_READ | PL_SHARE_WRITE, PL_OPEN_EXISTING),
            PL_NO_FILE);
  EXPECT_EQ(plLastError(), PL_ERROR_FILE_NOT_FOUND);
  // POSIX would open a directory for reading, while Windows refuses it. The backends have to agree
  // on access denied.
  EXPECT_EQ(plFileOpen(dir.c_str(), PL_ACCESS_READ, PL_SHARE_READ, PL_OPEN_EXISTING), PL_NO_FILE);
  EXPECT_EQ(plLastError(), PL_ERROR_ACCESS_DENIED);
}

// Opens the FIFO argv[0] in each way and prints what came back; with nobody at its other end,
// an open that waited would never return.
TEST_CHILD(openFifo) {
  const uint32_t rw = PL_ACCESS_READ | PL_ACCESS_WRITE;
  struct {
    uint32_t access;
    PlDisposition disposition;
  } ways[] = {{PL_ACCESS_READ, PL_OPEN_EXISTING}, {PL_ACCESS_WRITE, PL_OPEN_EXISTING}, {rw, PL_OPEN_EXISTING},
              {rw, PL_CREATE_ALWAYS}};
  for (auto way : ways) {
    PlFile f = plFileOpen(argv[0], way.access, PL_SHARE_READ | PL_SHARE_WRITE, way.disposition);
    std::printf("%s %u\n", f == PL_NO_FILE ? "refused" : "opened", plLastError());
  }
  return 0;
}

TEST(PlatformFile, AFifoIsRefusedAtOnceAsNoFile) {
  if (onWindows()) GTEST_SKIP() << "Windows has no FIFOs in its file system";
  std::string fifo = testTempPath("fifo");
  const char* mkfifo[] = {"/usr/bin/mkfifo", fifo.c_str(), nullptr};
  ASSERT_EQ(plRunProgram(mkfifo, nullptr, 30000), 0);
  EXPECT_TRUE(plAccess(fifo.c_str(), PL_ACCESS_READABLE)) << "it passes the access test";
  ChildResult result = runChild("openFifo", {fifo});
  EXPECT_EQ(result.exitStatus, 0);
  // The four lines stand for read, write, both, and both with creation. Even the last must be
  // refused with the FIFO left alone, although that mode would otherwise empty or create a file.
  EXPECT_EQ(result.output, "refused 5\nrefused 5\nrefused 5\nrefused 5\n");
}

TEST(PlatformFile, SecondReadWriteOpenIsRefusedWhileReadOnlyOpensSucceed) {
  std::string path = testTempPath("shared.txt");
  ASSERT_TRUE(testWriteFile(path, "abc"));
  const uint32_t rw = PL_ACCESS_READ | PL_ACCESS_WRITE;
  PlFile writer = plFileOpen(path.c_str(), rw, PL_SHARE_READ, PL_OPEN_EXISTING);
  ASSERT_NE(writer, PL_NO_FILE);
  // The writer shares reading only, so a second open that also asks for writing must fail.
  EXPECT_EQ(plFileOpen(path.c_str(), rw, PL_SHARE_READ, PL_OPEN_EXISTING), PL_NO_FILE);
  EXPECT_EQ(plLastError(), PL_ERROR_SHARING_VIOLATION);
  std::vector<PlFile> readers;
  for (int i = 0; i < 3; ++i) {
    // The readers have to share writing, because a writer is already open; the writer in turn
    // shares reading, so both sides allow the combination.
    readers.push_back(plFileOpen(path.c_str(), PL_ACCESS_READ, PL_SHARE_READ | PL_SHARE_WRITE, PL_OPEN_EXISTING));
    EXPECT_NE(readers.back(), PL_NO_FILE);
  }
  plFileClose(writer);
  // The readers are still open here. They share writing, so only the first writer stood in the
  // way.
  PlFile next = plFileOpen(path.c_str(), rw, PL_SHARE_READ, PL_OPEN_EXISTING);
  EXPECT_NE(next, PL_NO_FILE) << "free again once the writer closed";
  plFileClose(next);
  for (PlFile r : readers) plFileClose(r);
}

TEST(PlatformFile, WriteToAFullDiskFailsWith112) {
  // /dev/full fails every write for lack of space. Wine shows the host's root as drive Z:, which
  // lets the Windows build reach the same device.
  const char* full = onWindows() ? "Z:\\dev\\full" : "/dev/full";
  PlFile f = plFileOpen(full, PL_ACCESS_READ | PL_ACCESS_WRITE, PL_SHARE_READ | PL_SHARE_WRITE, PL_OPEN_EXISTING);
  ASSERT_NE(f, PL_NO_FILE);
  uint32_t done = 0;
  EXPECT_FALSE(plFileWrite(f, "x", 1, &done));
  EXPECT_EQ(plLastError(), PL_ERROR_DISK_FULL);
  // A failed write must also set the count, so that callers do not see a stale number of bytes.
  EXPECT_EQ(done, 0u);
  plFileClose(f);
}

TEST(PlatformFile, DirectoriesListingAccessAndFreeSpace) {
  std::string dir = testTempDir();
  std::string sub = dir + plPathSeparator() + "sub";
  ASSERT_TRUE(plDirCreate(sub.c_str()));
  EXPECT_FALSE(plDirCreate(sub.c_str()));
  ASSERT_TRUE(testWriteFile(sub + plPathSeparator() + "one.txt", "1"));
  ASSERT_TRUE(testWriteFile(sub + plPathSeparator() + "two.txt", "2"));
  PlFind find;
  std::vector<std::string> names;
  ASSERT_TRUE(plFindFirst(&find, sub.c_str()));
  do names.push_back(find.name);
  while (plFindNext(&find));
  EXPECT_EQ(plLastError(), PL_ERROR_NO_MORE_FILES);
  plFindClose(&find);
  // Closing resets the handle in the structure, so an ended search can be recognised by its 0.
  EXPECT_EQ(find.handle, 0u);
  int seen = 0;
  // Other entries, such as "." and "..", may appear in the listing. Only the two expected names
  // are counted, each of which must occur once.
  for (const auto& n : names) seen += (n == "one.txt") + (n == "two.txt");
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(plAccess((sub + plPathSeparator() + "one.txt").c_str(), PL_ACCESS_READABLE));
  EXPECT_FALSE(plAccess((sub + plPathSeparator() + "three.txt").c_str(), PL_ACCESS_EXISTS));
  EXPECT_FALSE(plDirRemove(sub.c_str())) << "not empty";
  plFileDelete((sub + plPathSeparator() + "one.txt").c_str());
  plFileDelete((sub + plPathSeparator() + "two.txt").c_str());
  EXPECT_TRUE(plDirRemove(sub.c_str()));
  EXPECT_FALSE(plFindFirst(&find, sub.c_str()));
  uint32_t spc = 0, bps = 0, freeClusters = 0, total = 0;
  // On Windows the first three characters of an absolute path are the drive's root, such as
  // "C:\\".
  std::string root = onWindows() ? dir.substr(0, 3) : "/";
  ASSERT_TRUE(plDiskFree(root.c_str(), &spc, &bps, &freeClusters, &total)) << root;
  EXPECT_GT(spc * bps, 0u);
  EXPECT_GT(total, 0u);
}

TEST(PlatformFile, CurrentDirectoryCanBeReadAndChanged) {
  char saved[1024], now[1024];
  ASSERT_TRUE(plGetCwd(saved, sizeof saved));
  char tiny[2];
  // Two bytes hold one character and the terminator. A longer directory must be refused, not cut,
  // because a cut path would name another place.
  EXPECT_FALSE(plGetCwd(tiny, sizeof tiny));
  std::string dir = testTempDir();
  ASSERT_TRUE(plSetCwd(dir.c_str()));
  ASSERT_TRUE(plGetCwd(now, sizeof now));
  // Only the last components are compared, since the system may report the same directory by
  // another path, for instance with symbolic links resolved.
  EXPECT_EQ(fileName(now), fileName(dir));
  ASSERT_TRUE(plSetCwd(saved));
}

// ---- registry ----------------------------------------------------------------------------------

class PlatformRegistry : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs that share the real registry out of each other's keys.
    key = "SOFTWARE\\VadevevTest\\" + std::to_string(plProcessId());
    // POSIX reads the registry from a .reg file; Windows has a real one, shared by every test.
    regFile = testTempPath("registry.reg");
    testWriteFile(regFile, "REGEDIT4\n");
    if (!onWindows()) plSetEnv("VADEVEV_REGISTRY", regFile.c_str());
  }
  void TearDown() override {
    // The keys are deleted while the variable still points to the file, because the POSIX backend
    // finds the registry through it.
    plRegTestDeleteTree(key.c_str());
    if (!onWindows()) plSetEnv("VADEVEV_REGISTRY", nullptr);
  }
  std::string key, regFile;
};

TEST_F(PlatformRegistry, ValuesWrittenAreReadBackWithTypesAndSizes) {
  uint32_t one = 1;
  const char text[] = "C:\\cfg;D:\\other";
  ASSERT_TRUE(plRegTestWrite(key.c_str(), "Active", PL_REG_DWORD, &one, 4));
  ASSERT_TRUE(plRegTestWrite(key.c_str(), "ConfigFilesDirectory", PL_REG_SZ, text, sizeof text));
  PlHandle k = plRegOpenKey(key.c_str());
  ASSERT_NE(k, 0u);
  // The size goes both ways: the room in the buffer goes in and the bytes of the value come out.
  // It therefore has to be set again before each query into another buffer.
  uint32_t type = 0, value = 0, size = 4;
  EXPECT_EQ(plRegQueryValue(k, "Active", &type, &value, &size), 0u);
  EXPECT_EQ(type, PL_REG_DWORD);
  EXPECT_EQ(value, 1u);
  char buffer[256];
  size = sizeof buffer;
  EXPECT_EQ(plRegQueryValue(k, "configfilesdirectory", &type, buffer, &size), 0u) << "names are case-blind";
  EXPECT_EQ(type, PL_REG_SZ);
  EXPECT_STREQ(buffer, text);
  // The terminator counts: the text has 15 characters, so 16 bytes are stored and reported.
  EXPECT_EQ(size, sizeof text);
  char small[4];
  size = sizeof small;
  // Four bytes are too few for the text, so the query fails but still reports the 16 bytes needed,
  // which lets a caller try again with a larger buffer.
  EXPECT_EQ(plRegQueryValue(k, "ConfigFilesDirectory", &type, small, &size), PL_ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof text);
  EXPECT_EQ(plRegQueryValue(k, "Missing", &type, buffer, &size), PL_ERROR_FILE_NOT_FOUND);
  plRegCloseKey(k);
  EXPECT_EQ(plRegOpenKey((key + "\\Nested").c_str()), 0u);
  ASSERT_TRUE(plRegTestDeleteTree(key.c_str()));
  EXPECT_EQ(plRegOpenKey(key.c_str()), 0u);
}

TEST_F(PlatformRegistry, RegFileAsRegeditWritesItIsRead) {
  std::string file = testTempPath("import.reg");
  ASSERT_TRUE(testWriteFile(file,
      "REGEDIT4\r\n\r\n; a comment\r\n[HKEY_LOCAL_MACHINE\\" + key + "]\r\n"
      "\"Active\"=dword:0000000a\r\n\"Path\"=\"C:\\\\Dir With \\\"Quotes\\\"\"\r\n"));
  if (onWindows()) {
    const char* args[] = {"C:\\windows\\regedit.exe", "/s", file.c_str(), nullptr};
    ASSERT_EQ(plRunProgram(args, nullptr, 60000), 0);
  } else {
    // The variable set by the fixture is pointed at the imported file instead; TearDown removes it
    // in either case.
    plSetEnv("VADEVEV_REGISTRY", file.c_str());
  }
  PlHandle k = plRegOpenKey(key.c_str());
  ASSERT_NE(k, 0u);
  uint32_t type = 0, value = 0, size = 4;
  EXPECT_EQ(plRegQueryValue(k, "Active", &type, &value, &size), 0u);
  // A dword in a .reg file is written in hexadecimal, so 0000000a is 10. In the path value, a
  // doubled backslash and an escaped quote must each come back as one character.
  EXPECT_EQ(value, 10u);
  char buffer[64];
  size = sizeof buffer;
  EXPECT_EQ(plRegQueryValue(k, "Path", &type, buffer, &size), 0u);
  EXPECT_STREQ(buffer, "C:\\Dir With \"Quotes\"");
  plRegCloseKey(k);
}

TEST(PlatformRegistryFile, NoVariableOrNoFileMeansNoKeys) {
  if (onWindows()) GTEST_SKIP() << "Windows reads the real registry, not a .reg file";
  plSetEnv("VADEVEV_REGISTRY", nullptr);
  EXPECT_EQ(plRegOpenKey("SOFTWARE"), 0u);
  plSetEnv("VADEVEV_REGISTRY", testTempPath("absent.reg").c_str());
  EXPECT_EQ(plRegOpenKey("SOFTWARE"), 0u);
  plSetEnv("VADEVEV_REGISTRY", nullptr);
}

// ---- message box, time, process, environment ---------------------------------------------------

TEST(PlatformSeams, MessageBoxHookSeesWhatAPersonWouldSee) {
  static std::string seen;
  plSetMessageBoxHook([](uintptr_t, const char* text, const char* caption, uint32_t style) {
    seen = std::string(caption) + "|" + text + "|" + std::to_string(style);
    return 7;
  });
  // The hook's 7 must come back as the answer. The style 0x11030 is 65536 + 4096 + 48, which is
  // the 69680 in the recorded text.
  EXPECT_EQ(plMessageBox(0, "body", "title", 0x11030), 7);
  plSetMessageBoxHook(nullptr);
  EXPECT_EQ(seen, "title|body|69680");
}

TEST(PlatformSeams, ClockHooksReplaceTickCountAndLocalTime) {
  plSetClockHooks([]() -> uint32_t { return 1234; }, [](PlLocalTime* t) {
    *t = PlLocalTime{1999, 12, 5, 31, 23, 59, 58, 999};
  });
  PlLocalTime t;
  plGetLocalTime(&t);
  EXPECT_EQ(plTickCount(), 1234u);
  EXPECT_EQ(t.year, 1999);
  EXPECT_EQ(t.milliseconds, 999);
  // Null hooks bring back the real clock; leaving the fixed ones in place would stop time for
  // later tests.
  plSetClockHooks(nullptr, nullptr);
  plGetLocalTime(&t);
  EXPECT_GE(t.year, 2020);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  uint32_t before = plTickCount();
  plSleep(20);
  // The unsigned difference stays right even if the 32-bit counter wraps during the sleep. Asking
  // for 10 of the 20 ms leaves room for a coarse tick.
  EXPECT_GE(plTickCount() - before, 10u);
}

TEST(PlatformProcess, IdentityCommandLineAndOwnPath) {
  EXPECT_NE(plProcessId(), 0u);
  char path[1024];
  size_t length = plExecutablePath(path, sizeof path);
  ASSERT_GT(length, 0u);
  std::string name = stem(path);
  EXPECT_EQ(name, "platform_test");
  EXPECT_NE(std::string(plCommandLine()).find("platform_test"), std::string::npos) << plCommandLine();
  char small[8];
  // The returned length leaves out the terminator: 8 bytes hold 7 characters and the closing zero.
  // Unlike plGetCwd, this call shortens the path instead of failing.
  EXPECT_EQ(plExecutablePath(small, sizeof small), 7u) << "cut to fit, terminated";
  EXPECT_EQ(std::strlen(small), 7u);
  EXPECT_TRUE(plAccess(path, PL_ACCESS_READABLE));
  (void)directoryOf;
}

TEST(PlatformProcess, EnvironmentVariablesAreSetReadAndRemoved) {
  std::string name = "VADEVEV_TEST_VAR_" + std::to_string(plProcessId());
  EXPECT_EQ(plGetEnv(name.c_str()), nullptr);
  ASSERT_TRUE(plSetEnv(name.c_str(), "a;b"));
  ASSERT_NE(plGetEnv(name.c_str()), nullptr);
  EXPECT_STREQ(plGetEnv(name.c_str()), "a;b");
  plSetEnv(name.c_str(), nullptr);
  EXPECT_EQ(plGetEnv(name.c_str()), nullptr);
}

TEST_CHILD(exitWithHandlers) {
  // The handler's line reaches the parent only if plExit runs the atexit handlers and flushes the
  // output, as an ordinary exit does.
  std::atexit([] { std::printf("handler ran\n"); });
  std::printf("before exit\n");
  plExit(3);
}

TEST_CHILD(exitMinusTwo) { plExit(-2); }

TEST(PlatformProcess, ExitRunsHandlersAndPassesItsCode) {
  ChildResult result = runChild("exitWithHandlers");
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.output, "before exit\nhandler ran\n");
  EXPECT_EQ(runChild("exitMinusTwo").exitStatus, plExitStatusOf(-2));
  // POSIX passes on only the low 8 bits of an exit code, so -2 arrives as 254, while Windows keeps
  // the whole value.
  EXPECT_EQ(plExitStatusOf(-2), onWindows() ? -2 : 254);
}

}  // namespace
