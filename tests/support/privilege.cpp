// SPDX-License-Identifier: MIT
#include "support/privilege.h"

#if defined(_WIN32)

// Starts the test program again as a child under other user ids and returns its exit code with the
// text it wrote to standard output. The child's output goes to a temporary file, which the parent
// reads only after waitpid has seen the child end. Where users cannot be changed by these calls,
// as on Windows, the functions just report failure.
bool testCanChangeUser() { return false; }
ChildResult runChildAs(const char*, uint32_t, uint32_t, const std::vector<std::string>&, const std::vector<std::string>&) {
  return {-1, ""};
}
bool testGiveFile(const std::string&, uint32_t) { return false; }

#else

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"

bool testCanChangeUser() { return geteuid() == 0; }

ChildResult runChildAs(const char* name, uint32_t realUser, uint32_t effectiveUser,
                       const std::vector<std::string>& environment, const std::vector<std::string>& arguments) {
  char self[1024];
  plExecutablePath(self, sizeof self);
  std::vector<std::string> words = {self, "--child", name};
  words.insert(words.end(), arguments.begin(), arguments.end());
  words = testProgramCommand(words);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string outputPath = testTempPath("child-output.txt");
  int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output < 0) return {-1, ""};
  pid_t child = fork();
  if (child == 0) {
    // dup2 leaves descriptor 1 open across execv, while output itself closes there because of
    // O_CLOEXEC.
    dup2(output, 1);
    for (const std::string& entry : environment) {
      size_t equal = entry.find('=');
      setenv(entry.substr(0, equal).c_str(), entry.substr(equal + 1).c_str(), 1);
    }
    // Groups go before the user: once setresuid has given up root, changing them would be refused.
    // Exit code 126 marks a failed change of ids, 127 a failed execv.
    if (realUser != 0 && setgroups(0, nullptr) != 0) _exit(126);
    if (realUser != 0 && effectiveUser != 0 && setresgid(realUser, realUser, realUser) != 0) _exit(126);
    if (setresuid(realUser, effectiveUser, effectiveUser) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(output);
  if (child < 0) return {-1, ""};
  int status = 0;
  if (waitpid(child, &status, 0) != child) return {-1, ""};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testReadFile(outputPath)};
}

bool testGiveFile(const std::string& path, uint32_t user) { return lchown(path.c_str(), user, user) == 0; }

#endif
