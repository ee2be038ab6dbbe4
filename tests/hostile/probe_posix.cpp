// SPDX-License-Identifier: MIT
// The system probes on Linux: /proc for memory and descriptors, iproute2 and nftables for the
// namespaces.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "probe.h"
#include "support/child.h"

namespace {

// Reads the process's limits and usage from the kernel, and builds a private two-namespace network
// by running ip and nft through the shell. A NetPair takes its names and subnet from the pid, and
// its other members reach the namespaces by those names, so create has to succeed first. The
// helper in namespace B is kept as a pid, which the destructor kills before it deletes the
// namespaces.
constexpr const char* kPrefix = "vhostile";  // every namespace these tests make: vhostile<pid>a, b

// Removes the namespaces of test processes that ended without removing theirs (a crash).
void sweepStale() {
  DIR* directory = opendir("/run/netns");
  if (directory == nullptr) return;
  while (dirent* entry = readdir(directory)) {
    if (std::strncmp(entry->d_name, kPrefix, std::strlen(kPrefix)) != 0) continue;
    long pid = std::strtol(entry->d_name + std::strlen(kPrefix), nullptr, 10);
    // Signal 0 only tests whether the process exists. Just ESRCH counts as gone, since EPERM would
    // mean it is alive under another user. For vhostile1234a strtol stops at the a and gives 1234;
    // a name without a positive number has no owner to ask and is removed too.
    if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      std::string command = std::string("ip netns del ") + entry->d_name + " >/dev/null 2>&1";
      (void)std::system(command.c_str());
    }
  }
  closedir(directory);
}

}  // namespace

uint64_t probeRaiseDescriptorLimit(uint64_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = wanted;
  if (raised.rlim_max < wanted) raised.rlim_max = wanted;  // allowed to root only
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    // Without the right to raise the hard limit, settle for the one in force: with soft 1024, hard
    // 4096 and wanted 8192 the result is 4096, so a caller has to check the value returned.
    raised.rlim_max = limit.rlim_max;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  }
  return raised.rlim_cur;
}

uint64_t probeResidentBytes() {
  FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int read = std::fscanf(file, "%lu %lu", &size, &resident);
  std::fclose(file);
  // statm counts in pages and its second field is the resident set: 2500 pages of 4096 bytes give
  // 10240000.
  return read == 2 ? static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

int probeOpenDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(directory))
    if (entry->d_name[0] != '.') ++count;
  closedir(directory);
  return count - 1;  // the directory's own
}

NetPair::NetPair() {
  std::string pid = std::to_string(getpid());
  nameA_ = kPrefix + pid + "a";
  nameB_ = kPrefix + pid + "b";
  std::string subnet = "10.200." + std::to_string(getpid() % 250 + 1) + ".";
  addressA_ = subnet + "1";
  addressB_ = subnet + "2";
}

NetPair::~NetPair() {
  if (helper_ > 0) {
    kill(static_cast<pid_t>(helper_), SIGKILL);
    int status = 0;
    // Waits until the killed helper is gone, so that it leaves no zombie and no longer runs when
    // the namespaces are deleted.
    waitpid(static_cast<pid_t>(helper_), &status, 0);
  }
  if (made_) {
    run("ip netns del " + nameA_);
    run("ip netns del " + nameB_);
  }
}

bool NetPair::run(const std::string& command) {
  std::string quiet = command + " >/dev/null 2>&1";
  int status = std::system(quiet.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string NetPair::create() {
  if (geteuid() != 0) return "network namespaces need root";
  if (!run("ip -V")) return "no ip command (iproute2)";
  if (!run("nft --version")) return "no nft command (nftables)";
  sweepStale();
  made_ = true;  // from here on the destructor removes whatever was made
  if (!run("ip netns add " + nameA_) || !run("ip netns add " + nameB_))
    return "ip netns add failed: namespaces cannot be made here";
  const std::string a = "ip -n " + nameA_ + " ", b = "ip -n " + nameB_ + " ";
  if (!run(a + "link add veth0 type veth peer name veth1 netns " + nameB_) ||
      !run(a + "addr add " + addressA_ + "/24 dev veth0") || !run(b + "addr add " + addressB_ + "/24 dev veth1") ||
      !run(a + "link set lo up") || !run(b + "link set lo up") || !run(a + "link set veth0 up") ||
      !run(b + "link set veth1 up"))
    return "the veth pair between the namespaces could not be made";
  // Without duplicate address detection, so that they are usable at once; none without IPv6.
  linkLocal_ = run(a + "addr add fe80::1/64 dev veth0 nodad") && run(b + "addr add fe80::2/64 dev veth1 nodad");
  return "";
}

int NetPair::indexInA() {
  std::string command = "ip -n " + nameA_ + " -o link show veth0 2>/dev/null";
  FILE* output = popen(command.c_str(), "r");
  if (output == nullptr) return 0;
  int index = 0;
  if (std::fscanf(output, "%d:", &index) != 1) index = 0;
  pclose(output);
  return index;
}

bool NetPair::enterA() {
  int fd = open(("/run/netns/" + nameA_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns moves the calling thread alone and nothing here moves it back, so call this from a
  // thread that can end afterwards. The thread stays in the namespace once the descriptor is
  // closed.
  bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

bool NetPair::startInB(const std::string& routine, const std::string& argument) {
  char self[4096];
  size_t length = plExecutablePath(self, sizeof self);
  if (length == 0 || length >= sizeof self) return false;
  return runInB({self, "--child", routine, argument});
}

bool NetPair::runInB(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv = {"ip", "netns", "exec", nameB_.c_str()};
  std::vector<std::string> command = testProgramCommand(arguments);
  for (const std::string& a : command) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Linux sends this signal when the thread that forked ends, so a helper started from a side
    // thread lasts no longer than that thread. The setting survives the exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // the helper goes with this test, even one that is killed
    execvp("ip", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  helper_ = pid;
  // True means that the fork worked; a failed exec shows only as the child's exit status 127, so
  // callers learn whether the server runs by calling it.
  return true;
}

bool NetPair::cutB() {
  return run("ip netns exec " + nameB_ +
             " nft 'add table inet vhcut; "
             "add chain inet vhcut in { type filter hook input priority 0; policy drop; }; "
             "add chain inet vhcut out { type filter hook output priority 0; policy drop; }'");
}

bool NetPair::restoreB() { return run("ip netns exec " + nameB_ + " nft delete table inet vhcut"); }

bool NetPair::loseInB(int percent) {
  // The number drawn is 0 to 99, so percent 10 matches 0 to 9. The rule stands in both directions:
  // a packet and its answer both get through in 0.9 * 0.9 = 81 percent of cases. The counter comes
  // after the match and so counts dropped packets only.
  const std::string rule = "numgen random mod 100 < " + std::to_string(percent) + " counter drop";
  return run("ip netns exec " + nameB_ +
             " nft 'add table inet vhloss; "
             "add chain inet vhloss in { type filter hook input priority 0; }; "
             "add chain inet vhloss out { type filter hook output priority 0; }; "
             "add rule inet vhloss in " + rule + "; add rule inet vhloss out " + rule + "'");
}

long NetPair::lostInB() {
  std::string command = "ip netns exec " + nameB_ + " nft list table inet vhloss 2>/dev/null";
  FILE* output = popen(command.c_str(), "r");
  if (output == nullptr) return -1;
  long lost = 0;
  bool seen = false;
  char line[512];
  while (std::fgets(line, sizeof line, output) != nullptr) {
    const char* counter = std::strstr(line, "counter packets ");
    if (counter == nullptr) continue;
    // The in and out rules have a counter each: 7 and 5 packets add up to 12. A rule that dropped
    // nothing gives 0, while seen stays false, and the result -1, when no counter was listed.
    lost += std::strtol(counter + std::strlen("counter packets "), nullptr, 10);
    seen = true;
  }
  pclose(output);
  return seen ? lost : -1;
}
