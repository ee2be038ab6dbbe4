// SPDX-License-Identifier: MIT
// localnet, the transport between programs on one computer: what only localnet shows beside the
// conformance cases every transport passes (tests/transports/transport_conformance_test.cpp):
// its forms of name, its socket files (mode, a stale one, a live one, the directory; Unix
// sockets), a name another program holds, the callers it admits and the identity of a session's
// partner, a cancelled send. On Windows the same cases run over named pipes where they apply.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "localnet_profile.h"

#ifdef _WIN32
#include "rawpipe.h"
#else
#include "rawunix.h"
#endif

namespace {

// The process id goes into names and paths so that two runs at the same time do not collide. The
// identity test also compares it with the pid reported for a session's partner, since both ends
// live in this process.
uint32_t ownPid() { return static_cast<uint32_t>(plProcessId()); }

// An environment variable set for one test, restored after it.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the callers pass
  // literals. A null value unsets the variable, which is not the same as setting it to an empty
  // string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // The old value is copied before the variable changes, because the pointer from getenv may no
    // longer be valid after that.
    if (had_) old_ = old;
    plSetEnv(name, value);
  }
  // had_ keeps "was unset" apart from "was empty". Restoring an unset variable as empty would
  // change its meaning, as with LOCALNET_ALLOW_USERS, where empty admits nobody.
  ~ScopedEnv() { plSetEnv(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

class Localnet : public TransportTest {
 protected:
  Localnet() : TransportTest(kLocalnetProfile) {}
  void TearDown() override {
    TransportTest::TearDown();
#ifndef _WIN32
    // Paths are removed in reverse order of recording. Tests therefore record a directory before
    // the files in it, so that it is empty when its turn comes. A recorded path may already be
    // gone, for instance after deleteName.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) rawRemove(*it);
#endif
  }

#ifndef _WIN32
  // A fresh directory of that mode with a short path (names hold 30 bytes), removed at the end.
  std::string directory(int mode = 0700) {
    // The serial is shared by all tests of the process, so no two calls give the same path.
    // Process 4321 gets "/tmp/ln4321-1" first: 13 bytes, which leaves 17 of a name's 30 for the
    // file.
    static int serial = 0;
    std::string path = "/tmp/ln" + std::to_string(ownPid()) + "-" + std::to_string(++serial);
    EXPECT_TRUE(rawMakeDirectory(path, mode)) << path;
    made_.push_back(path);
    return path;
  }
#endif

  uint16_t addName(const std::string& text) {
    Command c;
    return driver->addName(c, transportName(text));
  }
  uint16_t deleteName(const std::string& text) {
    Command c;
    return driver->deleteName(c, transportName(text));
  }
  // A session on an added name: a listen (with stype) on a thread, a call here.
  Pair openOn(const std::string& text, uint16_t stype = 0, GciName* listenName = nullptr) {
    Pair pair;
    pair.name = transportName(text);
    // The listen gets its own copy of the name block because it may write into it: with stype 1
    // the partner's identity comes back there. pair.name stays intact for the call below. A test
    // that wants the answer passes listenName.
    GciName own = pair.name;
    GciName* used = listenName != nullptr ? listenName : &own;
    *used = pair.name;
    Command listenCommand;
    // The listen blocks until a caller arrives, so it needs its own thread. It goes through the
    // raw entry because stype must be passed, and it takes the session handle from the command.
    Background listen(*driver, [&] {
      uint16_t status = entryDriver().entries().listen(&listenCommand.transport, stype, used);
      pair.listener = listenCommand.transport.handle;
      return status;
    });
    Command callCommand;
    EXPECT_TRANSPORT_STATUS(0, callWhenListened(callCommand, pair.name, &pair.caller));
    // The join must come before the return: the thread refers to pair, own and listenCommand on
    // this stack, and pair.listener may be read only once the thread has ended.
    EXPECT_TRANSPORT_STATUS(0, listen.join());
    return pair;
  }
  // Restarts the transport, so that initialise reads the environment again.
  std::string restart() {
    driver->stop();
    // An empty string means the start succeeded. A failure gives text such as "initialise: "
    // followed by the status number.
    return driver->start();
  }

  // The cast is unchecked, so it holds only while the fixture's driver really is an EntryDriver.
  EntryDriver& entryDriver() { return static_cast<EntryDriver&>(*driver); }
  std::vector<std::string> made_;
};

// ---- Names -------------------------------------------------------------------------------------

#ifdef _WIN32

TEST_F(Localnet, APipeNameCarriesASessionAndOneHeldElsewhereIsRefused) {
  std::string own = "ln-" + std::to_string(ownPid());
  for (const std::string& name : {own, "@" + own}) {  // "@" names the same pipe
    SCOPED_TRACE(name);
    ASSERT_TRANSPORT_STATUS(0, addName(name));
    Pair pair = openOn(name);
    transfer(pair.caller, pair.listener, transportPattern(5000, 1));
    transfer(pair.listener, pair.caller, transportPattern(64, 2));
    EXPECT_TRANSPORT_STATUS(0, deleteName(name));
    Command call;
    Session none = 0;
    EXPECT_TRANSPORT_STATUS(LOCALNET_REFUSED, driver->call(call, transportName(name), &none));
    // Its sessions hold the pipe until they end: then the name can be added again.
    EXPECT_TRANSPORT_STATUS(LOCALNET_ADDRESS_IN_USE, addName(name));
    // Both ends must hang up before the loop goes on, since the second round adds the same pipe
    // under its "@" spelling and would find the address in use.
    EXPECT_TRANSPORT_STATUS(0, driver->hangup(call, pair.caller));
    EXPECT_TRANSPORT_STATUS(0, driver->hangup(call, pair.listener));
  }
  intptr_t held = rawPipeHold(own + "-held");
  ASSERT_NE(held, 0);
  EXPECT_TRANSPORT_STATUS(LOCALNET_ADDRESS_IN_USE, addName(own + "-held"));
  rawPipeRelease(held);
  EXPECT_TRANSPORT_STATUS(0, addName(own + "-held")) << "free again once the other lets go";
  EXPECT_TRANSPORT_STATUS(0, deleteName(own + "-held"));
}

TEST_F(Localnet, NamesOfNoFormAreRefusedBeforeAnythingIsMade) {
  const char* cases[] = {"@", "/abs/path", "a/b", "back\\slash", "with blank", "bell\a"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRANSPORT_STATUS(LOCALNET_BAD_NAME, addName(text));
    Command c;
    Session none = 0;
    EXPECT_TRANSPORT_STATUS(LOCALNET_BAD_NAME, driver->call(c, transportName(text), &none));
  }
  for (int16_t length : {0, -1, GCI_NAME_MAX + 1}) {
    SCOPED_TRACE(length);
    // The text is valid at full length, so only the length field can be the reason for the
    // refusal.
    GciName name = transportName(std::string(GCI_NAME_MAX, 'n'));
    name.length = length;
    Command c;
    EXPECT_TRANSPORT_STATUS(LOCALNET_BAD_NAME, driver->addName(c, name));
  }
}

TEST_F(Localnet, SocketFilesAndTheirDirectory) {
  GTEST_SKIP() << "named pipes have no files: nothing is left stale and there is no directory to check";
}

#else


TEST_F(Localnet, EachFormOfNameCarriesASessionAndItsFileGoesWithTheName) {
  std::string runtime = directory();
  // No restart follows, so this relies on localnet looking up the directory when a name is used,
  // not just when it is initialised.
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.c_str());
  // Recorded before localnet makes it and ahead of the file inside it, which fits the reverse
  // order of TearDown.
  made_.push_back(runtime + "/vadevev");
  std::string own = "rel-" + std::to_string(ownPid());
  made_.push_back(runtime + "/vadevev/" + own);
  std::string absolute = directory() + "/s";
  made_.push_back(absolute);
  struct Case {
    std::string name, file;  // the socket file it makes (empty: none)
  } cases[] = {{absolute, absolute}, {own, runtime + "/vadevev/" + own}, {"@abs-" + std::to_string(ownPid()), ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRANSPORT_STATUS(0, addName(c.name));
    if (!c.file.empty()) {
      bool socket = false;
      EXPECT_EQ(rawFileMode(c.file, &socket), 0660) << "user and group only";
      EXPECT_TRUE(socket);
    }
    Pair pair = openOn(c.name);
    transfer(pair.caller, pair.listener, transportPattern(5000, 1));
    transfer(pair.listener, pair.caller, transportPattern(64, 2));
    // The name is deleted while its session is still open; the file goes at once and the next call
    // is refused.
    EXPECT_TRANSPORT_STATUS(0, deleteName(c.name));
    if (!c.file.empty()) {
      EXPECT_EQ(rawFileMode(c.file), -1) << "delete name removes the file";
    }
    Command call;
    Session none = 0;
    EXPECT_TRANSPORT_STATUS(LOCALNET_REFUSED, driver->call(call, transportName(c.name), &none));
  }
  // localnet's own directory was made for the relative name, not writable by others.
  EXPECT_EQ(rawFileMode(runtime + "/vadevev") & 0002, 0);
}

TEST_F(Localnet, NamesOfNoFormAreRefusedBeforeAnythingIsMade) {
  const std::string longest(GCI_NAME_MAX, 'n');
  const char* cases[] = {"@", "/", "/tmp/dir/", "a/b", "../up", ".", "..", "with blank", "tab\there", "bell\a"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRANSPORT_STATUS(LOCALNET_BAD_NAME, addName(text));
    Command c;
    Session none = 0;
    EXPECT_TRANSPORT_STATUS(LOCALNET_BAD_NAME, driver->call(c, transportName(text), &none));
  }
  for (int16_t length : {0, -1, GCI_NAME_MAX + 1}) {
    SCOPED_TRACE(length);
    GciName name = transportName(longest);
    name.length = length;
    Command c;
    EXPECT_TRANSPORT_STATUS(LOCALNET_BAD_NAME, driver->addName(c, name));
    EXPECT_TRANSPORT_STATUS(LOCALNET_BAD_NAME, driver->listen(c, name, &c.transport.handle));
  }
  // A relative name whose path would not fit a socket address.
  ScopedEnv xdg("XDG_RUNTIME_DIR", ("/" + std::string(100, 'x')).c_str());
  // The name is only 13 bytes, but the path is 101 for the directory, 9 for "/vadevev/" and 13 for
  // the name: 123 bytes, more than the 108 of a Linux socket address.
  EXPECT_TRANSPORT_STATUS(LOCALNET_BAD_NAME, addName("fits-the-name"));
  // 30 bytes of abstract name are a name.
  EXPECT_TRANSPORT_STATUS(0, addName("@" + std::string(GCI_NAME_MAX - 1, 'a')));
  EXPECT_TRANSPORT_STATUS(0, deleteName("@" + std::string(GCI_NAME_MAX - 1, 'a')));
}

#endif

#ifndef _WIN32
// ---- Socket files ------------------------------------------------------------------------------

TEST_F(Localnet, AStaleSocketFileIsReplacedALiveOneAndOtherFilesAreLeftAlone) {
  std::string dir = directory();
  std::string stale = dir + "/stale", live = dir + "/live", plain = dir + "/plain";
  made_.insert(made_.end(), {stale, live, plain});
  ASSERT_TRUE(rawUnixLeaveStale(stale));
  EXPECT_TRANSPORT_STATUS(0, addName(stale)) << "nobody listens on it: replaced";
  // A session over the name shows that the file now belongs to a live listener, not merely that
  // adding it reported success.
  Pair pair = openOn(stale);
  transfer(pair.caller, pair.listener, "over the replaced file");

  int listener = rawUnixListen(live);
  ASSERT_GE(listener, 0);
  EXPECT_TRANSPORT_STATUS(LOCALNET_ADDRESS_IN_USE, addName(live));
  // This is checked while the raw listener is still open. A probe that connected would have left a
  // caller in its queue, which a real program would have to accept.
  EXPECT_FALSE(rawUnixHasCaller(listener)) << "the live listener was not called to find it alive";
  bool socket = false;
  EXPECT_GE(rawFileMode(live, &socket), 0);
  EXPECT_TRUE(socket) << "its file is still there";
  rawUnixClose(listener);

  FILE* file = std::fopen(plain.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_TRANSPORT_STATUS(LOCALNET_ADDRESS_IN_USE, addName(plain));
  // socket is still true from the live file, so the check below depends on rawFileMode writing
  // false for a plain file.
  EXPECT_GE(rawFileMode(plain, &socket), 0);
  EXPECT_FALSE(socket) << "a file that is not a socket is never removed";
}

TEST_F(Localnet, ASocketDirectoryOthersMayWriteIsRefused) {
  struct Case {
    int mode;
    uint16_t status;
  } cases[] = {{0777, LOCALNET_UNSAFE_DIRECTORY}, {01777, LOCALNET_UNSAFE_DIRECTORY}, {0702, LOCALNET_UNSAFE_DIRECTORY},
               {0770, 0}, {0755, 0}};
  for (const Case& c : cases) {
    // The trace shows the mode in decimal: 0777 appears as 511 and 0702 as 450.
    SCOPED_TRACE(c.mode);
    std::string path = directory(c.mode) + "/s";
    made_.push_back(path);
    EXPECT_TRANSPORT_STATUS(c.status, addName(path));
    if (c.status != 0) {
      EXPECT_EQ(rawFileMode(path), -1) << "nothing made";
    } else {
      EXPECT_TRANSPORT_STATUS(0, deleteName(path));
    }
  }
  EXPECT_TRANSPORT_STATUS(LOCALNET_UNSAFE_DIRECTORY, addName("/tmp/ln-in-tmp")) << "/tmp: anyone writes it";
  // localnet's own directory for relative names is checked the same way.
  std::string runtime = directory();
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.c_str());
  // The directory exists before localnet needs it, so localnet meets one it did not make and has
  // to judge its mode.
  ASSERT_TRUE(rawMakeDirectory(runtime + "/vadevev", 0777));
  made_.push_back(runtime + "/vadevev");
  EXPECT_TRANSPORT_STATUS(LOCALNET_UNSAFE_DIRECTORY, addName("relative"));
}

#endif

// ---- Callers -----------------------------------------------------------------------------------

TEST_F(Localnet, AServerReadsThePartnersIdentity) {
  std::string name = "@id-" + std::to_string(ownPid());
  ASSERT_TRANSPORT_STATUS(0, addName(name));
  // openOn hands this block to the listen, which replaces the name in it with the caller's
  // identity.
  GciName listened{};
  Pair pair = openOn(name, 1, &listened);
  // The string is built from the block's length, so it does not depend on a terminating zero.
  const std::string text(listened.text, static_cast<size_t>(listened.length));
#ifdef _WIN32
  // UID and GID: the last parts of the token's user and primary group.
  EXPECT_EQ(text.substr(text.rfind(':') + 1), std::to_string(ownPid())) << "stype 1: the name block: " << text;
#else
  // The form is uid:gid:pid, for example "1000:1000:4321".
  EXPECT_EQ(text, std::to_string(rawUid()) + ":" + std::to_string(rawGid()) + ":" + std::to_string(ownPid()))
      << "stype 1: the name block";
#endif

  // localnetPeer is not one of the driver's entries, so it is looked up by name in the library and
  // cast to its type. A failed lookup ends the test at the assertion below.
  auto peerEntry = reinterpret_cast<LocalnetPeerEntry>([] {
    char detail[256];
    return plLibraryEntryByName(plLibraryLoad("localnet", detail, sizeof detail), "localnetPeer");
  }());
  ASSERT_NE(peerEntry, nullptr);
  // Identity can be read from either end, and both give this process because it is caller and
  // listener at once.
  for (Session session : {pair.listener, pair.caller}) {
    LocalnetPeer peer{};
    EXPECT_TRANSPORT_STATUS(0, peerEntry(session, &peer));
#ifndef _WIN32
    EXPECT_EQ(peer.uid, rawUid());
    EXPECT_EQ(peer.gid, rawGid());
#endif
    EXPECT_EQ(peer.pid, ownPid());
  }
  LocalnetPeer peer{};
  EXPECT_TRANSPORT_STATUS(LOCALNET_NOT_A_SESSION, peerEntry(0, &peer));
  EXPECT_TRANSPORT_STATUS(LOCALNET_BAD_ARGUMENT, peerEntry(pair.caller, nullptr));
}

TEST_F(Localnet, ACallerOfAnotherUserIsRefusedAndTraced) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine runs every program as one user: there is no caller of another user to make";
#else
  if (!rawIsRoot()) GTEST_SKIP() << "a caller of another user needs a child that can change its user (root)";
  std::string trace = directory() + "/trace";
  made_.push_back(trace);
  ScopedEnv tracing("LOCALNET_TRACE", trace.c_str());
  std::string name = "@other-" + std::to_string(ownPid());
  ASSERT_TRANSPORT_STATUS(0, addName(name));
  Command listenCommand;
  Session listened = 0;
  Background listen(*driver, [&] { return driver->listen(listenCommand, transportName(name), &listened); });
  EXPECT_EQ(rawUnixCallAs(name, 65534, 65534), 0) << "closed without an answer";
  // The same listen must outlast the refused caller, because the admitted call further down is
  // what completes it.
  EXPECT_FALSE(listen.finished()) << "the refused caller is no session: the listen still waits";
  FILE* file = std::fopen(trace.c_str(), "r");
  ASSERT_NE(file, nullptr);
  char line[200] = "";
  EXPECT_NE(std::fgets(line, sizeof line, file), nullptr);
  std::fclose(file);
  EXPECT_NE(std::string(line).find("refused uid 65534 gid 65534 pid "), std::string::npos) << line;
  EXPECT_NE(std::string(line).find(name), std::string::npos) << line;
  // A caller of the same user is the session.
  Command call;
  Session caller = 0;
  EXPECT_TRANSPORT_STATUS(0, driver->call(call, transportName(name), &caller));
  EXPECT_TRANSPORT_STATUS(0, listen.join());
  transfer(caller, listened, "admitted");
#endif
}

TEST_F(Localnet, TheListsOfUsersAndGroupsDecideWhoIsAdmitted) {
#ifdef _WIN32
  // Users, and Everyone, by their SIDs: every token holds Everyone, none is the Users group.
  const std::string other = "S-1-5-32-545", group = "S-1-1-0", listed = "S-1-5-32-545,S-1-1-0";
#else
  // uid + 1 makes a valid list that leaves this user out. The other list puts this user second, so
  // a match on the first entry alone would not pass.
  const std::string other = std::to_string(rawUid() + 1), group = std::to_string(rawGid()),
                    listed = "1," + std::to_string(rawUid());
#endif
  struct Case {
    const char* users;  // null: unset
    const char* groups;
    bool admitted;
  } cases[] = {
      {other.c_str(), nullptr, false},  // set, without this user
      {nullptr, group.c_str(), true},   // this process's group
#ifdef _WIN32
      {nullptr, listed.c_str(), true},  // one of the groups listed
#else
      {listed.c_str(), nullptr, true},  // one of the users listed
#endif
      {"", nullptr, false},             // set and empty: nobody
  };
  for (const Case& c : cases) {
    // These copies turn null into an empty string for the trace. The ScopedEnv lines test the
    // original pointers again, so unset and empty stay different settings.
    std::string users = c.users != nullptr ? c.users : "", groups = c.groups != nullptr ? c.groups : "";
    SCOPED_TRACE("users " + users + ", groups " + groups);
    ScopedEnv u("LOCALNET_ALLOW_USERS", c.users != nullptr ? users.c_str() : nullptr);
    ScopedEnv g("LOCALNET_ALLOW_GROUPS", c.groups != nullptr ? groups.c_str() : nullptr);
    // The lists are read at initialise, so each case needs a restart after its variables are set
    // and before its name is added.
    ASSERT_EQ(restart(), "");
    std::string name = "@lists-" + std::to_string(ownPid());
    ASSERT_TRANSPORT_STATUS(0, addName(name));
    Command listenCommand;
    Session listened = 0;
    Background listen(*driver, [&] { return driver->listen(listenCommand, transportName(name), &listened); });
    Command call;
    Session caller = 0;
    // The connect succeeds even for a caller who is not admitted, as the listener judges it only
    // afterwards. The refusal shows at the caller's first receive, as GCI_SESSION_GONE_B.
    EXPECT_TRANSPORT_STATUS(0, callWhenListened(call, transportName(name), &caller)) << "the connect is taken";
    if (c.admitted) {
      EXPECT_TRANSPORT_STATUS(0, listen.join());
      transfer(caller, listened, "admitted");
    } else {
      std::string got;
      EXPECT_TRANSPORT_STATUS(GCI_SESSION_GONE_B, receive(caller, &got)) << "closed by the listener";
      // A refused caller does not complete the listen, so it must be cancelled or the join would
      // wait forever.
      EXPECT_TRANSPORT_STATUS(0, driver->cancel(listenCommand, 5000));
      EXPECT_TRANSPORT_STATUS(LOCALNET_CANCELLED, listen.join());
    }
    EXPECT_TRANSPORT_STATUS(0, deleteName(name));
  }
  ScopedEnv unknown("LOCALNET_ALLOW_USERS", "no-such-user-of-localnet");
  // An unknown user name makes initialise fail; it is not skipped as an entry that matches nobody.
  EXPECT_EQ(restart(), "initialise: " + std::to_string(LOCALNET_BAD_SETTING));
  // The variable is cleared by hand because unknown restores it only at the end of the test, and
  // the restart below must succeed before then.
  plSetEnv("LOCALNET_ALLOW_USERS", nullptr);
  EXPECT_EQ(restart(), "");
}

// ---- Cancel ------------------------------------------------------------------------------------

TEST_F(Localnet, ACancelWakesASendWaitingForRoom) {
  ASSERT_TRANSPORT_STATUS(0, addName("@send-" + std::to_string(ownPid())));
  Pair pair = openOn("@send-" + std::to_string(ownPid()));
  // Nobody receives: the system's buffers fill and a send waits.
  const std::string big = transportPattern(65535, 7);
  Command sendCommand;
  Background sending(*driver, [&]() -> uint16_t {
    // 200 sends of 65535 bytes are about 13 MB, meant to exceed what the system buffers. If all of
    // it fitted, the thread would return 0 and the final check would fail.
    for (int i = 0; i < 200; ++i) {
      uint16_t status = driver->send(sendCommand, pair.caller, big.data(), static_cast<uint16_t>(big.size()));
      if (status != 0) return status;
      // One command serves all the sends, so its progress is set back to zero before the next one.
      sendCommand.transport.progress = 0;
    }
    return 0;
  });
  // The pause gives the thread time to fill the buffers, so that the cancel finds a send that is
  // waiting.
  plSleep(100);
  EXPECT_TRANSPORT_STATUS(0, driver->cancel(sendCommand, 5000));
  EXPECT_TRANSPORT_STATUS(LOCALNET_CANCELLED, sending.join());
}

}  // namespace
