// SPDX-License-Identifier: MIT
// A name service of the test's own, for lookups that get no answer or a firm "no such name": the
// process (a test's child) moves into network and mount namespaces of its own, where
// /etc/resolv.conf names 127.0.0.1 port 53 (5 seconds a try, two tries), and plays that server.
// One implementation per system (nameservice_posix.cpp, nameservice_win32.cpp).
#pragma once

#include <string>

enum class NameServer {
  Silent,      // takes the questions and never answers
  Absent,      // nobody at the port: each question is refused at once
  NoSuchName,  // answers every question: the name does not exist
};

// Sets it up for the rest of the process; false (and why in *detail) where the system or the
// account does not allow it.
bool nameServiceOfOurOwn(NameServer server, std::string* detail);
