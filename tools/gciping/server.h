// SPDX-License-Identifier: MIT
// gciping's echo server: every caller at once, on the library's own nowait commands and workers.
//
// One thread runs the server. It keeps a listen outstanding while fewer than the most sessions
// at once are open, and a receive or a send outstanding on each session; each nowait command's sem
// names what it was issued for, and a notify function of gciping's own (gciSetNotifyFunc) hands
// each completion to the server thread, which issues the session's next command. So no caller
// waits for another, a silent or slow partner holds only its own session, and a session that
// sends no message within the idle time-out is hung up on. The transport must be thread-safe
// (tcpnet and loopnet are): its receives wait while other sessions' commands run.
#pragma once

#include <cstdint>
#include <string>

#include "gci.h"

namespace gciping {

struct ServerOptions {
  std::string protocol;             // the transport
  uint32_t sessions = 0;            // end once this many sessions have ended (0: serve until stopped)
  uint32_t maxSessions = 1000;      // open at once; more callers wait in the transport's queue
  uint32_t idleTimeoutMs = 60000;   // longest wait for a partner's next message
  uint32_t answerTimeoutMs = 10000; // longest wait for a partner to take an answer
  uint32_t delayMs = 0;             // each answer after this pause (0: at once)
};

// Echoes on the name (added already) until the sessions asked for have ended; the program's exit
// status: 0, or 1 when a session failed otherwise than by its partner leaving or being idle.
int serveEchoes(const ServerOptions& options, GciName* name);

// A count with a comma between each three digits: 1,000.
std::string withCommas(uint64_t number);

}  // namespace gciping
