// How the tcpnet tests reach the transport. A Driver is one route in; the conformance cases are
// written against it and run once per route. EntryDriver calls tcpnet's entries by ordinal, as
// the interface library does; a route through the library's gci calls can stand beside it (its
// Command part is the GciBlock, its Session a session id).
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "../../../transports/tcpnet/tcpnet.h"
#include "gci/entries.h"
#include "platform/platform.h"
#include "support/status_names.h"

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

// tcpnet's entries by ordinal. The module is loaded once per process and stays loaded;
// start and stop are its initialise and done entries.
class EntryDriver : public Driver {
 public:
  using Entries = GciEntries;

  // The entries of the loaded module, all null (and why in *detail) when it cannot be loaded.
  static const Entries& entries(std::string* detail = nullptr) {
    static std::string why;
    static const Entries loaded = load(&why);
    if (detail != nullptr) *detail = why;
    return loaded;
  }

  const char* route() const override { return "entries"; }
  std::string start() override {
    std::string detail;
    const Entries& e = entries(&detail);
    if (!detail.empty()) return detail;
    uint16_t version = 0;
    if (e.version(&version) != 0 || version != GCI_TRANSPORT_VERSION) return "version entry";
    TransportInfo info{};
    uint16_t status = e.initialise(2, &info);
    if (status != 0) return "initialise: " + std::to_string(status);
    started_ = true;
    return "";
  }
  void stop() override {
    if (started_.exchange(false)) entries().done();
  }
  ~EntryDriver() override { stop(); }
  uint16_t goneAfterwards() const override { return GCI_SESSION_GONE_A; }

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
  uint16_t cancel(Command& c, uint32_t timeoutMs) override {
    // As gciCancel does: the cancel entry only once the progress word says the command waits.
    for (uint32_t waited = 0; __atomic_load_n(&c.transport.progress, __ATOMIC_SEQ_CST) == 0; waited += 5) {
      if (waited >= timeoutMs) return kNeverWaited;
      plSleep(5);
    }
    return entries().cancel(&c.transport);
  }

 private:
  static Entries load(std::string* why) {
    Entries e{};
    char detail[512] = "";
    PlLibrary library = plLibraryLoad("tcpnet", detail, sizeof detail);
    if (library == 0) {
      *why = "tcpnet: error " + std::to_string(plLastError()) + ", " + detail;
      return e;
    }
    if (gciResolveEntries(library, &e) != 0 || e.isThreadSafe == nullptr) {
      *why = "tcpnet: an entry is missing";
      return Entries{};
    }
    return e;
  }

  std::atomic<bool> started_{false};  // the watchdog may stop the driver from its own thread
};

// A GciName holding text (cut to 30 bytes).
inline GciName tcpnetName(const std::string& text) {
  GciName name{};
  size_t length = text.size() < GCI_NAME_MAX ? text.size() : GCI_NAME_MAX;
  name.length = static_cast<int16_t>(length);
  std::memcpy(name.text, text.data(), length);
  return name;
}

// A status by its constant's name, for assertions that print names.
inline std::string tcpnetStatusName(uint32_t status) {
  switch (status) {
    case 0: return "0";
    GCI_STATUS_CODES(STATUS_NAME_CASE)
    TCPNET_STATUS_CODES(STATUS_NAME_CASE)
    case Driver::kNeverWaited: return "(the command never waited)";
    default: return std::to_string(status);
  }
}
#define EXPECT_TCPNET_STATUS(expected, status) EXPECT_EQ(tcpnetStatusName(status), tcpnetStatusName(expected))
#define ASSERT_TCPNET_STATUS(expected, status) ASSERT_EQ(tcpnetStatusName(status), tcpnetStatusName(expected))
