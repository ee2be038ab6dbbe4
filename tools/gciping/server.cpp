// SPDX-License-Identifier: MIT
#include "server.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "commands.h"

namespace gciping {

std::string withCommas(uint64_t number) {
  std::string digits = std::to_string(number), text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

namespace {

constexpr uint16_t kLargest = 65535;
constexpr uint32_t kFirstBackOffMs = 100;  // a failed listen is issued again after this, doubled
constexpr uint32_t kLastBackOffMs = 5000;  // each time up to this
constexpr auto kNever = std::chrono::hours(24);

struct Session;

// What a nowait command was issued for: its sem value, which comes back to the notify function.
struct Issued {
  enum Kind { listen, receive, send };
  Kind kind;
  Session* session;  // null for the listen
};

// One echoed session: a receive or a send outstanding at a time, each on a block of its own, and a
// third block for the hangup, which may come while the receive or send still waits (the transport
// then ends that command).
struct Session {
  Session(uint32_t n, const GciBlock& opened)
      : number(n), receiveBlock(opened), sendBlock(opened), hangupBlock(opened), buffer(new uint8_t[kLargest]) {}
  uint32_t number;
  GciBlock receiveBlock, sendBlock, hangupBlock;
  Issued receiveIssued{Issued::receive, this};
  Issued sendIssued{Issued::send, this};
  std::unique_ptr<uint8_t[]> buffer;
  uint32_t received = 0;
  uint64_t messages = 0;
  bool waiting = false;    // a receive or send is outstanding
  bool receiving = false;  // it is the receive
  bool answerDue = false;  // --delay: the answer is sent at `due`
  bool hungUp = false;     // ends once no command is outstanding
  Clock::time_point due;   // the outstanding command's deadline, or the delayed answer's time
  Outcome failure;
  const char* what = nullptr;  // the failed command
  std::string dropped;         // why the server hung up
};

class EchoServer;
EchoServer* running = nullptr;  // the server the notify function serves; one per process

class EchoServer {
 public:
  EchoServer(const ServerOptions& options, GciName* name) : options_(options), name_(name) {}
  int run();
  // On the thread that completed the command (a worker, or the server's own when the command
  // failed before it was handed over). The server is woken under the lock: once it has taken the
  // last completion it may end, and the lock and condition with it.
  void completed(Issued* issued) {
    std::lock_guard<std::mutex> hold(lock_);
    completed_.push_back(issued);
    wake_.notify_one();
  }

 private:
  bool finished() const {
    return options_.sessions != 0 && accepted_ == options_.sessions && sessions_.empty() && !listening_;
  }
  void listenIfRoom(Clock::time_point now);
  void listened(Clock::time_point now);
  void receive(Session* s, Clock::time_point now);
  void send(Session* s, Clock::time_point now);
  void received(Session* s, Clock::time_point now);
  void sent(Session* s, Clock::time_point now);
  // The session's command ended with status: the next step.
  bool goesOn(Session* s, uint16_t status, const char* what);
  void hangUp(Session* s);
  void end(Session* s);
  void checkTimes(Clock::time_point now);
  void until(Clock::time_point due) { nextCheck_ = std::min(nextCheck_, due); }

  const ServerOptions& options_;
  GciName* name_;
  std::mutex lock_;  // guards completed_
  std::condition_variable wake_;
  std::vector<Issued*> completed_;
  // The server thread's alone:
  GciBlock listenBlock_{};
  Issued listen_{Issued::listen, nullptr};
  bool listening_ = false;
  Clock::time_point retryAt_{};  // a failed listen: the next one not before
  uint32_t backOffMs_ = kFirstBackOffMs;
  uint32_t accepted_ = 0;
  std::vector<std::unique_ptr<Session>> sessions_;
  Clock::time_point nextCheck_ = Clock::now() + kNever;  // no deadline falls before
  int exitStatus_ = 0;
};

void GCI_CALL notifyServer(uintptr_t sem) { running->completed(reinterpret_cast<Issued*>(sem)); }

void EchoServer::listenIfRoom(Clock::time_point now) {
  if (listening_ || now < retryAt_ || sessions_.size() >= options_.maxSessions) return;
  if (options_.sessions != 0 && accepted_ >= options_.sessions) return;
  listening_ = true;
  gciListen(&listenBlock_, options_.protocol.c_str(), 0, name_, 1, reinterpret_cast<uintptr_t>(&listen_));
}

void EchoServer::listened(Clock::time_point now) {
  listening_ = false;
  Outcome outcome;
  outcome.status = gciTest(&listenBlock_);
  if (outcome.ok()) {
    backOffMs_ = kFirstBackOffMs;
    sessions_.push_back(std::make_unique<Session>(++accepted_, listenBlock_));
    receive(sessions_.back().get(), now);
    return;
  }
  // Not the end of the server: the cause (descriptors or memory run out, a worker that could not
  // be had) may pass.
  char message[96];
  std::snprintf(message, sizeof message, "listen failed (listening again in %.1f s)", backOffMs_ / 1000.0);
  reportFailure(message, &outcome);
  retryAt_ = now + std::chrono::milliseconds(backOffMs_);
  backOffMs_ = std::min(backOffMs_ * 2, kLastBackOffMs);
}

void EchoServer::receive(Session* s, Clock::time_point now) {
  s->waiting = s->receiving = true;
  s->due = now + std::chrono::milliseconds(options_.idleTimeoutMs);
  until(s->due);
  // The notify function is called also when the command fails before it is handed to a worker.
  gciReceive(&s->receiveBlock, s->buffer.get(), kLargest, &s->received, 1, reinterpret_cast<uintptr_t>(&s->receiveIssued));
}

void EchoServer::send(Session* s, Clock::time_point now) {
  s->waiting = true;
  s->receiving = false;
  s->due = now + std::chrono::milliseconds(options_.answerTimeoutMs);
  until(s->due);
  uint16_t length = static_cast<uint16_t>(std::min<uint32_t>(s->received, kLargest));
  gciSend(&s->sendBlock, s->buffer.get(), length, 1, reinterpret_cast<uintptr_t>(&s->sendIssued));
}

bool EchoServer::goesOn(Session* s, uint16_t status, const char* what) {
  s->waiting = false;
  if (s->hungUp) {
    end(s);
    return false;
  }
  if (status == 0) return true;
  if (!isSessionGone(status)) {  // the partner's leaving is the normal end
    s->failure.status = status;
    s->what = what;
  }
  end(s);
  return false;
}

void EchoServer::received(Session* s, Clock::time_point now) {
  if (!goesOn(s, gciTest(&s->receiveBlock), "echo receive")) return;
  if (options_.delayMs == 0) return send(s, now);
  s->answerDue = true;
  s->due = now + std::chrono::milliseconds(options_.delayMs);
  until(s->due);
}

void EchoServer::sent(Session* s, Clock::time_point now) {
  if (!goesOn(s, gciTest(&s->sendBlock), "echo send")) return;
  ++s->messages;
  receive(s, now);
}

void EchoServer::hangUp(Session* s) {
  // Synchronous: the transport closes its side at once, waking a receive or send that waits.
  gciHangup(&s->hangupBlock, 0, 0);
  s->hungUp = true;
}

void EchoServer::end(Session* s) {
  if (!s->hungUp) hangUp(s);
  const char* how = s->what != nullptr ? " (failed)" : "";
  std::string dropped = s->dropped.empty() ? "" : " (hung up: " + s->dropped + ")";
  std::printf("gciping: session %u ended after %" PRIu64 " messages%s%s\n", s->number, s->messages, how,
              dropped.c_str());
  std::fflush(stdout);
  if (s->what != nullptr) {
    printFailure(s->what, s->failure);
    exitStatus_ = 1;
  }
  auto at = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& held) { return held.get() == s; });
  sessions_.erase(at);
}

void EchoServer::checkTimes(Clock::time_point now) {
  nextCheck_ = now + kNever;
  for (const auto& held : sessions_) {
    Session* s = held.get();
    if (s->hungUp) continue;
    if (now < s->due) {
      until(s->due);
    } else if (s->answerDue) {
      s->answerDue = false;
      send(s, now);
    } else if (s->waiting) {
      // A partner that sends nothing (or a message so slowly that it never ends), or that takes
      // no answer, holds a session no longer; the outstanding command ends the session.
      char why[96];
      std::snprintf(why, sizeof why, s->receiving ? "no message within %.1f s" : "the answer not taken within %.1f s",
                    (s->receiving ? options_.idleTimeoutMs : options_.answerTimeoutMs) / 1000.0);
      s->dropped = why;
      hangUp(s);
    }
  }
}

int EchoServer::run() {
  running = this;
  gciSetNotifyFunc(notifyServer);
  std::vector<Issued*> batch;
  Clock::time_point now = Clock::now();
  listenIfRoom(now);
  while (!finished()) {
    Clock::time_point wakeAt = nextCheck_;
    if (!listening_ && retryAt_ > now) wakeAt = std::min(wakeAt, retryAt_);
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait_until(hold, wakeAt, [&] { return !completed_.empty(); });
      batch.swap(completed_);
    }
    now = Clock::now();
    for (Issued* issued : batch) {
      if (issued->kind == Issued::listen)
        listened(now);
      else if (issued->kind == Issued::receive)
        received(issued->session, now);
      else
        sent(issued->session, now);
    }
    batch.clear();
    if (now >= nextCheck_) checkTimes(now);
    listenIfRoom(now);
  }
  gciSetNotifyFunc(nullptr);
  running = nullptr;
  return exitStatus_;
}

}  // namespace

int serveEchoes(const ServerOptions& options, GciName* name) {
  EchoServer server(options, name);
  return server.run();
}

}  // namespace gciping
