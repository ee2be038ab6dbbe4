// SPDX-License-Identifier: MIT
// What the hostile-peer and network-fault tests share: a server program's loop over tcpnet through
// the library's exports (a listen for each partner, a thread per session echoing each message
// back), a well-behaved caller, and bounded waits for nowait commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gci/gci_fixture.h"
#include "tcpnet.h"

namespace hostile {

constexpr uint32_t kWaitMs = 10000;  // a command that should finish does so within this

inline GciName nameOf(const std::string& text) {
  GciName name = {};
  size_t length = text.size() < GCI_NAME_MAX ? text.size() : GCI_NAME_MAX;
  name.length = static_cast<int16_t>(length);
  std::memcpy(name.text, text.data(), length);
  return name;
}

// A message as it goes on the wire: its length in network byte order, then the body.
inline std::string frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  return out + body;
}

// Waits for the block's command (issued with nowait) to finish, up to ms; a command still waiting
// then is a failure, and is cancelled. Its final status.
inline uint16_t finish(GciBlock* block, uint32_t ms = kWaitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (gciTest(block) == GCI_PENDING) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "a command still waits after " << ms << " ms";
      gciCancel(block);
      for (uint32_t i = 0; i < kWaitMs && gciTest(block) == GCI_PENDING; ++i) plSleep(1);
      break;
    }
    plSleep(1);
  }
  return gciTest(block);
}

// A nowait command's final status: what the export returned, or what it ended with.
inline uint16_t settled(GciBlock* block, uint16_t returned, uint32_t ms = kWaitMs) {
  return returned == GCI_PENDING ? finish(block, ms) : returned;
}

// A well-behaved caller: a session to text, distinct messages echoed back whole, an orderly
// hangup. Failures are reported where they happen; whether all went well.
inline bool served(const std::string& text, int roundTrips = 3) {
  GciName name = nameOf(text);
  GciBlock caller;
  uint16_t status = gciCall(&caller, "tcpnet", 0, &name, 0, 0);
  EXPECT_GCI(0, status) << "call";
  if (status != 0) return false;
  bool ok = true;
  for (int i = 0; i < roundTrips && ok; ++i) {
    std::string out = "round trip " + std::to_string(i);
    char in[64] = {};
    uint32_t got = 0;
    EXPECT_GCI(0, status = gciSend(&caller, out.data(), static_cast<uint16_t>(out.size()), 0, 0)) << "send";
    ok = status == 0;
    if (!ok) break;
    EXPECT_GCI(0, status = settled(&caller, gciReceive(&caller, in, sizeof in, &got, 1, 0))) << "the echo";
    ok = status == 0 && std::string(in, got) == out;
    EXPECT_EQ(out, std::string(in, got));
  }
  gciHangup(&caller, 0, 0);
  return ok;
}

// The server. Sessions are numbered in the order they were accepted; each one's final status (what
// ended its loop) is kept. A session whose receive was cancelled is hung up.
class EchoServer {
 public:
  struct Session {
    GciBlock block{};
    std::thread thread;
    std::atomic<bool> waiting{false};   // a receive is outstanding
    std::atomic<bool> done{false};
    std::atomic<int> echoed{0};
    std::atomic<uint16_t> ended{GCI_PENDING};
  };

  explicit EchoServer(const std::string& text) : name_(nameOf(text)) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~EchoServer() { stop(); }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // The session accepted index-th (from 0), once it is there; null after kWaitMs.
  Session* session(size_t index) {
    for (uint32_t waited = 0; waited < kWaitMs; ++waited) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (index < sessions_.size()) return sessions_[index].get();
      }
      plSleep(1);
    }
    ADD_FAILURE() << "session " << index << " was never accepted";
    return nullptr;
  }
  size_t accepted() {
    std::lock_guard<std::mutex> hold(lock_);
    return sessions_.size();
  }
  // Waits until the session's loop has ended; its final status (GCI_PENDING when it still runs).
  static uint16_t endOf(Session* s, uint32_t ms = kWaitMs) {
    for (uint32_t waited = 0; s != nullptr && !s->done.load() && waited < ms; ++waited) plSleep(1);
    return s == nullptr ? GCI_PENDING : s->ended.load();
  }
  // Waits until the session's receive has been outstanding for a moment (so it waits in tcpnet),
  // then cancels it; what gciCancel returned.
  static uint16_t cancel(Session* s) {
    for (uint32_t waited = 0; !s->waiting.load() && waited < kWaitMs; ++waited) plSleep(1);
    plSleep(50);
    return gciCancel(&s->block);
  }

  // Deletes the name (which ends the listen), cancels the receives still waiting, joins all.
  void stop() {
    if (stopped_.exchange(true)) return;
    GciBlock block;
    EXPECT_GCI(0, gciDelName(&block, "tcpnet", 0, &name_, 0, 0));
    acceptor_.join();
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& s : sessions_) {
      while (!s->done.load()) {
        if (s->waiting.load()) gciCancel(&s->block);
        plSleep(5);
      }
      if (s->thread.joinable()) s->thread.join();
    }
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto s = std::make_unique<Session>();
      uint16_t status = gciListen(&s->block, "tcpnet", 0, &name_, 1, 0);
      while (status == GCI_PENDING && (status = gciTest(&s->block)) == GCI_PENDING) plSleep(1);
      if (status != 0) {
        if (!stopped_.load()) ADD_FAILURE() << "the listen ended with " << gciStatusName(status);
        return;
      }
      Session* raw = s.get();
      std::lock_guard<std::mutex> hold(lock_);
      for (auto& old : sessions_)  // finished loops give their threads back
        if (old->done.load() && old->thread.joinable()) old->thread.join();
      sessions_.push_back(std::move(s));
      raw->thread = std::thread([raw] { serve(raw); });
    }
  }

  static void serve(Session* s) {
    std::vector<char> buffer(65535);
    uint16_t status = 0;
    for (;;) {
      uint32_t got = 0;
      s->waiting.store(true);
      status = gciReceive(&s->block, buffer.data(), 65535, &got, 1, 0);
      while (status == GCI_PENDING && (status = gciTest(&s->block)) == GCI_PENDING) plSleep(1);
      s->waiting.store(false);
      if (status != 0) break;
      status = gciSend(&s->block, buffer.data(), static_cast<uint16_t>(got), 0, 0);
      if (status != 0) break;
      s->echoed.fetch_add(1);
    }
    gciHangup(&s->block, 0, 0);  // a lost session is freed already: GCI_NO_SESSION
    s->ended.store(status);
    s->done.store(true);
  }

  GciName name_;
  std::thread acceptor_;
  std::atomic<bool> stopped_{false};
  std::mutex lock_;
  std::deque<std::unique_ptr<Session>> sessions_;
};

// The interface set up with tcpnet, and a loopback name added on a free port.
class TcpnetServerTest : public GciTest {
 protected:
  void SetUp() override {
    GciTest::SetUp();
    config({"COMDLL=tcpnet"});
    ASSERT_GCI(0, gciSubInit("TEST"));
    ASSERT_NE(netFind("tcpnet"), nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(0, sesCount()) << "sessions left in the library";
    GciTest::TearDown();
  }
  // Adds host:port for a free port (trying again while another program takes the port).
  std::string addName(const std::string& host, uint16_t (*freePort)()) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      port = freePort();
      std::string text = host + ":" + std::to_string(port);
      GciName name = nameOf(text);
      GciBlock block;
      uint16_t status = gciAddName(&block, "tcpnet", 0, &name, 0, 0);
      if (status == 0) return text;
      if (status != TCPNET_ADDRESS_IN_USE) {
        ADD_FAILURE() << "add name: " << gciStatusName(status);
        break;
      }
    }
    return "";
  }
  uint16_t port = 0;
};

}  // namespace hostile
