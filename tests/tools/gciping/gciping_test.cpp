// SPDX-License-Identifier: MIT
// gciping run as a program: its table and JSON over each transport, two processes over TCP, an
// echo server that serves every caller at once beside silent and slow partners, the failures it
// reports with their texts, and a silent partner that ends the caller in time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "rawpeer.h"
#include "support/child.h"

namespace {

#ifdef GCIPING_HAS_TCPNET
constexpr bool kHaveTcpnet = true;
#else
constexpr bool kHaveTcpnet = false;
#endif

struct ToolRun {
  int exitStatus;
  std::string output;
};

std::string withoutCarriageReturns(const std::string& text) {
  std::string clean;
  for (char c : text)
    if (c != '\r') clean += c;
  return clean;
}

ToolRun gciping(std::vector<std::string> arguments, const std::string& outputPath = testTempPath("gciping.out")) {
  arguments.insert(arguments.begin(), GCIPING_PATH);
  int status = testRunProgram(arguments, outputPath.c_str(), 90000);
  return {status, withoutCarriageReturns(testReadFile(outputPath))};
}

std::vector<std::string> transports() {
  std::vector<std::string> names = {"loopnet"};
  if (kHaveTcpnet) names.push_back("tcpnet");
  return names;
}

// A loopback port for this test program, below the system's range of ephemeral ports (an outgoing
// connection of another program may hold one of those); separate runs of the suite (native and
// Windows at once) start from different ones, and each attempt takes the next.
std::string loopbackAddress(int offset) {
  return "127.0.0.1:" + std::to_string(20000 + (static_cast<int>(plProcessId() % 4000) * 3 + offset) % 12000);
}

// The numbers after each occurrence of "key": in a JSON text.
std::vector<double> jsonNumbers(const std::string& json, const std::string& key) {
  std::vector<double> numbers;
  std::string pattern = "\"" + key + "\": ";
  for (size_t at = json.find(pattern); at != std::string::npos; at = json.find(pattern, at + 1))
    numbers.push_back(std::stod(json.substr(at + pattern.size())));
  return numbers;
}

void expectOrderedLatencies(const std::string& json) {
  std::vector<double> p50 = jsonNumbers(json, "p50Us"), p99 = jsonNumbers(json, "p99Us"), max = jsonNumbers(json, "maxUs");
  ASSERT_EQ(p50.size(), p99.size());
  ASSERT_EQ(p50.size(), max.size());
  for (size_t i = 0; i < p50.size(); ++i) {
    EXPECT_GT(p50[i], 0.0);
    EXPECT_LE(p50[i], p99[i]);
    EXPECT_LE(p99[i], max[i]);
  }
}

TEST(Gciping, PrintsARowPerSizeAndModeOverEachTransport) {
  for (const std::string& transport : transports()) {
    SCOPED_TRACE(transport);
    ToolRun run = gciping({"--transport", transport, "--count", "20"});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    std::istringstream lines(run.output);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("gciping: " + std::string(transport == "tcpnet" ? "TCPNET 127.0.0.1:" : "LOOPNET GCIPING"), 0), 0u)
        << line;
    EXPECT_NE(line.find(", 20 round trips per size and mode"), std::string::npos) << line;
    std::vector<std::string> rows;
    while (std::getline(lines, line)) rows.push_back(line);
    ASSERT_EQ(rows.size(), 9u) << run.output;  // the column heads, six rows, the legend, the first answer
    EXPECT_EQ(rows[8].rfind("first answer after ", 0), 0u) << rows[8];
    const char* labels[] = {"64 B  sync", "64 B  nowait", "4 KiB  sync", "4 KiB  nowait", "30,000 B  sync",
                            "30,000 B  nowait"};
    for (int i = 0; i < 6; ++i) {
      const std::string& row = rows[i + 1];
      size_t at = row.find(labels[i]);
      ASSERT_NE(at, std::string::npos) << row;
      unsigned roundTrips = 0;
      double p50 = 0, p99 = 0, max = 0, messages = 0, megabytes = 0;
      ASSERT_EQ(std::sscanf(row.c_str() + at + std::string(labels[i]).size(), "%u %lf %lf %lf %lf %lf", &roundTrips,
                            &p50, &p99, &max, &messages, &megabytes),
                6)
          << row;
      EXPECT_EQ(roundTrips, 20u) << row;
      EXPECT_TRUE(p50 > 0 && p50 <= p99 && p99 <= max) << row;
      EXPECT_GT(messages, 0) << row;
    }
  }
}

// The smallest and the largest message, in JSON.
TEST(Gciping, JsonHoldsEachRunForTheGivenSize) {
  for (const std::string& transport : transports()) {
    for (const char* size : {"0", "65535"}) {
      SCOPED_TRACE(transport + " " + size);
      ToolRun run = gciping({"--transport", transport, "--count", "25", "--size", size, "--json"});
      ASSERT_EQ(run.exitStatus, 0) << run.output;
      EXPECT_EQ(run.output.rfind("{\"transport\": \"" + std::string(transport == "tcpnet" ? "TCPNET" : "LOOPNET"), 0), 0u)
          << run.output;
      EXPECT_EQ(jsonNumbers(run.output, "size"), (std::vector<double>{std::stod(size), std::stod(size)}));
      EXPECT_EQ(jsonNumbers(run.output, "roundTrips"), (std::vector<double>{25, 25}));
      EXPECT_NE(run.output.find("\"mode\": \"sync\""), std::string::npos);
      EXPECT_NE(run.output.find("\"mode\": \"nowait\""), std::string::npos);
      expectOrderedLatencies(run.output);
    }
  }
}

// Starts an echo server in a thread of its own on a free loopback port; start() waits until it
// listens, and tries another port when the server ended at once (its port in use: the failure
// text goes to standard error, which is not kept). host "[::1]" listens on IPv6.
class EchoServer {
 public:
  explicit EchoServer(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}
  ~EchoServer() {
    if (thread_.joinable()) thread_.join();
  }
  bool start(int offset, const std::string& host = "127.0.0.1") {
    for (int attempt = 0; attempt < 20; ++attempt) {
      address_ = loopbackAddress(offset + attempt * 7);
      address_ = host + address_.substr(address_.find(':'));
      std::vector<std::string> arguments = {"--listen", address_};
      arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
      std::remove(output_.c_str());  // no text of an earlier run is taken for this one's
      done_ = false;
      thread_ = std::thread([this, arguments] {
        run_ = gciping(arguments, output_);
        done_ = true;
      });
      for (int i = 0; i < 2000; ++i) {  // at most 20 seconds
        bool ended = done_;
        if (testReadFile(output_).find("gciping: echoing on") != std::string::npos) return true;
        if (ended) break;
        plSleep(10);
      }
      thread_.join();
      if (!done_) return false;  // it ran on without listening
    }
    return false;
  }
  const std::string& address() const { return address_; }
  uint16_t port() const { return static_cast<uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1))); }
  ToolRun finish() {
    thread_.join();
    return run_;
  }

 private:
  std::vector<std::string> arguments_;
  std::string output_ = testTempPath("server.out");
  std::string address_;
  std::atomic<bool> done_{false};
  ToolRun run_{-1, ""};
  std::thread thread_;
};

TEST(Gciping, CallerAndEchoServerInTwoProcesses) {
  if (!kHaveTcpnet) GTEST_SKIP() << "tcpnet is not built in this tree";
  EchoServer server({"--sessions", "1"});
  ASSERT_TRUE(server.start(0));
  ToolRun caller = gciping({"--call", server.address(), "--count", "10", "--size", "100", "--json"});
  ToolRun served = server.finish();
  EXPECT_EQ(caller.exitStatus, 0) << caller.output;
  EXPECT_EQ(jsonNumbers(caller.output, "roundTrips"), (std::vector<double>{10, 10}));
  std::vector<double> first = jsonNumbers(caller.output, "firstAnswerMs");
  ASSERT_EQ(first.size(), 1u) << caller.output;
  EXPECT_GT(first[0], 0.0);
  EXPECT_EQ(served.exitStatus, 0) << served.output;
  // Both modes, each with its eight warm-up round trips.
  EXPECT_NE(served.output.find("gciping: session 1 ended after 36 messages\n"), std::string::npos) << served.output;
}

TEST(Gciping, SilentPartnerEndsTheCallerAfterItsTimeout) {
  if (!kHaveTcpnet) GTEST_SKIP() << "tcpnet is not built in this tree";
  EchoServer server({"--sessions", "1", "--delay", "2500"});
  ASSERT_TRUE(server.start(1));
  ToolRun caller = gciping({"--call", server.address(), "--count", "5", "--size", "10", "--timeout", "500", "--json"});
  EXPECT_EQ(caller.exitStatus, 1) << caller.output;
  EXPECT_NE(caller.output.find("no answer within 0.5 s; cancelled"), std::string::npos) << caller.output;
  EXPECT_NE(caller.output.find("\"timedOut\": true"), std::string::npos) << caller.output;
  EXPECT_NE(server.finish().exitStatus, -1);  // it ended by itself once the caller left
}

// The echo server's partners by hand, in tcpnet's framing: a 4-byte length, then the body.
std::string framed(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

bool takesEcho(RawPeer& peer, const std::string& body, uint32_t timeoutMs) {
  unsigned char head[4];
  if (!peer.receiveAll(head, 4, timeoutMs)) return false;
  uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  std::string in(n, '\0');
  return n == body.size() && (n == 0 || peer.receiveAll(&in[0], n, timeoutMs)) && in == body;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A silent partner and one that sends a message a byte at a time hold their own sessions only,
// until the idle time-out hangs up on them; fifty callers beside them are answered at once, and a
// caller is served while another runs on.
TEST(Gciping, EchoServerServesEveryCallerAtOnce) {
  if (!kHaveTcpnet) GTEST_SKIP() << "tcpnet is not built in this tree";
  ASSERT_TRUE(RawPeer::startup());
  constexpr int kCallers = 50;
  constexpr uint32_t kIdleMs = 2000;
  // The silent and the slow partner, the fifty, the long runner and one gciping caller.
  EchoServer server({"--sessions", std::to_string(kCallers + 4), "--idle-timeout", std::to_string(kIdleMs)});
  ASSERT_TRUE(server.start(3));
  RawPeer silent, slow;
  ASSERT_TRUE(silent.connect(server.port(), 5000));
  ASSERT_TRUE(slow.connect(server.port(), 5000));
  std::atomic<bool> stop{false};
  std::thread slowSender([&] {
    std::string bytes = framed(std::string(200, 's'));
    for (size_t i = 0; i < bytes.size() && !stop && slow.sendAll(&bytes[i], 1); ++i) plSleep(50);
  });
  plSleep(100);  // both are the server's first sessions

  std::vector<RawPeer> callers(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(callers[i].connect(server.port(), 5000)) << i;
    ASSERT_TRUE(callers[i].sendAll(framed("caller " + std::to_string(i)).data(), framed("caller " + std::to_string(i)).size()));
  }
  int answered = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);  // one budget for all
  for (int i = 0; i < kCallers; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (takesEcho(callers[i], "caller " + std::to_string(i), static_cast<uint32_t>(std::max<int64_t>(left.count(), 1))))
      ++answered;
  }
  std::printf("note: %d of %d callers answered beside a silent and a slow partner\n", answered, kCallers);
  EXPECT_EQ(answered, kCallers);
  for (RawPeer& c : callers) c.close();  // served: they leave before their idle time-out

  // A runs round trips until told to stop; B, a gciping caller, is served meanwhile.
  RawPeer runner;
  ASSERT_TRUE(runner.connect(server.port(), 5000));
  std::atomic<int> runnerTrips{0};
  std::atomic<bool> runnerFailed{false};
  std::thread longRun([&] {
    for (int i = 0; !stop; ++i) {
      std::string body = "long run " + std::to_string(i);
      if (!runner.sendAll(framed(body).data(), framed(body).size()) || !takesEcho(runner, body, 5000)) {
        runnerFailed = true;
        return;
      }
      ++runnerTrips;
    }
  });
  while (runnerTrips < 10 && !runnerFailed) plSleep(1);
  ToolRun caller = gciping({"--call", server.address(), "--count", "20", "--size", "100", "--json"});
  int tripsDuringB = runnerTrips;
  EXPECT_EQ(caller.exitStatus, 0) << caller.output;
  EXPECT_EQ(jsonNumbers(caller.output, "roundTrips"), (std::vector<double>{20, 20}));
  plSleep(50);
  EXPECT_GT(runnerTrips.load(), tripsDuringB) << "the long run goes on after B";
  stop = true;
  longRun.join();
  slowSender.join();
  EXPECT_FALSE(runnerFailed.load());

  // Both idle partners were hung up on; the rest leave.
  EXPECT_TRUE(silent.seesEnd(kIdleMs + 5000));
  EXPECT_TRUE(slow.seesEnd(kIdleMs + 5000));
  runner.close();
  ToolRun served = server.finish();
  EXPECT_EQ(served.exitStatus, 0) << served.output;
  EXPECT_EQ(countOf(served.output, " ended after "), static_cast<size_t>(kCallers + 4)) << served.output;
  EXPECT_EQ(countOf(served.output, " messages (hung up: no message within 2.0 s)\n"), 2u) << served.output;
  EXPECT_EQ(countOf(served.output, " ended after 1 messages\n"), static_cast<size_t>(kCallers)) << served.output;
}

// Past its limit the server takes no more sessions: the next caller waits in the transport's queue
// until a session ends.
TEST(Gciping, EchoServerTakesNoMoreSessionsAtOnceThanItsLimit) {
  if (!kHaveTcpnet) GTEST_SKIP() << "tcpnet is not built in this tree";
  ASSERT_TRUE(RawPeer::startup());
  EchoServer server({"--sessions", "2", "--max-sessions", "1"});
  ASSERT_TRUE(server.start(5));
  RawPeer first, second;
  ASSERT_TRUE(first.connect(server.port(), 5000));
  ASSERT_TRUE(first.sendAll(framed("first").data(), framed("first").size()));
  EXPECT_TRUE(takesEcho(first, "first", 5000));
  ASSERT_TRUE(second.connect(server.port(), 5000));
  ASSERT_TRUE(second.sendAll(framed("second").data(), framed("second").size()));
  EXPECT_FALSE(takesEcho(second, "second", 300)) << "answered beyond the limit";
  first.close();
  EXPECT_TRUE(takesEcho(second, "second", 5000)) << "answered once the first left";
  second.close();
  ToolRun served = server.finish();
  EXPECT_EQ(served.exitStatus, 0) << served.output;
  EXPECT_NE(served.output.find("up to 1 session at once"), std::string::npos) << served.output;
}

// A call's watchdog outlasts the transport's own bound: what the user sees is tcpnet's "no answer
// in time", not a cancel. The partner is a listener whose queue is full, so the call is not answered.
TEST(Gciping, ACallEndsWithTheTransportsTimeOutRatherThanACancel) {
  if (!kHaveTcpnet) GTEST_SKIP() << "tcpnet is not built in this tree";
  ASSERT_TRUE(RawPeer::startup());
  RawPeer full;
  uint16_t port = full.listen(0, 1);
  ASSERT_NE(port, 0);
  std::vector<RawPeer> queued(8);
  bool unanswered = false;
  for (RawPeer& q : queued)
    if (!q.connect(port, 300)) {
      unanswered = true;
      break;
    }
  if (!unanswered) GTEST_SKIP() << "this system answers calls beyond a full queue (a refusal, not a silence)";
  plSetEnv("TCPNET_CONNECT_TIMEOUT", "1500");
  auto started = std::chrono::steady_clock::now();
  ToolRun run = gciping({"--call", "127.0.0.1:" + std::to_string(port), "--timeout", "500", "--json"});
  auto took = std::chrono::steady_clock::now() - started;
  plSetEnv("TCPNET_CONNECT_TIMEOUT", nullptr);
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_EQ(jsonNumbers(run.output, "status"), std::vector<double>{9424}) << run.output;
  EXPECT_NE(run.output.find("\"timedOut\": false"), std::string::npos) << run.output;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
}

// A zone given as the interface's index fits in a name: here the loopback interface's, 1.
TEST(Gciping, AnIpv6AddressWithAZoneIndexIsCalled) {
  if (!kHaveTcpnet) GTEST_SKIP() << "tcpnet is not built in this tree";
  EchoServer server({"--sessions", "1"});
  if (!server.start(4, "[::1]")) GTEST_SKIP() << "no IPv6 loopback here";
  std::string zoned = "[::1%1]" + server.address().substr(server.address().rfind(':'));
  ToolRun caller = gciping({"--call", zoned, "--count", "2", "--size", "10", "--json"});
  EXPECT_EQ(caller.exitStatus, 0) << caller.output;
  EXPECT_EQ(server.finish().exitStatus, 0);
}

TEST(Gciping, FailuresEndWithTheStatusAndItsText) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool needsTcpnet;
    unsigned status;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"unknown transport", {"--transport", "nosuch"}, false, 9279, "09279 DVR UPR The requested network protocol"},
      {"nobody listens on loopnet", {"--transport", "loopnet", "--call", "NOBODY"}, false, 9401, "09401 DVR LNL"},
      {"nobody listens on tcpnet", {"--call", loopbackAddress(2)}, true, 9423, "09423 DVR "},
      {"a name tcpnet cannot take", {"--call", "no-port-here"}, true, 9421, "09421 DVR "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsTcpnet && !kHaveTcpnet) continue;  // tcpnet is not built in this tree
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--json");
    ToolRun run = gciping(arguments);
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_EQ(jsonNumbers(run.output, "status"), std::vector<double>{static_cast<double>(c.status)}) << run.output;
    EXPECT_NE(run.output.find(std::string("\"text\": \"") + c.text), std::string::npos) << run.output;
  }
}

TEST(Gciping, BadUsageEndsWithStatusTwo) {
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--count", "0"}, {"--count"}, {"--size", "65536"}, {"--timeout", "5"},
           {"--sessions", "1"}, {"--max-sessions", "5"}, {"--listen", "a", "--idle-timeout", "50"},
           {"--listen", "a", "--max-sessions", "0"}, {"--listen", "a", "--call", "b"}, {"--call", std::string(31, 'x')},
           {"--call", "[fe80::21c:42ff:fe00:1234%eth0]:7480"}}) {
    EXPECT_EQ(gciping(bad).exitStatus, 2) << bad[0];
  }
  ToolRun help = gciping({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.output.rfind("usage: gciping", 0), 0u);
}

// --config names the DVR.INI: here one whose section loads loopnet alone.
TEST(Gciping, ConfigFileChoosesTheTransports) {
  std::string directory = testTempDir();
  std::string config = directory + plPathSeparator() + "DVR.INI";
  ASSERT_TRUE(testWriteFile(config, "[GCIPING.DLL]\r\nCOMDLL=loopnet\r\n"));
  ToolRun loopnet = gciping({"--config", config, "--transport", "loopnet", "--count", "5", "--size", "1", "--json"});
  EXPECT_EQ(loopnet.exitStatus, 0) << loopnet.output;
  ToolRun tcpnet = gciping({"--config", config, "--count", "5", "--json"});
  EXPECT_EQ(tcpnet.exitStatus, 1);
  EXPECT_EQ(jsonNumbers(tcpnet.output, "status"), std::vector<double>{9279}) << tcpnet.output;

  std::string other = directory + plPathSeparator() + "OTHER.INI";
  ASSERT_TRUE(testWriteFile(other, "[GCIPING.DLL]\r\nCOMDLL=loopnet\r\n"));
  ToolRun misnamed = gciping({"--config", other, "--json"});
  EXPECT_EQ(misnamed.exitStatus, 1);
  EXPECT_NE(misnamed.output.find("the library reads a file named DVR.INI"), std::string::npos) << misnamed.output;
}

}  // namespace
