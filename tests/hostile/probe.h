// SPDX-License-Identifier: MIT
// What the hostile-peer and network-fault tests need from the system beyond the platform layer:
// the descriptor limit, the process's resident memory and open descriptors, and network
// namespaces. One implementation per system (probe_posix.cpp, probe_win32.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Raises the limit of open descriptors to at least wanted where the system has one; the limit
// now in force (0 when the system sets none that a process can change).
uint64_t probeRaiseDescriptorLimit(uint64_t wanted);
// The process's resident memory in bytes; 0 when unknown.
uint64_t probeResidentBytes();
// Open descriptors (handles on Windows); -1 when the system does not say.
int probeOpenDescriptors();

// Two network namespaces joined by a veth pair, each end with an address of 10.200.<n>.0/24 and
// a link-local one (fe80::1 in A, fe80::2 in B), and a helper process started inside one of them.
// Removed (the helper killed first) by the destructor, whatever happened before.
class NetPair {
 public:
  NetPair();
  ~NetPair();
  NetPair(const NetPair&) = delete;
  NetPair& operator=(const NetPair&) = delete;

  // Makes the namespaces: empty, or why they cannot be made here (the test is then skipped).
  std::string create();
  const std::string& addressA() const { return addressA_; }
  const std::string& addressB() const { return addressB_; }
  bool hasLinkLocal() const { return linkLocal_; }  // false: no IPv6 in the namespaces
  static const char* linkLocalB() { return "fe80::2"; }
  // The interface index of namespace A's end of the pair (the zone of B's link-local address
  // seen from A); 0 when unknown.
  int indexInA();
  // Moves the calling thread into namespace A; false on failure.
  bool enterA();
  // Starts this test program's child routine inside namespace B; false on failure.
  bool startInB(const std::string& routine, const std::string& argument);
  // Starts a program (the arguments, its path first) inside namespace B; false on failure.
  bool runInB(const std::vector<std::string>& arguments);
  // Drops every packet in and out of namespace B (nftables), or takes the rule away again.
  bool cutB();
  bool restoreB();
  // Drops that percentage of the packets in and out of namespace B, at random (nftables).
  bool loseInB(int percent);
  // The packets that rule has dropped; -1 when unknown.
  long lostInB();

 private:
  bool run(const std::string& command);
  std::string nameA_, nameB_, addressA_, addressB_;
  bool made_ = false;
  bool linkLocal_ = false;
  long helper_ = 0;
};
