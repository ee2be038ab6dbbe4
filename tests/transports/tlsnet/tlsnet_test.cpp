// SPDX-License-Identifier: MIT
// What tlsnet shows beyond the entry-level conformance cases: verification and each refusal's
// status, mutual certificates and the caller's name, the settings and the key file's check, the
// trace, a stalled or cancelled handshake, and talking to the openssl command's own client and
// server. The certificates are the test CA's (tlsnet_profile.h); the settings are read at each
// initialise, so every case sets them before it starts the transport.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tlsnet_profile.h"

namespace {

class Tlsnet : public TransportTest {
 protected:
  Tlsnet() : TransportTest(kTlsnetProfile) {}
  void SetUp() override {
    if (tlsnetCertDir().empty()) GTEST_SKIP() << "no openssl command and shell here to make the test CA (Wine)";
    tlsnetUseTestSettings();
  }
  // Starts the transport with the settings in place.
  void start() { TransportTest::SetUp(); }
  void TearDown() override {
    if (watchdog) TransportTest::TearDown();
    tlsnetUseTestSettings();
  }
  // A call to a fresh added name with a listen waiting on it: the two statuses.
  void callAndListen(uint16_t* callStatus, uint16_t* listenStatus) {
    std::string text;
    GciName name = addFreshName(&text);
    Command listenCommand, callCommand;
    Session listened = 0, called = 0;
    Background listen(*driver, [&] { return driver->listen(listenCommand, name, &listened); });
    *callStatus = callWhenListened(callCommand, name, &called);
    *listenStatus = listen.join();
  }
  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(Tlsnet, AVerifiedSessionCarriesMessagesBothWaysAndTracesItsTls) {
  std::string trace = tlsnetCert("trace.txt");
  std::remove(trace.c_str());
  plSetEnv("TLSNET_TRACE", trace.c_str());
  start();
  Pair pair = open();
  const std::string secret = "PAYLOAD-NEVER-TRACED-4711";
  transfer(pair.caller, pair.listener, secret);
  transfer(pair.listener, pair.caller, secret);
  std::string text = readAll(trace);
  EXPECT_NE(text.find("TLSv1.3"), std::string::npos) << text;
  EXPECT_NE(text.find("CN=tlsnet-test-server"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // Nothing of the key file: its base64 lines.
  std::istringstream key(readAll(tlsnetCert("server.key")));
  for (std::string line; std::getline(key, line);)
    if (line.find("-----") == std::string::npos && line.size() > 8) {
      EXPECT_EQ(text.find(line), std::string::npos);
    }
}

TEST_F(Tlsnet, EachRefusalHasItsStatusAndNeverBecomesASession) {
  struct Case {
    const char* what;
    const char* certificate;  // the listener's (and caller's)
    uint16_t caller, listener;
  } cases[] = {
      {"a listener of another CA", "stranger", TLSNET_UNTRUSTED, TLSNET_UNTRUSTED},
      {"a certificate for another host", "wronghost", TLSNET_NAME_MISMATCH, TLSNET_HANDSHAKE_FAILED},
      {"an expired certificate", "expired", TLSNET_EXPIRED, TLSNET_HANDSHAKE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tlsnetUseTestSettings(false, c.certificate);
    start();
    uint16_t called = 0, listened = 0;
    callAndListen(&called, &listened);
    EXPECT_TRANSPORT_STATUS(c.caller, called);
    // The listener learns of the refusal from the caller's alert.
    EXPECT_NE(listened, 0);
    TransportTest::TearDown();
    watchdog.reset();
  }
}

TEST_F(Tlsnet, MutualCertificatesNameTheCallerAndRefuseOneWithout) {
  plSetEnv("TLSNET_CERTIFICATE", tlsnetCert("peer.pem").c_str());
  plSetEnv("TLSNET_KEY", tlsnetCert("peer.key").c_str());
  plSetEnv("TLSNET_REQUIRE_CLIENT_CERTIFICATE", "1");
  start();
  std::string text;
  GciName name = addFreshName(&text);
  const TransportEntries& entries = static_cast<EntryDriver&>(*driver).entries();
  Command listenCommand, callCommand;
  GciName listenName = name;
  Background listen(*driver, [&] { return entries.listen(&listenCommand.transport, TLSNET_STYPE_PEER_NAME, &listenName); });
  Session called = 0;
  ASSERT_TRANSPORT_STATUS(0, callWhenListened(callCommand, name, &called));
  ASSERT_TRANSPORT_STATUS(0, listen.join());
  EXPECT_EQ(std::string(listenName.text, static_cast<size_t>(listenName.length)), "tlsnet-test-peer");
  transfer(called, listenCommand.transport.handle, "who called");

  // openssl's client without a certificate: refused.
  std::string port = text.substr(text.find(':') + 1);
  Command refused;
  Session none = 0;
  Background second(*driver, [&] { return driver->listen(refused, name, &none); });
  std::string command = "printf '' | openssl s_client -connect 127.0.0.1:" + port + " -CAfile '" + tlsnetCert("ca.pem") +
                        "' -quiet >/dev/null 2>&1";
  (void)std::system(command.c_str());
  EXPECT_TRANSPORT_STATUS(TLSNET_NO_CLIENT_CERT, second.join());
}

TEST_F(Tlsnet, APartnerThatDoesNotSpeakTlsOrStallsIsDropped) {
  plSetEnv("TLSNET_HANDSHAKE_TIMEOUT", "300");
  start();
  std::string text;
  GciName name = addFreshName(&text);
  uint16_t port = static_cast<uint16_t>(std::stoi(text.substr(text.find(':') + 1)));
  struct Case {
    const char* what;
    std::string bytes;  // sent by the partner instead of a ClientHello; empty: nothing
    uint16_t listener;
  } cases[] = {
      {"a tcpnet partner's frame", std::string("\0\0\0\5hello", 9), TLSNET_PLAINTEXT_PEER},
      {"garbage in a handshake record", std::string("\x16\x03\x01\x00\x04junk", 9), TLSNET_HANDSHAKE_FAILED},
      {"a partner that says nothing", "", TLSNET_HANDSHAKE_TIMED_OUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer;
    ASSERT_TRUE(peer.connect(port, 2000));
    if (!c.bytes.empty()) {
      ASSERT_TRUE(peer.sendAll(c.bytes.data(), c.bytes.size()));
    }
    Command listenCommand;
    Session session = 0;
    EXPECT_TRANSPORT_STATUS(c.listener, driver->listen(listenCommand, name, &session));
  }
  // The listener keeps serving: a good caller after them.
  Command listenCommand, callCommand;
  Session listened = 0, called = 0;
  Background listen(*driver, [&] { return driver->listen(listenCommand, name, &listened); });
  EXPECT_TRANSPORT_STATUS(0, callWhenListened(callCommand, name, &called));
  EXPECT_TRANSPORT_STATUS(0, listen.join());

  // A caller meets a plain listener that answers in the clear, and one that never answers.
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "plain answer" : "silent listener");
    RawPeer plain;
    uint16_t plainPort = plain.listen(0, 4);
    Command call;
    Session s = 0;
    std::thread partner([&] {
      RawPeer accepted = plain.accept(3000);
      if (answers) accepted.sendAll("\0\0\0\5hello", 9);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    EXPECT_TRANSPORT_STATUS(answers ? TLSNET_PLAINTEXT_PEER : TLSNET_HANDSHAKE_TIMED_OUT,
                            driver->call(call, transportName("127.0.0.1:" + std::to_string(plainPort)), &s));
    partner.join();
  }
}

TEST_F(Tlsnet, ACancelReachesAListenInItsHandshake) {
  start();
  std::string text;
  GciName name = addFreshName(&text);
  RawPeer peer;
  ASSERT_TRUE(peer.connect(static_cast<uint16_t>(std::stoi(text.substr(text.find(':') + 1))), 2000));
  Command listenCommand;
  Session session = 0;
  Background listen(*driver, [&] { return driver->listen(listenCommand, name, &session); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // accepted, in the handshake
  EXPECT_TRANSPORT_STATUS(0, driver->cancel(listenCommand, 2000));
  EXPECT_TRANSPORT_STATUS(TLSNET_CANCELLED, listen.join(3000));
}

TEST_F(Tlsnet, SettingsThatCannotBeUsedAreRefusedWithTheirStatus) {
  std::string exposed = tlsnetCert("exposed.key");
  std::string link = tlsnetCert("linked.key");
  std::string make = "cp '" + tlsnetCert("server.key") + "' '" + exposed + "' && chmod 644 '" + exposed + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // A link that another user owns (only root can make one here).
  bool haveLink = std::system(("ln -sf '" + tlsnetCert("server.key") + "' '" + link + "' && chown -h nobody '" + link +
                               "' 2>/dev/null").c_str()) == 0;
  struct Case {
    const char* what;
    const char* variable;
    std::string value;
    uint16_t status;
  } cases[] = {
      {"a key readable by others", "TLSNET_KEY", exposed, TLSNET_KEY_EXPOSED},
      {"a key behind another user's link", "TLSNET_KEY", link, TLSNET_KEY_EXPOSED},
      {"a certificate file that is not there", "TLSNET_CERTIFICATE", tlsnetCert("missing.pem"), TLSNET_SETTINGS_UNREADABLE},
      {"a key of another certificate", "TLSNET_KEY", tlsnetCert("client.key"), TLSNET_SETTINGS_UNREADABLE},
      {"a version tlsnet does not take", "TLSNET_MINIMUM_VERSION", "1.0", TLSNET_SETTINGS_UNREADABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.value == link && !haveLink) continue;
    tlsnetUseTestSettings();
    plSetEnv(c.variable, c.value.c_str());
    start();
    Command add;
    EXPECT_TRANSPORT_STATUS(c.status, driver->addName(add, transportName(profile().freshName(0))));
    Command call;
    Session s = 0;
    EXPECT_TRANSPORT_STATUS(c.status, driver->call(call, transportName("127.0.0.1:1"), &s));
    TransportTest::TearDown();
    watchdog.reset();
  }
}

// openssl's own server and client, with tlsnet's framing written by hand.
TEST_F(Tlsnet, TalksToTheOpensslCommandsServerAndClient) {
  start();
  std::string hello = tlsnetCert("hello.bin");
  std::ofstream(hello, std::ios::binary) << std::string("\0\0\0\5hello", 9);
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    RawPeer::startup();
    uint16_t port = RawPeer::freePort();
    std::string out = tlsnetCert("s_server.out");
    // It sends what its input holds and prints what it receives; its input stays open until it
    // ends with the session (the group of its own then ends the input's sleep too).
    std::string command = "setsid -w sh -c \"(cat '" + hello + "'; exec sleep 20) | { timeout 20 openssl s_server -accept 127.0.0.1:" +
                          std::to_string(port) + " -cert '" + tlsnetCert("server.pem") + "' -key '" +
                          tlsnetCert("server.key") + "' " + version + " -quiet -naccept 1 > '" + out +
                          "' 2>/dev/null; kill 0; }\"";
    std::thread server([&] { (void)std::system(command.c_str()); });
    Command call;
    Session s = 0;
    uint16_t status = TLSNET_REFUSED;
    for (int i = 0; i < 50 && status == TLSNET_REFUSED; ++i) {
      status = driver->call(call, transportName("127.0.0.1:" + std::to_string(port)), &s);
      if (status == TLSNET_REFUSED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRANSPORT_STATUS(0, status);
    std::string got;
    EXPECT_TRANSPORT_STATUS(0, receive(s, &got));
    EXPECT_EQ(got, "hello");
    EXPECT_TRANSPORT_STATUS(0, send(s, "world"));
    Command hang;
    driver->hangup(hang, s);
    server.join();
    EXPECT_EQ(readAll(out), std::string("\0\0\0\5world", 9));
  }
  std::string text;
  GciName name = addFreshName(&text);
  std::string out = tlsnetCert("s_client.out");
  // It sends its input and stays until the listener ends the session.
  std::string command = "timeout 20 openssl s_client -connect 127.0.0.1:" + text.substr(text.find(':') + 1) +
                        " -CAfile '" + tlsnetCert("ca.pem") + "' -verify_return_error -quiet -ign_eof < '" + hello +
                        "' > '" + out + "' 2>/dev/null";
  std::thread client([&] { (void)std::system(command.c_str()); });
  Command listen;
  Session s = 0;
  EXPECT_TRANSPORT_STATUS(0, driver->listen(listen, name, &s));
  std::string got;
  EXPECT_TRANSPORT_STATUS(0, receive(s, &got));
  EXPECT_EQ(got, "hello");
  EXPECT_TRANSPORT_STATUS(0, send(s, "world"));
  Command hang;
  driver->hangup(hang, s);
  client.join();
  EXPECT_EQ(readAll(out), std::string("\0\0\0\5world", 9));
}

TEST_F(Tlsnet, AHundredMutualSessionsAtOnce) {
  plSetEnv("TLSNET_CERTIFICATE", tlsnetCert("peer.pem").c_str());
  plSetEnv("TLSNET_KEY", tlsnetCert("peer.key").c_str());
  plSetEnv("TLSNET_REQUIRE_CLIENT_CERTIFICATE", "1");
  start();
  std::string text;
  GciName name = addFreshName(&text);
  constexpr int kSessions = 100;
  std::vector<std::unique_ptr<Background>> listens, calls;
  std::vector<Command> listenCommands(kSessions), callCommands(kSessions);
  std::vector<Session> listened(kSessions), called(kSessions);
  for (int i = 0; i < kSessions; ++i)
    listens.push_back(std::make_unique<Background>(*driver, [&, i] {
      if (uint16_t status = driver->listen(listenCommands[i], name, &listened[i])) return status;
      std::string got;
      if (uint16_t status = receive(listened[i], &got)) return status;
      return send(listened[i], got);
    }));
  for (int i = 0; i < kSessions; ++i)
    calls.push_back(std::make_unique<Background>(*driver, [&, i]() -> uint16_t {
      if (uint16_t status = callWhenListened(callCommands[i], name, &called[i])) return status;
      std::string message = transportPattern(100, static_cast<uint32_t>(i)), got;
      if (uint16_t status = send(called[i], message)) return status;
      if (uint16_t status = receive(called[i], &got)) return status;
      return got == message ? 0 : 1;
    }));
  for (auto& call : calls) EXPECT_TRANSPORT_STATUS(0, call->join(30000));
  for (auto& listen : listens) EXPECT_TRANSPORT_STATUS(0, listen->join(30000));
}

// dvrcheck reports the settings of a section: a line for each problem, none for good ones.
TEST_F(Tlsnet, DvrcheckReportsEachProblemOfTheSettings) {
  std::string ini = tlsnetCert("DVR.INI"), out = tlsnetCert("dvrcheck.out");
  std::string exposed = tlsnetCert("exposed2.key");
  ASSERT_EQ(std::system(("cp '" + tlsnetCert("server.key") + "' '" + exposed + "' && chmod 644 '" + exposed + "'").c_str()), 0);
  auto run = [&](const std::string& section) {
    std::ofstream(ini, std::ios::binary) << "[CHECK.DLL]\r\nCOMDLL=tlsnet\r\n[TLSNET]\r\n" << section;
    std::string command = "cd '" + tlsnetCertDir() + "' && env -u TLSNET_CERTIFICATE -u TLSNET_KEY -u TLSNET_TRUST '" +
                          VADEVEV_BINARY_DIR "/bin/dvrcheck' --file '" + ini + "' CHECK > '" + out + "' 2>&1";
    (void)std::system(command.c_str());
    return readAll(out);
  };
  std::string good = run("CERTIFICATE=" + tlsnetCert("server.pem") + "\r\nKEY=" + tlsnetCert("server.key") +
                         "\r\nTRUST=" + tlsnetCert("ca.pem") + "\r\n");
  EXPECT_NE(good.find("tlsnet settings: 0 problems"), std::string::npos) << good;
  EXPECT_NE(good.find("key: matches the certificate"), std::string::npos) << good;
  std::string bad = run("CERTIFICATE=" + tlsnetCert("expired.pem") + "\r\nKEY=" + exposed + "\r\nTRUST=" +
                        tlsnetCert("other-ca.pem") + "\r\nMINIMUM_VERSION=1.1\r\n");
  for (const char* expected : {"has expired", "can be read by other users", "does not verify", "MINIMUM_VERSION=1.1"})
    EXPECT_NE(bad.find(expected), std::string::npos) << expected << "\n" << bad;
  std::string mismatched = run("CERTIFICATE=" + tlsnetCert("server.pem") + "\r\nKEY=" + tlsnetCert("client.key") + "\r\n");
  EXPECT_NE(mismatched.find("does not match"), std::string::npos) << mismatched;
}

// The caller against the host's own listeners (host_peer.py): in the Windows build Schannel under
// Wine meets OpenSSL (TLS 1.2 there), natively OpenSSL meets OpenSSL. The trust anchors are the
// host CA's; the caller shows no certificate.
class TlsnetCaller : public TransportTest {
 protected:
  TlsnetCaller() : TransportTest(kTlsnetProfile) {}
  void SetUp() override {
    const char* dir = std::getenv("TLSNET_TEST_PEER");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "no host listeners (run through ctest: host_peer.py)";
    dir_ = dir;
    std::ifstream ports(dir_ + "/ports");
    for (std::string line; std::getline(ports, line);) {
      size_t equals = line.find('=');
      if (equals != std::string::npos) ports_.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    plSetEnv("TLSNET_INI", "");
    plSetEnv("TLSNET_TRUST", (dir_ + "/ca.pem").c_str());
    plSetEnv("TLSNET_CERTIFICATE", nullptr);
    plSetEnv("TLSNET_KEY", nullptr);
    plSetEnv("TLSNET_TRACE", (dir_ + "/trace-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())).c_str());
    TransportTest::SetUp();
  }
  void TearDown() override {
    if (watchdog) TransportTest::TearDown();
    plSetEnv("TLSNET_TRACE", nullptr);
    tlsnetUseTestSettings();
  }
  std::string port(const std::string& kind) const {
    for (const auto& [k, p] : ports_)
      if (k == kind) return p;
    return "1";
  }
  std::string dir_;
  std::vector<std::pair<std::string, std::string>> ports_;
};

TEST_F(TlsnetCaller, VerifiesTheHostsListenersAndTalksToTheGoodOne) {
  ASSERT_FALSE(ports_.empty()) << "no ports in " << dir_;
  Command call;
  Session s = 0;
  ASSERT_TRANSPORT_STATUS(0, driver->call(call, transportName("127.0.0.1:" + port("good")), &s));
  for (size_t size : {0, 1, 100, 16000, 16500, 65535}) {
    std::string message = transportPattern(size, 7), got;
    ASSERT_TRANSPORT_STATUS(0, send(s, message));
    ASSERT_TRANSPORT_STATUS(0, receive(s, &got));
    EXPECT_TRUE(got == message) << size;
  }
  Command hang;
  driver->hangup(hang, s);
  // localhost is in the certificate too, as a DNS name.
  ASSERT_TRANSPORT_STATUS(0, driver->call(call, transportName("localhost:" + port("good")), &s));
  driver->hangup(hang, s);
  struct Case {
    const char* kind;
    uint16_t status;
  } cases[] = {{"stranger", TLSNET_UNTRUSTED},
               {"wronghost", TLSNET_NAME_MISMATCH},
               {"expired", TLSNET_EXPIRED},
               {"plain", TLSNET_PLAINTEXT_PEER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_TRANSPORT_STATUS(c.status, driver->call(call, transportName("127.0.0.1:" + port(c.kind)), &s));
  }
}

// A listener that requires a caller certificate: taken with the client's, refused without.
TEST_F(TlsnetCaller, ShowsItsCertificateToAListenerThatRequiresOne) {
  ASSERT_FALSE(ports_.empty()) << "no ports in " << dir_;
  GciName mutual = transportName("127.0.0.1:" + port("mutual"));
  // Without: the handshake fails (TLS 1.2), or with TLS 1.3 the session ends at its first receive.
  Command call, hang;
  Session s = 0;
  uint16_t status = driver->call(call, mutual, &s);
  if (status == 0) {
    std::string got;
    (void)send(s, "refused?");  // may meet the refusal already
    EXPECT_NE(receive(s, &got), 0);
    driver->hangup(hang, s);
  }
  TransportTest::TearDown();
  watchdog.reset();
  // The Windows caller takes its certificate and key as one PKCS#12 file.
  bool windows = plPathSeparator() == '\\';
  plSetEnv("TLSNET_CERTIFICATE", (dir_ + (windows ? "/client.p12" : "/client.pem")).c_str());
  plSetEnv("TLSNET_KEY", windows ? nullptr : (dir_ + "/client.key").c_str());
  TransportTest::SetUp();
  // Wine's system TLS now and then fails to sign with the caller's key on a loaded machine
  // ("Public key signing has failed"), and then again on every call with the same credentials:
  // there the transport is loaded afresh, which imports the key again, twice at most.
  uint16_t called = driver->call(call, mutual, &s);
  for (int again = 0; windows && called == TLSNET_HANDSHAKE_FAILED && again < 2; ++again) {
    TransportTest::TearDown();
    watchdog.reset();
    plSleep(200);
    TransportTest::SetUp();
    called = driver->call(call, mutual, &s);
  }
  ASSERT_TRANSPORT_STATUS(0, called);
  std::string got;
  ASSERT_TRANSPORT_STATUS(0, send(s, "who am I"));
  ASSERT_TRANSPORT_STATUS(0, receive(s, &got));
  EXPECT_EQ(got, "who am I");
  driver->hangup(hang, s);
}

// Where the system's TLS cannot listen (Windows), add name and listen say so with their own status.
TEST_F(TlsnetCaller, ListensOnlyWhereTheSystemCan) {
  Command add;
  GciName name = transportName(profile().freshName(0));
  uint16_t added = driver->addName(add, name);
  if (plPathSeparator() == '\\') {
    EXPECT_TRANSPORT_STATUS(TLSNET_NO_LISTENER, added);
    Command listen;
    Session s = 0;
    EXPECT_TRANSPORT_STATUS(TLSNET_NO_LISTENER, driver->listen(listen, name, &s));
  } else {
    // No certificate in these settings: a listener cannot be made.
    EXPECT_TRANSPORT_STATUS(TLSNET_SETTINGS_UNREADABLE, added);
  }
}

}  // namespace
