// SPDX-License-Identifier: MIT
// The plain Unix sockets of the localnet tests (see rawunix.h).
#include "rawunix.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/child.h"

namespace {

socklen_t addressOf(const std::string& path, sockaddr_un* un) {
  std::memset(un, 0, sizeof *un);
  un->sun_family = AF_UNIX;
  if (!path.empty() && path[0] == '@') {
    std::memcpy(un->sun_path + 1, path.data() + 1, path.size() - 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

}  // namespace

int rawUnixListen(const std::string& path) {
  sockaddr_un un;
  socklen_t length = addressOf(path, &un);
  int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  if (bind(socket, reinterpret_cast<sockaddr*>(&un), length) != 0 || listen(socket, 8) != 0) {
    close(socket);
    return -1;
  }
  return socket;
}

bool rawUnixHasCaller(int listener) {
  pollfd item = {listener, POLLIN, 0};
  if (poll(&item, 1, 0) != 1) return false;
  int socket = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (socket < 0) return false;
  close(socket);
  return true;
}

void rawUnixClose(int socket) {
  if (socket >= 0) close(socket);
}

bool rawUnixLeaveStale(const std::string& path) {
  int socket = rawUnixListen(path);
  if (socket < 0) return false;
  close(socket);
  return rawFileMode(path) >= 0;
}

// The caller of another user runs as a program of its own (the test program again), not as a
// fork of this threaded one: it changes its user and calls. Its exit status tells what happened.
TEST_CHILD(rawUnixCallAs) {
  if (argc < 3) return 5;
  sockaddr_un un;
  socklen_t length = addressOf(argv[0], &un);
  if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(std::atol(argv[2]))) != 0 ||
      setuid(static_cast<uid_t>(std::atol(argv[1]))) != 0)
    return 3;
  int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (socket < 0 || connect(socket, reinterpret_cast<sockaddr*>(&un), length) != 0) return 2;
  const unsigned char message[] = {0, 0, 0, 2, 'h', 'i'};
  // A listener that refused already has closed: the send fails (no SIGPIPE) and that is the answer.
  if (send(socket, message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) return 0;
  pollfd item = {socket, POLLIN, 0};
  if (poll(&item, 1, 3000) != 1) return 4;
  char answer[8];
  return read(socket, answer, sizeof answer) > 0 ? 1 : 0;
}

int rawUnixCallAs(const std::string& name, uint32_t uid, uint32_t gid) {
  ChildResult result = runChild("rawUnixCallAs", {name, std::to_string(uid), std::to_string(gid)});
  return result.exitStatus;
}

bool rawIsRoot() { return geteuid() == 0; }
uint32_t rawUid() { return geteuid(); }
uint32_t rawGid() { return getegid(); }
uint32_t rawPid() { return static_cast<uint32_t>(getpid()); }

int rawFileMode(const std::string& path, bool* isSocket) {
  struct stat info{};
  if (lstat(path.c_str(), &info) != 0) return -1;
  if (isSocket != nullptr) *isSocket = S_ISSOCK(info.st_mode);
  return static_cast<int>(info.st_mode & 07777);
}

bool rawMakeDirectory(const std::string& path, int mode) {
  if (mkdir(path.c_str(), 0700) != 0) return false;
  return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

void rawRemove(const std::string& path) {
  if (unlink(path.c_str()) != 0) (void)rmdir(path.c_str());
}
