// SPDX-License-Identifier: MIT
#include "support/child.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace {

// Lets a test program start itself again as a child process, and hands tests scratch files to work
// in. Registration objects fill a name-to-routine map during static initialisation; runChild then
// starts the current executable with --child and a name, and testRunChild looks that name up in
// the new process. The child's output comes back through a file in a fresh directory. The map is a
// function-local static, so a registration in another source file finds it constructed whatever
// the initialisation order.
std::map<std::string, TestChildRoutine>& routines() {
  static std::map<std::string, TestChildRoutine> map;
  return map;
}

// The process id in the name keeps a parent and its children, which run the same program at the
// same time, from removing each other's files.
struct TempRoot {
  std::filesystem::path path;
  TempRoot()
      : path(std::filesystem::temp_directory_path() / ("vadevev-test-" + std::to_string(plProcessId()))) {
    std::filesystem::create_directories(path);
  }
  ~TempRoot() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// Created on first use, once, also when the first callers are several threads at once.
TempRoot& tempRoot() {
  static TempRoot root;
  return root;
}

}  // namespace

TestChildRegistration::TestChildRegistration(const char* name, TestChildRoutine routine) {
  routines()[name] = routine;
}

int testRunChild(const char* name, int argc, char** argv) {
  auto found = routines().find(name);
  if (found == routines().end()) {
    std::fprintf(stderr, "no child routine %s\n", name);
    return 125;
  }
  return found->second(argc, argv);
}

std::string testTempDir() {
  static std::atomic<int> counter{0};
  // Each call takes a new number, so asking testTempPath twice for the same name gives two
  // different paths; keep the returned string to reach the file again.
  auto dir = tempRoot().path / ("d" + std::to_string(++counter));
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string testTempPath(const char* name) { return (std::filesystem::path(testTempDir()) / name).string(); }

bool testWriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string testReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// VADEVEV_TEST_EMULATOR: the emulator's command, its words separated by '|' (set by the build
// for a cross build for another Linux).
std::vector<std::string> testProgramCommand(const std::vector<std::string>& words) {
  std::vector<std::string> command;
#ifdef VADEVEV_TEST_EMULATOR
  std::string emulator = VADEVEV_TEST_EMULATOR;
  // With "a|b" the passes push "a" (start 0, end 1) and "b" (start 2, end 3), then start 4 ends
  // the loop. A trailing '|' adds an empty last word, because start may equal the size.
  for (size_t start = 0; start <= emulator.size();) {
    size_t end = emulator.find('|', start);
    if (end == std::string::npos) end = emulator.size();
    command.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
#endif
  command.insert(command.end(), words.begin(), words.end());
  return command;
}

bool testUnderEmulator() {
#ifdef VADEVEV_TEST_EMULATOR
  return true;
#else
  return false;
#endif
}

int testRunProgram(const std::vector<std::string>& words, const char* outputPath, uint32_t timeoutMs) {
  std::vector<std::string> command = testProgramCommand(words);
  std::vector<const char*> argv;
  // These pointers borrow from command, which must stay unchanged until the run returns.
  for (const auto& w : command) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  return plRunProgram(argv.data(), outputPath, timeoutMs);
}

ChildResult runChild(const char* name, const std::vector<std::string>& arguments) {
  char self[1024];
  plExecutablePath(self, sizeof self);
  std::vector<std::string> words = {self, "--child", name};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::string outputPath = testTempPath("child-output.txt");
  int status = testRunProgram(words, outputPath.c_str(), 60000);
  ChildResult result{status, testReadFile(outputPath)};
  std::string clean;
  for (char c : result.output)
    if (c != '\r') clean.push_back(c);
  result.output = clean;
  return result;
}
