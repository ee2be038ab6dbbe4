// SPDX-License-Identifier: MIT
#include "commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../json.h"
#include "files/msgfile.h"
#include "gci/process.h"

namespace gciping {

namespace {

// Runs gci commands under a time limit and reports how they ended. Commands::run arms a watchdog
// slot, issues the command, and disarms the slot before it returns the status and whether time ran
// out. Meanwhile one watchdog thread cancels commands past their deadline, and a second ends the
// process when a cancelled one is still in its slot after a grace period; both work on the slot
// table under one lock. echoSession is built on these commands, and the reporting functions share
// flags that keep JSON output to at most one error object.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);
// The reaper can notice a stuck command about this much after its grace has run out.
constexpr auto kReapPoll = std::chrono::milliseconds(100);

// Ends the program at once: a command is stuck inside the library or its transport, so neither
// gciDone nor the exit handlers could be trusted to return.
[[noreturn]] void giveUp(const char* what, const char* problem) {
  // _Exit does not flush the stdio buffers, so results already printed would be lost without this.
  std::fflush(stdout);
  std::fprintf(stderr, "gciping: %s: %s; giving up\n", what, problem);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

// ---- Watchdog ----------------------------------------------------------------------------------

Watchdog::Watchdog(uint32_t timeoutMs, uint32_t callTimeoutMs) : timeoutMs_(timeoutMs), callTimeoutMs_(callTimeoutMs) {
  // Two threads, because gciCancel may itself block: the reaper must still be able to run while
  // the canceller is held up inside it.
  canceller_ = std::thread([this] { cancelExpired(); });
  reaper_ = std::thread([this] { reapStuck(); });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  canceller_.join();
  reaper_.join();
}

// The ticket returned is the slot's index, and a null block marks a free slot. The time starts
// here, before the command is issued. The pointer in what is kept, not the text, so it must
// outlive the command; the callers here pass literals.
int Watchdog::arm(GciBlock* block, const char* what, uint32_t boundMs) {
  std::lock_guard<std::mutex> guard(lock_);
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = slots_[i];
    if (slot.block != nullptr) continue;
    slot.block = block;
    slot.what = what;
    slot.boundMs = boundMs;
    slot.deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    slot.cancelled = false;
    slot.cancelling = false;
    return i;
  }
  // Each thread watches at most two commands at once; more is a fault of this program.
  giveUp(what, "too many commands watched at once");
}

bool Watchdog::disarm(int ticket) {
  std::unique_lock<std::mutex> guard(lock_);
  Slot& slot = slots_[ticket];
  // The caller may reuse or release the block once disarm returns, so a cancel still working on it
  // has to finish first. The wait gives up the lock, which the canceller needs to clear the flag.
  // The slot stays occupied meanwhile, so the reaper still ends a cancel that hangs.
  changed_.wait(guard, [&] { return !slot.cancelling; });
  bool cancelled = slot.cancelled;
  slot.block = nullptr;
  return cancelled;
}

void Watchdog::cancelExpired() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    Clock::time_point now = Clock::now();
    for (Slot& slot : slots_) {
      if (slot.block == nullptr || slot.cancelled || now < slot.deadline) continue;
      // Both flags are set before the lock is released: cancelled keeps later passes from
      // cancelling the same command again, and cancelling holds back disarm.
      slot.cancelled = true;
      slot.cancelling = true;
      GciBlock* block = slot.block;
      // The slot stays the block's until disarm, which waits for this cancel to return.
      guard.unlock();
      // Called without the lock, so that arm, disarm and the reaper can go on while the cancel
      // runs.
      gciCancel(block);
      guard.lock();
      slot.cancelling = false;
      changed_.notify_all();
    }
    // arm does not wake this thread, so a new slot is found by polling; a command with a bound of
    // 5000 ms is normally cancelled within about 20 ms after its 5 s.
    changed_.wait_for(guard, kCancelPoll);
  }
  guard.unlock();
  vadevevThreadEnd();
}

void Watchdog::reapStuck() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    Clock::time_point now = Clock::now();
    for (Slot& slot : slots_) {
      if (slot.block == nullptr || !slot.cancelled) continue;
      // The grace counts from the deadline, not from the moment the cancel was issued, so a slow
      // cancel uses up part of it.
      if (now >= slot.deadline + std::chrono::milliseconds(kGraceMs)) {
        char problem[96];
        std::snprintf(problem, sizeof problem, "no answer within %.1f s, and the command did not end when cancelled",
                      slot.boundMs / 1000.0);
        giveUp(slot.what, problem);
      }
    }
    changed_.wait_for(guard, kReapPoll);
  }
}

// ---- Commands ----------------------------------------------------------------------------------

Commands::Commands(Watchdog& watchdog) : watchdog_(watchdog) {
  // Two events, because exchange has a send and a receive pending at once and must tell their
  // notifications apart.
  event_ = plEventCreate();
  secondEvent_ = plEventCreate();
  // Either both events exist or neither does: if one cannot be created, the other is closed and
  // both handles become 0, which the destructor skips.
  if (event_ == 0 || secondEvent_ == 0) {
    if (event_ != 0) plHandleClose(event_);
    if (secondEvent_ != 0) plHandleClose(secondEvent_);
    event_ = secondEvent_ = 0;
  }
}

Commands::~Commands() {
  if (event_ != 0) plHandleClose(event_);
  if (secondEvent_ != 0) plHandleClose(secondEvent_);
}

// Waits for the notification of a nowait command and takes its final status. The library notifies
// exactly once per command, also when it fails before it is dispatched, so the wait always ends;
// its bound lies past the watchdog's, which gives up first. The status is the block's once the
// command has ended: a cancel that came too late leaves the answer's status there.
Outcome Commands::finish(GciBlock* block, PlHandle event, int ticket, uint32_t boundMs) {
  Outcome outcome;
  outcome.boundMs = boundMs;
  // For a bound of 5000 ms the wait is 7000 ms plus the grace. An unwatched command has ticket -1
  // and waits without limit.
  uint32_t bound = ticket >= 0 ? boundMs + Watchdog::kGraceMs + 2000 : PL_INFINITE;
  PlWaitResult waited = plEventWait(event, bound);
  if (waited != PL_WAIT_OBJECT) giveUp("nowait command", waited == PL_WAIT_TIMEOUT ? "never notified" : "event wait failed");
  outcome.status = gciTest(block);
  // disarm stands on the left of the && because it must run even when the status is 0; otherwise
  // the slot would stay taken. A command that was cancelled but still ended with status 0 does not
  // count as timed out.
  if (ticket >= 0) outcome.timedOut = watchdog_.disarm(ticket) && outcome.status != 0;
  return outcome;
}

// boundMs 0: not watched.
template <typename Issue>
Outcome Commands::run(GciBlock* block, const char* what, uint32_t boundMs, bool nowait, Issue issue) {
  int ticket = boundMs != 0 ? watchdog_.arm(block, what, boundMs) : -1;
  if (nowait) {
    // What issue returns is not used here: finish takes the final status from the block after the
    // notification.
    issue(static_cast<int16_t>(1), static_cast<uintptr_t>(event_));
    return finish(block, event_, ticket, boundMs);
  }
  Outcome outcome;
  outcome.boundMs = boundMs;
  outcome.status = issue(static_cast<int16_t>(0), static_cast<uintptr_t>(0));
  if (ticket >= 0) outcome.timedOut = watchdog_.disarm(ticket) && outcome.status != 0;
  return outcome;
}

Outcome Commands::addName(GciBlock* block, const char* protocol, GciName* name) {
  return run(block, "add name", watchdog_.timeoutMs(), false, [&](int16_t nowait, uintptr_t sem) {
    return gciAddName(block, protocol, 0, name, nowait, sem);
  });
}

Outcome Commands::deleteName(GciBlock* block, const char* protocol, GciName* name) {
  return run(block, "delete name", watchdog_.timeoutMs(), false, [&](int16_t nowait, uintptr_t sem) {
    return gciDelName(block, protocol, 0, name, nowait, sem);
  });
}

Outcome Commands::call(GciBlock* block, const char* protocol, GciName* name) {
  return run(block, "call", watchdog_.callTimeoutMs(), false, [&](int16_t nowait, uintptr_t sem) {
    return gciCall(block, protocol, 0, name, nowait, sem);
  });
}

Outcome Commands::listen(GciBlock* block, const char* protocol, GciName* name, bool watched) {
  // An unwatched listen passes bound 0, so it can wait for a caller as long as it takes.
  return run(block, "listen", watched ? watchdog_.timeoutMs() : 0, false, [&](int16_t nowait, uintptr_t sem) {
    return gciListen(block, protocol, 0, name, nowait, sem);
  });
}

Outcome Commands::hangup(GciBlock* block) {
  return run(block, "hangup", watchdog_.timeoutMs(), false,
             [&](int16_t nowait, uintptr_t sem) { return gciHangup(block, nowait, sem); });
}

Outcome Commands::send(GciBlock* block, void* buffer, uint16_t length, bool nowait) {
  return run(block, "send", watchdog_.timeoutMs(), nowait,
             [&](int16_t flag, uintptr_t sem) { return gciSend(block, buffer, length, flag, sem); });
}

Outcome Commands::receive(GciBlock* block, void* buffer, uint16_t size, uint32_t* received, bool nowait) {
  return run(block, "receive", watchdog_.timeoutMs(), nowait, [&](int16_t flag, uintptr_t sem) {
    return gciReceive(block, buffer, size, received, flag, sem);
  });
}

Outcome Commands::exchange(GciBlock* sendBlock, void* out, uint16_t length, GciBlock* receiveBlock, void* in,
                           uint16_t size, uint32_t* received) {
  uint32_t bound = watchdog_.timeoutMs();
  int receiveTicket = watchdog_.arm(receiveBlock, "receive", bound);
  // The receive is posted before the send, so it is already pending when the echo arrives. Its
  // time therefore also covers the send.
  gciReceive(receiveBlock, in, size, received, 1, static_cast<uintptr_t>(secondEvent_));
  int sendTicket = watchdog_.arm(sendBlock, "send", bound);
  gciSend(sendBlock, out, length, 1, static_cast<uintptr_t>(event_));
  Outcome sent = finish(sendBlock, event_, sendTicket, bound);
  // No echo comes for a message that was not sent: the receive is cancelled at once instead of
  // waiting for its time-out.
  if (!sent.ok()) gciCancel(receiveBlock);
  // Also needed after a failed send: the receive must have ended and its slot be free before the
  // caller reuses the block and buffer.
  Outcome got = finish(receiveBlock, secondEvent_, receiveTicket, bound);
  // A failed send is reported in preference, since the receive's status then may only reflect the
  // cancel above.
  return sent.ok() ? got : sent;
}

// ---- Statuses and the echo ---------------------------------------------------------------------

namespace {
std::string fallbackErrorFile;
}

const std::string& errorFile() { return fallbackErrorFile; }
void setErrorFile(const std::string& path) { fallbackErrorFile = path; }

bool isSessionGone(uint16_t status) {
  return status == GCI_SESSION_GONE_A || status == GCI_SESSION_GONE_B || status == GCI_SESSION_GONE_C;
}

std::string statusText(uint16_t status, const std::string& fallbackFile) {
  char text[MSG_LOOKUP_SIZE];
  constexpr uint16_t kFileNotFound = 134;
  // If the fallback file has no answer either, the text that msgLookup left stays in use.
  if (msgLookup(static_cast<int16_t>(status), text) == kFileNotFound && !fallbackFile.empty()) {
    // Not beside the configuration: the product's own file, which gciping ships with.
    char record[MSG_LOOKUP_SIZE];
    if (msgFileLookup(fallbackFile.c_str(), static_cast<int16_t>(status), MSG_PART_MESSAGE, record, sizeof record,
                      nullptr) == 0) {
      msgStripMarkup(record, static_cast<uint16_t>(std::strlen(record)));
      std::memcpy(text, record, sizeof text);
    }
  }
  // Line ends are dropped without a space in their place, so the text fits on one line: "A\r\nB"
  // becomes "AB".
  std::string clean;
  for (const char* c = text; *c != '\0'; ++c)
    if (*c != '\r' && *c != '\n') clean += *c;
  return clean;
}

namespace {
bool jsonOutput = false;
bool errorWritten = false;
}  // namespace

void setJsonOutput(bool json) { jsonOutput = json; }
// Once results are on stdout, a later failure goes to stderr alone, as an error object would add a
// second JSON value to the output.
void resultsWritten() { errorWritten = true; }

void reportFailure(const std::string& message, const Outcome* outcome) {
  std::string text = outcome != nullptr ? statusText(outcome->status) : "";
  // Flushed first so that earlier results come before the error when both streams go to the same
  // place.
  std::fflush(stdout);
  if (outcome != nullptr)
    std::fprintf(stderr, "gciping: %s, status %u: %s\n", message.c_str(), outcome->status, text.c_str());
  else
    std::fprintf(stderr, "gciping: %s\n", message.c_str());
  std::fflush(stderr);
  if (jsonOutput && !errorWritten) {
    errorWritten = true;
    if (outcome != nullptr)
      std::printf("{\"error\": {\"message\": %s, \"status\": %u, \"timedOut\": %s, \"text\": %s}}\n",
                  jsonString(message).c_str(), outcome->status, outcome->timedOut ? "true" : "false",
                  jsonString(text).c_str());
    else
      std::printf("{\"error\": {\"message\": %s}}\n", jsonString(message).c_str());
    std::fflush(stdout);
  }
}

// A time-out names the bound, so 2500 ms reads "no answer within 2.5 s"; other failures leave the
// explanation to the status text. A message too long for the buffer is cut.
void printFailure(const std::string& what, const Outcome& outcome) {
  char message[160];
  if (outcome.timedOut)
    std::snprintf(message, sizeof message, "%s: no answer within %.1f s; cancelled", what.c_str(),
                  outcome.boundMs / 1000.0);
  else
    std::snprintf(message, sizeof message, "%s failed", what.c_str());
  reportFailure(message, &outcome);
}

Outcome echoSession(Commands& commands, GciBlock* session, uint32_t delayMs, uint64_t* messages, const char** what) {
  static constexpr uint16_t kLargest = 65535;
  auto* buffer = static_cast<uint8_t*>(std::malloc(kLargest));
  Outcome failure;
  *messages = 0;
  *what = "echo";
  if (buffer == nullptr) {
    failure.status = GCI_NO_MEMORY;
  } else {
    for (;;) {
      uint32_t received = 0;
      Outcome got = commands.receive(session, buffer, kLargest, &received, false);
      // The partner's leaving is the normal end of the loop, so failure is left untouched; the
      // same holds for the send below.
      if (isSessionGone(got.status)) break;
      if (!got.ok()) {
        failure = got;
        *what = "echo receive";
        break;
      }
      // Clamped before the cast, which would otherwise wrap: 70000 would become 4464 instead of
      // 65535.
      uint16_t length = static_cast<uint16_t>(received < kLargest ? received : kLargest);
      if (delayMs != 0) plSleep(delayMs);
      Outcome sent = commands.send(session, buffer, length, false);
      if (isSessionGone(sent.status)) break;
      if (!sent.ok()) {
        failure = sent;
        *what = "echo send";
        break;
      }
      // Reached only after the send succeeded, so a message received but not echoed is not
      // counted.
      ++*messages;
    }
  }
  std::free(buffer);
  // The partner's leaving may have ended the session already; the hangup's status then tells
  // nothing more.
  commands.hangup(session);
  return failure;
}

}  // namespace gciping
