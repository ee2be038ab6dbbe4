// SPDX-License-Identifier: MIT
// How the transport tests reach a transport. A Driver is one route in; the conformance cases
// (tests/transports/conformance_test.cpp) are written against it and run once per transport.
// EntryDriver calls a transport's entries by ordinal, as the interface library does; what differs
// from one transport to the next (its statuses, its names) is its TransportProfile.
//
// Beside it: a watchdog that ends every waiting command (the done entry) when a test overruns,
// and a command on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "gci/entries.h"
#include "gcitransport.h"
#include "platform/platform.h"

// What a transport answers where transports may differ, and how its names are made.
struct TransportProfile {
  const char* module;   // the library's name, as a COMDLL value gives it
  uint16_t refused;     // a call that nobody answers
  uint16_t tooLong;     // a message longer than the receive buffer (kept for a longer receive)
  uint16_t cancelled;   // a command woken by the cancel entry
  uint16_t notWaiting;  // a cancel that found no command
  uint16_t nameInUse;   // add name: added already
  uint16_t heldElsewhere; // add name: another program holds it (a port); 0 when none can
  uint16_t nameUnknown; // delete name: not added
  uint16_t shutDown;    // a listen the done entry ended
  // The partner of a receive that the hangup of its own side woke, and of the sends and receives
  // on a session after one of them saw it gone (the partner's hangup).
  uint16_t ownHangupWakes;
  uint16_t goneAfterwards;
  uint16_t hungUp;          // a send on a handle that this side hung up
  bool callsWait;           // a call may wait on the network (so a cancel can reach it)
  // A name of the transport's form that no other test uses now (the serial makes each distinct).
  std::string (*freshName)(int serial);
  std::string (*statusName)(uint32_t status);  // a status by its constant's name
  uint16_t badArgument;  // a null pointer where an entry needs one
};

// One command's control record; a route uses its own part.
struct Command {
  TransportBlock transport{};
  GciBlock gci{};
};

using Session = uint32_t;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual const char* route() const = 0;
  virtual const TransportProfile& profile() const = 0;
  // Makes the transport ready (loads it, initialises it): empty, or what failed.
  virtual std::string start() = 0;
  // Ends every session, listener and waiting command (the done entry).
  virtual void stop() = 0;
  // The status of a send or receive on a session after the route has reported it gone.
  virtual uint16_t goneAfterwards() const = 0;

  virtual uint16_t addName(Command& command, const GciName& name) = 0;
  virtual uint16_t deleteName(Command& command, const GciName& name) = 0;
  virtual uint16_t call(Command& command, const GciName& name, Session* session) = 0;
  virtual uint16_t listen(Command& command, const GciName& name, Session* session) = 0;
  virtual uint16_t send(Command& command, Session session, const void* data, uint16_t length) = 0;
  virtual uint16_t receive(Command& command, Session session, void* buffer, uint16_t buflen,
                           uint32_t* received) = 0;
  virtual uint16_t hangup(Command& command, Session session) = 0;
  // Once the command (running on another thread) waits on the network, cancels it; 0 when the
  // cancel was taken. Gives up after timeoutMs (returning kNeverWaited).
  virtual uint16_t cancel(Command& command, uint32_t timeoutMs) = 0;
  static constexpr uint16_t kNeverWaited = 0xffff;
};

// A transport's entries by ordinal, and funcIsThreadSafe by name: the library's own table.
using TransportEntries = GciEntries;

// Loads the module (it stays loaded) and resolves every entry: empty, or what failed.
std::string transportLoad(const char* module, TransportEntries* entries);

// The entries of one transport module, loaded once per process; start and stop are its
// initialise and done entries.
class EntryDriver : public Driver {
 public:
  explicit EntryDriver(const TransportProfile& profile) : profile_(profile) {}
  ~EntryDriver() override { stop(); }

  // The loaded module's entries, all null (and why in *detail) when it cannot be loaded.
  const TransportEntries& entries(std::string* detail = nullptr) const;

  const char* route() const override { return "entries"; }
  const TransportProfile& profile() const override { return profile_; }
  std::string start() override;
  void stop() override {
    if (started_.exchange(false)) entries().done();
  }
  uint16_t goneAfterwards() const override { return profile_.goneAfterwards; }

  uint16_t addName(Command& c, const GciName& name) override {
    return entries().addName(&c.transport, 0, const_cast<GciName*>(&name));
  }
  uint16_t deleteName(Command& c, const GciName& name) override {
    return entries().deleteName(&c.transport, 0, const_cast<GciName*>(&name));
  }
  uint16_t call(Command& c, const GciName& name, Session* session) override {
    uint16_t status = entries().call(&c.transport, 0, const_cast<GciName*>(&name));
    *session = c.transport.handle;
    return status;
  }
  uint16_t listen(Command& c, const GciName& name, Session* session) override {
    uint16_t status = entries().listen(&c.transport, 0, const_cast<GciName*>(&name));
    *session = c.transport.handle;
    return status;
  }
  uint16_t send(Command& c, Session session, const void* data, uint16_t length) override {
    c.transport.handle = session;
    return entries().send(&c.transport, const_cast<void*>(data), length);
  }
  uint16_t receive(Command& c, Session session, void* buffer, uint16_t buflen, uint32_t* received) override {
    c.transport.handle = session;
    return entries().receive(&c.transport, buffer, buflen, received);
  }
  uint16_t hangup(Command& c, Session session) override {
    c.transport.handle = session;
    return entries().hangup(&c.transport);
  }
  uint16_t cancel(Command& c, uint32_t timeoutMs) override;

 private:
  const TransportProfile& profile_;
  std::atomic<bool> started_{false};  // the watchdog may stop the driver from its own thread
};

// A GciName holding text (cut to 30 bytes).
GciName transportName(const std::string& text);

// Bytes that tell one message and position from another.
std::string transportPattern(size_t size, uint32_t seed);

// Ends every waiting command if the test has not finished in time, so no wait is unbounded.
class Watchdog {
 public:
  Watchdog(Driver& driver, std::chrono::seconds bound);
  ~Watchdog() { finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Stops watching; whether it had to step in.
  bool finish();

 private:
  std::mutex lock_;
  std::condition_variable finished_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// A command on a thread of its own; join gives its status. One that has not finished within the
// bound is a failure, and the done entry releases it.
class Background {
 public:
  static constexpr uint32_t kWaitMs = 10000;  // a command that should finish does so within this
  Background(Driver& driver, std::function<uint16_t()> work);
  ~Background() {
    if (thread_.joinable()) join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  uint16_t join(uint32_t timeoutMs = kWaitMs);
  bool finished() { return result_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }

 private:
  Driver& driver_;
  std::thread thread_;
  std::future<uint16_t> result_;
};

// The fixture of the entry-level cases: a driver for one transport, a watchdog, and the usual
// moves (a fresh name, a session, a message each way).
class TransportTest : public testing::Test {
 protected:
  explicit TransportTest(const TransportProfile& profile) : driver(std::make_unique<EntryDriver>(profile)) {}

  void SetUp() override;
  void TearDown() override;

  const TransportProfile& profile() const { return driver->profile(); }
  std::string statusName(uint32_t status) const;

  // Adds a fresh name (trying others when one is taken); *text is its text.
  GciName addFreshName(std::string* text = nullptr);
  // A call to the name, tried again while nobody listens yet (a listen just started).
  uint16_t callWhenListened(Command& command, const GciName& name, Session* session);

  struct Pair {
    Session listener = 0;
    Session caller = 0;
    GciName name{};
  };
  // A session opened by a listen on a fresh name and a call to it.
  Pair open();

  uint16_t send(Session session, const std::string& message);
  // A whole message into *message; the received length is checked against what arrived.
  uint16_t receive(Session session, std::string* message, uint16_t buflen = 65535);
  // One message from one side to the other: sent on a thread, received here.
  void transfer(Session from, Session to, const std::string& message);

  std::unique_ptr<Driver> driver;
  std::unique_ptr<Watchdog> watchdog;
};

#define EXPECT_TRANSPORT_STATUS(expected, status) EXPECT_EQ(statusName(status), statusName(expected))
#define ASSERT_TRANSPORT_STATUS(expected, status) ASSERT_EQ(statusName(status), statusName(expected))
