// SPDX-License-Identifier: MIT
// The route into a transport through its entries, and the fixture of the entry-level cases.
#include "support/driver.h"

#include <map>

// Loads a transport module, drives it through its resolved entries and keeps a stuck command from
// hanging a test. EntryDriver checks the version and initialises the module before commands are
// issued, and TransportTest builds names, sessions and transfers on top of it. Blocking commands
// run in a Background while the test thread does the other half. Background and Watchdog both fall
// back on the driver's stop, possibly from different threads, so the started flag is swapped
// atomically. A failed load leaves the table all null and returns the reason.
std::string transportLoad(const char* module, TransportEntries* e) {
  *e = TransportEntries{};
  char detail[512] = "";
  PlLibrary library = plLibraryLoad(module, detail, sizeof detail);
  if (library == 0) return std::string(module) + ": error " + std::to_string(plLastError()) + ", " + detail;
  if (gciResolveEntries(library, e) != 0 || e->isThreadSafe == nullptr) {
    *e = TransportEntries{};
    return std::string(module) + ": an entry is missing";
  }
  return "";
}

const TransportEntries& EntryDriver::entries(std::string* detail) const {
  struct Loaded {
    TransportEntries entries;
    std::string why;
  };
  static std::mutex lock;
  static std::map<std::string, Loaded> modules;  // by name; each module stays loaded
  // Drivers for the same module share one table. A failed load is stored too, so later callers get
  // the same reason without a retry. The returned reference stays valid after the lock is
  // released, since map insertions do not move elements and nothing is erased.
  std::lock_guard<std::mutex> hold(lock);
  auto found = modules.find(profile_.module);
  if (found == modules.end()) {
    Loaded loaded;
    loaded.why = transportLoad(profile_.module, &loaded.entries);
    found = modules.emplace(profile_.module, loaded).first;
  }
  if (detail != nullptr) *detail = found->second.why;
  return found->second.entries;
}

std::string EntryDriver::start() {
  std::string detail;
  const TransportEntries& e = entries(&detail);
  if (!detail.empty()) return detail;
  uint16_t version = 0;
  if (e.version(&version) != 0 || version != GCI_TRANSPORT_VERSION) return "version entry";
  TransportInfo info{};
  info.libraryName = profile_.module;
  info.programName = "TEST";
  uint16_t status = e.initialise(2, &info);
  if (status != 0) return "initialise: " + std::to_string(status);
  // Set only after initialise succeeded, so stop after a failed start does not call done, which
  // may be a null entry.
  started_ = true;
  return "";
}

uint16_t EntryDriver::cancel(Command& c, uint32_t timeoutMs) {
  // As gciCancel does: the cancel entry only once the progress word says the command waits.
  for (uint32_t waited = 0; __atomic_load_n(&c.transport.progress, __ATOMIC_SEQ_CST) == 0; waited += 5) {
    if (waited >= timeoutMs) return kNeverWaited;
    plSleep(5);
  }
  return entries().cancel(&c.transport);
}

GciName transportName(const std::string& text) {
  GciName name{};
  size_t length = text.size() < GCI_NAME_MAX ? text.size() : GCI_NAME_MAX;
  name.length = static_cast<int16_t>(length);
  std::memcpy(name.text, text.data(), length);
  return name;
}

std::string transportPattern(size_t size, uint32_t seed) {
  std::string text(size, '\0');
  // The i >> 8 term keeps the pattern from repeating every 256 bytes: with seed 1, byte 0 is 7 and
  // byte 256 is 8.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return text;
}

Watchdog::Watchdog(Driver& driver, std::chrono::seconds bound)
    : thread_([this, &driver, bound] {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate catches a finish that came before this wait began. The lock stays held
        // during stop, so finish cannot return until the stop is over.
        if (!finished_.wait_for(hold, bound, [this] { return done_; })) {
          fired_ = true;
          driver.stop();
        }
      }) {}

bool Watchdog::finish() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    done_ = true;
  }
  finished_.notify_all();
  if (thread_.joinable()) thread_.join();
  return fired_;
}

Background::Background(Driver& driver, std::function<uint16_t()> work) : driver_(driver) {
  std::packaged_task<uint16_t()> task(std::move(work));
  // The future must be taken before the task moves into the thread.
  result_ = task.get_future();
  thread_ = std::thread(std::move(task));
}

// Call this once, and finished() only before it: get() empties the future. After a timeout the
// thread join has no bound of its own and relies on stop to end the command.
uint16_t Background::join(uint32_t timeoutMs) {
  if (result_.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
    ADD_FAILURE() << "the command is still waiting in the transport";
    driver_.stop();
  }
  thread_.join();
  return result_.get();
}

// ---- The fixture ----------------------------------------------------------------------------------

void TransportTest::SetUp() {
  std::string failed = driver->start();
  ASSERT_EQ(failed, "");
  watchdog = std::make_unique<Watchdog>(*driver, std::chrono::seconds(60));
}

void TransportTest::TearDown() {
  // No watchdog exists when start failed, because the assertion left SetUp early.
  if (watchdog) {
    EXPECT_FALSE(watchdog->finish()) << "the test overran; done ended its commands";
  }
  driver->stop();
}

std::string TransportTest::statusName(uint32_t status) const {
  if (status == Driver::kNeverWaited) return "(the command never waited)";
  return profile().statusName(status);
}

GciName TransportTest::addFreshName(std::string* text) {
  static std::atomic<int> serial{0};
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string fresh = profile().freshName(serial.fetch_add(1));
    GciName name = transportName(fresh);
    Command c;
    uint16_t status = driver->addName(c, name);
    if (status == 0) {
      if (text != nullptr) *text = fresh;
      return name;
    }
    if (status == profile().nameInUse || (profile().heldElsewhere != 0 && status == profile().heldElsewhere)) continue;
    ADD_FAILURE() << "add name: " << statusName(status);
    break;
  }
  return GciName{};
}

uint16_t TransportTest::callWhenListened(Command& command, const GciName& name, Session* session) {
  uint16_t status = driver->call(command, name, session);
  // Up to 400 retries of 5 ms, about two seconds; a status other than refused ends the loop at
  // once.
  for (int i = 0; i < 400 && status == profile().refused; ++i) {
    plSleep(5);
    status = driver->call(command, name, session);
  }
  return status;
}

TransportTest::Pair TransportTest::open() {
  Pair pair;
  pair.name = addFreshName();
  Command listenCommand;
  // The listen blocks until the call arrives, so it needs its own thread. It writes pair.listener,
  // which may be read only after the join.
  Background listen(*driver, [&] { return driver->listen(listenCommand, pair.name, &pair.listener); });
  Command callCommand;
  EXPECT_TRANSPORT_STATUS(0, callWhenListened(callCommand, pair.name, &pair.caller));
  EXPECT_TRANSPORT_STATUS(0, listen.join());
  EXPECT_NE(pair.listener, 0u);
  EXPECT_NE(pair.caller, 0u);
  return pair;
}

uint16_t TransportTest::send(Session session, const std::string& message) {
  Command c;
  return driver->send(c, session, message.data(), static_cast<uint16_t>(message.size()));
}

uint16_t TransportTest::receive(Session session, std::string* message, uint16_t buflen) {
  Command c;
  std::string buffer(buflen, '\0');
  // Larger than any buflen, so a success that never set the length fails the check below; assign
  // then clamps the count to the buffer.
  uint32_t received = 0xdeadbeef;
  uint16_t status = driver->receive(c, session, buffer.data(), buflen, &received);
  if (status == 0) {
    EXPECT_LE(received, buflen);
    message->assign(buffer, 0, received);
  }
  return status;
}

void TransportTest::transfer(Session from, Session to, const std::string& message) {
  // Sending from another thread lets this work even when a send waits for its receiver.
  Background sender(*driver, [&] { return send(from, message); });
  std::string got;
  EXPECT_TRANSPORT_STATUS(0, receive(to, &got));
  EXPECT_TRANSPORT_STATUS(0, sender.join());
  EXPECT_EQ(got.size(), message.size());
  EXPECT_TRUE(got == message) << "the " << message.size() << "-byte message arrived changed";
}
