// SPDX-License-Identifier: MIT
// Plain Unix domain sockets and files for the localnet tests (POSIX only): a listener that holds
// a path, a socket file left behind, a caller in a child process of another user.
#pragma once

#include <cstdint>
#include <string>

// A listening socket on the path ("@name": abstract): its descriptor, or -1.
int rawUnixListen(const std::string& path);
// Whether a connection waits on the listener (accepted and closed if so).
bool rawUnixHasCaller(int listener);
void rawUnixClose(int socket);
// A socket file that nobody listens on: bound, then closed without removing the file.
bool rawUnixLeaveStale(const std::string& path);

// A child process that drops to uid and gid, calls the name and sends one framed message. Its
// exit code: 0 the listener closed the connection without an answer (refused), 1 an answer came,
// 2 the connect failed, 3 the drop failed, 4 no end within 3 seconds; -1 when it could not run.
int rawUnixCallAs(const std::string& name, uint32_t uid, uint32_t gid);

bool rawIsRoot();
uint32_t rawUid();
uint32_t rawGid();
uint32_t rawPid();
// The file's permission bits and type: -1 when it does not exist; isSocket set for a socket.
int rawFileMode(const std::string& path, bool* isSocket = nullptr);
bool rawMakeDirectory(const std::string& path, int mode);  // mode set exactly (past the umask)
void rawRemove(const std::string& path);  // a file or an empty directory
