// SPDX-License-Identifier: MIT
// gciping's session commands, each bounded in time.
//
// Every command that waits on a peer is watched: when it has not completed within its bound, the
// watchdog cancels it through gciCancel, and the command then completes with the transport's
// cancelled status (or with its answer, when that came during the cancel: a success). A command
// that does not complete even then within a grace period ends the program with a message, so
// gciping never hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "gci.h"
#include "platform/platform.h"

namespace gciping {

using Clock = std::chrono::steady_clock;

// Watches commands by their block. Thread-safe; one watchdog serves every thread of the program.
class Watchdog {
 public:
  static constexpr int kSlots = 8;
  static constexpr uint32_t kGraceMs = 3000;  // after the cancel, before the program gives up

  // timeoutMs bounds every command; callTimeoutMs a call, which the transport bounds itself too.
  Watchdog(uint32_t timeoutMs, uint32_t callTimeoutMs);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  uint32_t timeoutMs() const { return timeoutMs_; }
  uint32_t callTimeoutMs() const { return callTimeoutMs_; }
  // Starts watching the command about to be issued on block, for boundMs; the ticket for disarm.
  // what names the command in the message of a program that gives up.
  int arm(GciBlock* block, const char* what, uint32_t boundMs);
  // Stops watching; true when the time-out expired and the command was cancelled. Waits for a
  // cancel already under way, so no late cancel reaches the block's next command.
  bool disarm(int ticket);

 private:
  struct Slot {
    GciBlock* block = nullptr;  // null: free
    const char* what = nullptr;
    uint32_t boundMs = 0;
    Clock::time_point deadline;
    bool cancelled = false;   // the time-out expired and the cancel was issued
    bool cancelling = false;  // gciCancel is running on the block
  };
  void cancelExpired();  // thread body: issues the cancels
  void reapStuck();      // thread body: ends the program when a cancelled command stays stuck

  const uint32_t timeoutMs_;
  const uint32_t callTimeoutMs_;
  std::mutex lock_;  // guards slots_ and stopping_
  std::condition_variable changed_;
  Slot slots_[kSlots];
  bool stopping_ = false;
  std::thread canceller_;
  std::thread reaper_;
};

// The outcome of one command: the final status its block holds once it has ended, and whether it
// failed after the watchdog cancelled it (it had no answer within boundMs). An answer that came
// while the cancel was under way is a success.
struct Outcome {
  uint16_t status = 0;
  bool timedOut = false;
  uint32_t boundMs = 0;
  bool ok() const { return status == 0; }
};

// Runs commands of one thread: synchronously, or with nowait and an event as sem (the library's
// default notify function signals it).
class Commands {
 public:
  explicit Commands(Watchdog& watchdog);
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;
  bool ready() const { return event_ != 0; }  // false when no event could be created
  Watchdog& watchdog() { return watchdog_; }

  Outcome addName(GciBlock* block, const char* protocol, GciName* name);
  Outcome deleteName(GciBlock* block, const char* protocol, GciName* name);
  Outcome call(GciBlock* block, const char* protocol, GciName* name);
  Outcome listen(GciBlock* block, const char* protocol, GciName* name, bool watched);
  Outcome hangup(GciBlock* block);
  Outcome send(GciBlock* block, void* buffer, uint16_t length, bool nowait);
  Outcome receive(GciBlock* block, void* buffer, uint16_t size, uint32_t* received, bool nowait);

  // Nowait send and receive in flight together on two blocks of one session (the receive is
  // posted first, as an asynchronous caller would): the first failure of the two.
  Outcome exchange(GciBlock* sendBlock, void* out, uint16_t length, GciBlock* receiveBlock, void* in,
                   uint16_t size, uint32_t* received);

 private:
  template <typename Issue>
  Outcome run(GciBlock* block, const char* what, uint32_t boundMs, bool nowait, Issue issue);
  Outcome finish(GciBlock* block, PlHandle event, int ticket, uint32_t boundMs);

  Watchdog& watchdog_;
  PlHandle event_ = 0;
  PlHandle secondEvent_ = 0;
};

// The statuses with which a transport reports that the partner has gone: the normal end of an
// echoed session.
bool isSessionGone(uint16_t status);

// The ERROR.DVR that gciping falls back on; set once at start, before any thread runs.
const std::string& errorFile();
void setErrorFile(const std::string& path);
// The text of a status from ERROR.DVR, with its number and mnemonic: the file the library finds,
// else fallbackFile (when not empty).
std::string statusText(uint16_t status, const std::string& fallbackFile = errorFile());

// Failures go to standard error; with JSON output the first one is also the JSON object on
// standard output, so a script reads either results or an error there. Set before any thread runs.
void setJsonOutput(bool json);
// Standard output holds the results: a later failure goes to standard error only.
void resultsWritten();
// A failure: the message, with the outcome's status and text when there is one.
void reportFailure(const std::string& message, const Outcome* outcome = nullptr);
// A failed command: "WHAT failed", or for one that had no answer in time "WHAT: no answer within
// N s; cancelled"; then its status and text.
void printFailure(const std::string& what, const Outcome& outcome);

// Echoes every message received on the session until the partner leaves, then hangs up; each
// answer after delayMs (0: at once). Each receive waits at most the watchdog's time-out. The
// messages echoed are counted; the result is 0 when the partner left, else the failing command's
// outcome (what names it).
Outcome echoSession(Commands& commands, GciBlock* session, uint32_t delayMs, uint64_t* messages, const char** what);

}  // namespace gciping
