// SPDX-License-Identifier: MIT
// The test's own name service on Linux: network and mount namespaces (a user namespace first when
// not root), /etc/resolv.conf bound over with one naming 127.0.0.1, the loopback interface up,
// and a UDP server on port 53 that stays silent or answers "no such name".
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "nameservice.h"
#include "support/child.h"

namespace {

bool writeText(const char* path, const std::string& text) {
  int file = open(path, O_WRONLY);
  if (file < 0) return false;
  bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(file);
  return written;
}

bool fail(std::string* detail, const char* what) {
  *detail = std::string(what) + ": " + std::strerror(errno);
  return false;
}

// Answers each question with its own header and question, flagged as an answer whose name does
// not exist (RCODE 3).
void answerNoSuchName(int server) {
  unsigned char packet[512];
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t got = recvfrom(server, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 12) continue;
    packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x01));  // QR, RD kept
    packet[3] = 0x83;                                                     // RA, NXDOMAIN
    std::memset(packet + 6, 0, 6);                                        // no records
    sendto(server, packet, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

}  // namespace

bool nameServiceOfOurOwn(NameServer server, std::string* detail) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fail(detail, "unshare");
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return fail(detail, "unshare");
    if (!writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return fail(detail, "the user namespace's maps");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail(detail, "mount private");
  std::string conf = testTempPath("resolv.conf");
  if (!testWriteFile(conf, "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n")) return fail(detail, "resolv.conf");
  if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return fail(detail, "bind resolv.conf");
  int control = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  if (control < 0 || ioctl(control, SIOCGIFFLAGS, &loopback) != 0) return fail(detail, "loopback flags");
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  if (ioctl(control, SIOCSIFFLAGS, &loopback) != 0) return fail(detail, "loopback up");
  close(control);
  if (server == NameServer::Absent) return true;
  int udp = socket(AF_INET, SOCK_DGRAM, 0);  // open for the rest of the process
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(53);
  if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(detail, "port 53");
  if (server == NameServer::NoSuchName) std::thread(answerNoSuchName, udp).detach();
  return true;
}
