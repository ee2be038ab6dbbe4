// SPDX-License-Identifier: MIT
// The stream core: what a transport over a byte stream does above its connections, written once.
// It frames messages (a 4-byte length in network byte order, then the body), keeps a read-ahead
// per session and a too-long message for the next receive, lets the commands on one direction of
// a session (or the listens on one listener) take turns, registers waiting commands so that the
// cancel and done entries reach them, and keeps the table of sessions by handle.
//
// A transport plugs in a Backend (its connections: connect, accept, read, write, close, waits and
// wakes) and its own statuses, and makes each of its entries one call of a Core, which checks the
// arguments and lets nothing be thrown across the interface (tcpnet: TCP sockets). Each
// transport module links the core into itself, so each has its own tables.
//
// Threads: every Core call may run in several threads at once. The Backend's calls are made with
// no lock of the core held, but for the ones that never wait: wakeSignal, wakeDrain, and
// shutdownWrite when done ends every session. One Core per module: its tables are the module's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gcitransport.h"

namespace stream {

// A connection or listener as the backend knows it: a socket, or a record of the backend's own.
using Channel = uintptr_t;
constexpr Channel kNoChannel = ~static_cast<Channel>(0);

// Something a waiting thread can be woken through while it waits in Backend::wait.
using Wake = uintptr_t;
constexpr Wake kNoWake = ~static_cast<Wake>(0);

// A failed operation on a channel, translated by the backend from the system's numbers.
enum class IoError : uint8_t {
  None,
  WouldBlock,          // nothing can be done without waiting
  Refused,             // connect: nobody listens
  TimedOut,            // the partner stopped answering (connect, keep-alive)
  Reset,               // the partner reset or aborted the connection
  Unreachable,         // no route to the partner
  AddressInUse,        // listen: the address is taken
  AddressNotAvailable, // listen: not a local address
  FamilyNotSupported,  // the system lacks the address's family (IPv6, IPv4)
  NoMemory,            // no buffers, no memory
  NotStarted,          // the system's network services are not started
  TooManyFiles,        // the process (or the system) has no descriptor left
  NotValidHere,        // connect: not an address this computer can use (link-local without a zone)
  Other,
};

// One address to connect to or listen on, in the backend's own form (a socket address).
struct Address {
  alignas(8) unsigned char bytes[128];
  uint32_t length;
};
constexpr int kMaxAddresses = 8;

// How long a call's name lookup may take, and how it learns that its command is to stop (a
// cancel, done): the backend looks at stopped at least every kLookupSliceMs while it waits.
struct Patience {
  int32_t timeoutMs;
  bool (*stopped)(void* context);
  void* context;
};
constexpr int32_t kLookupSliceMs = 20;

enum class WaitFor : uint8_t { Read, Write, Connect };
enum class WaitResult : uint8_t { Ready, Woken, TimedOut, Failed };

// The transport's own statuses for what the core reports (see tcpnet.h for their meaning).
struct Statuses {
  uint16_t refused, timedOut, unreachable, cancelled, tooLong, nameInUse, addressInUse, bindFailed,
      nameUnknown, nameDeleted, notWaiting, badFrame, shutDown, noMemory, systemError, tooManyFiles,
      notValidHere, badArgument;
};

// A byte-stream backend. Calls on channels return at once (WouldBlock when they would wait),
// except receiveTimed; waits go through wait, which a Wake ends early.
class Backend {
 public:
  // Whether receiveTimed waits in the system's read itself (woken by the data directly, it
  // answers sooner than a wait followed by a read). Without it the core never calls it.
  explicit Backend(bool timedReceive) : timedReceive(timedReceive) {}
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const bool timedReceive;
  static constexpr int32_t kTimedReceiveMs = 10;  // the longest a receiveTimed waits

  // At initialise and done (false: the system's services cannot start).
  virtual bool startup() = 0;
  virtual void cleanup() = 0;
  // The transport's settings: read at every initialise before startup (first: no earlier
  // initialise is still in use), 0 or the transport's status (the initialise then fails); dropped
  // by the done that ends the last initialise, after cleanup. Initialise and done take turns, so
  // neither runs while the other does. By default there are none.
  virtual uint16_t loadSettings(bool /*first*/) { return 0; }
  virtual void dropSettings() {}
  // Whether the name is of the transport's form: 0, or the transport's status for a bad name.
  virtual uint16_t checkName(const GciName& name) = 0;
  // The addresses a name stands for, at most kMaxAddresses: 0, or the transport's status (a bad
  // name, an unknown host, no answer in time). Without patience (add name) it waits for the
  // system's answer; with it, kStopped once patience.stopped said so.
  virtual uint16_t resolve(const GciName& name, bool forListener, Address* addresses, int* count,
                           const Patience* patience) = 0;
  static constexpr uint16_t kStopped = 1;

  // A listener on the address; the next connection waiting on it (None, or WouldBlock).
  virtual IoError listen(const Address& address, Channel* listener) = 0;
  virtual IoError accept(Channel listener, Channel* session) = 0;
  // Starts a connect. None: connected at once; WouldBlock: in progress, wait with WaitFor::Connect
  // and read connectResult. On any other result no channel is left open.
  virtual IoError connectStart(const Address& address, Channel* session) = 0;
  virtual IoError connectResult(Channel session) = 0;

  // One gather write of first then second; *sent is the number of bytes taken.
  virtual IoError send(Channel session, const void* first, size_t firstLength, const void* second,
                       size_t secondLength, size_t* sent) = 0;
  // Reads up to length bytes; None with *received 0 is the end of the stream.
  virtual IoError receive(Channel session, void* buffer, size_t length, size_t* received) = 0;
  // The same, waiting at most kTimedReceiveMs in the read (WouldBlock when nothing came). A Wake
  // cannot end it.
  virtual IoError receiveTimed(Channel session, void* buffer, size_t length, size_t* received) = 0;
  // Tells the partner that nothing more comes (the waits on the channel see it too).
  virtual void shutdownWrite(Channel session) = 0;
  virtual void close(Channel channel) = 0;

  // Waits until one of the channels is ready for the purpose, the wake is signalled, or timeoutMs
  // pass (negative: no limit). An error on a channel counts as ready: the next call reports it.
  virtual WaitResult wait(const Channel* channels, int count, WaitFor purpose, Wake wake, int32_t timeoutMs) = 0;
  // A session's own setup once its connection is made (a TLS handshake), on the thread of the
  // call or listen that made it, before it becomes a session: 0, or the transport's status (the
  // core then closes the channel). Its waits go through waits, which the cancel and done entries
  // (and delete name, for a listen) end with their status. A listen does it after giving up its
  // turn on the listener, so a slow partner holds that listen alone. Default: nothing to set up.
  class SetupWaits {
   public:
    // Waits until the channel is ready for the purpose or timeoutMs pass (*timedOut set): 0, or
    // the status the command was woken with.
    virtual uint16_t wait(Channel channel, WaitFor purpose, int32_t timeoutMs, bool* timedOut) = 0;
    // The block of the command that sets the session up.
    virtual TransportBlock* block() const = 0;

   protected:
    ~SetupWaits() = default;
  };
  virtual uint16_t setUp(Channel /*session*/, bool /*caller*/, const GciName& /*name*/, SetupWaits& /*waits*/) {
    return 0;
  }

  virtual IoError wakeCreate(Wake* wake) = 0;  // *wake kNoWake when the system refuses
  virtual void wakeSignal(Wake wake) = 0; // makes the wake ready
  virtual void wakeDrain(Wake wake) = 0;  // ready no more
  virtual void wakeClose(Wake wake) = 0;

  // Hooks a backend may give; by default they do nothing.
  // Whether listen and add name can work here: 0, or the transport's status for why not (the
  // entry then does nothing).
  virtual uint16_t listenRefused() { return 0; }
  // A connection just accepted, before it becomes a session: 0 admits it, anything else refuses
  // it (the core closes it and the listen waits for the next caller). context is the admit context
  // of the listen's ListenPart (null without one). Called with no lock of the core held.
  virtual uint16_t admit(Channel session, void* context) {
    (void)session;
    (void)context;
    return 0;
  }
};

// A transport's own part of one listen, made by its listen entry: the context the backend's admit
// hook is given, and what it writes into the name block as the listen ends (the caller's
// identity). Both run inside the core's guard.
class ListenPart {
 public:
  virtual void* admitContext(const GciName& name) = 0;
  virtual void ended(TransportBlock* block, GciName& name, uint16_t status) = 0;

 protected:
  ~ListenPart() = default;
};

// The entries' work over a backend, given the entries' arguments as they come: a pointer that is
// needed and null gives statuses.badArgument, and nothing is thrown out of a call (an allocation
// that fails anywhere in it gives statuses.noMemory). Names are read by the backend (checkName,
// resolve); a name's text is what add name, listen and delete name match a listener by.
class Core {
 public:
  // name: the transport's name in its capabilities area (at most GCI_CAPABILITY_SIZE bytes; zeros
  // after it).
  Core(Backend& backend, const Statuses& statuses, const char* name);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  uint16_t version(uint16_t* version);
  // The backend's startup failing: 9337. spinUs: how long a receive reads without waiting
  // (non-blocking reads in a loop) before it waits; 0 never.
  uint16_t initialise(uint32_t connectTimeoutMs, uint32_t spinUs = 0);
  uint16_t done();
  uint16_t call(TransportBlock* block, const GciName* name);
  uint16_t send(TransportBlock* block, const void* data, uint16_t length);
  uint16_t receive(TransportBlock* block, void* out, uint16_t buflen, uint32_t* received);
  uint16_t hangup(TransportBlock* block);
  uint16_t cancel(TransportBlock* block);
  uint16_t listen(TransportBlock* block, GciName* name, ListenPart* part = nullptr);
  uint16_t addName(const TransportBlock* block, const GciName* name);
  uint16_t deleteName(const TransportBlock* block, const GciName* name);
  uint16_t capabilities(uint8_t* area);
  // Runs work on the channel of the session with that handle, which stays open meanwhile:
  // false when no session has the handle.
  bool withSession(uint32_t handle, void (*work)(Channel session, void* context), void* context);

  Backend& backend;
  const Statuses& statuses;

 private:
  uint8_t area_[GCI_CAPABILITY_SIZE] = {};
};

}  // namespace stream
