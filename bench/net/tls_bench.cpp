// SPDX-License-Identifier: MIT
// Round trips and handshakes over loopback TLS through the library and tlsnet, beside the same
// exchange written by hand with OpenSSL, measured in one run:
//
//   raw OpenSSL      blocking sockets, blocking SSL_read / SSL_write, tcpnet's framing with a
//                    message's prefix and body in one SSL_write; a peer thread echoing
//   tlsnet sync      gciSend then gciReceive on a tlsnet session; the peer echoes through the
//                    library as well
//   handshakes       a raw TCP connect and SSL_connect against an SSL_accept thread, beside a
//                    gciCall answered by a waiting gciListen (TCP connect, TLS handshake, and the
//                    library's session), both with the same certificates and verification
//
// at 64 B, 4 KiB and 30,000 B. The kinds take turns within each run; a ratio is the median over
// runs of the ratio of the medians in each run. Targets: sync at most 1.05 times raw OpenSSL at
// every size, a handshake at most 1.1 times a raw one. The certificates are a test CA made for the
// run (examples/tlsnet-test-ca.sh).
//
//   tls_bench [--runs N] [--count N]
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gci.h"
#include "gci/process.h"
#include "platform/platform.h"
#include "rawtcp.h"
#include "tlsnet.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kTimeoutMs = 10000;
constexpr uint32_t kLargest = 65535;
constexpr uint32_t kSizes[] = {64, 4096, 30000};
const char* const kProtocol = "tlsnet";

[[noreturn]] void fail(const char* what, unsigned status = 0) {
  std::fprintf(stderr, "tls_bench: %s failed (%u)\n", what, status);
  std::exit(1);
}
void check(uint16_t status, const char* what) {
  if (status != 0) fail(what, status);
}

double us(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string dir;  // the run's own: DVR.INI and the test CA
std::string file(const char* name) { return dir + "/" + name; }

// ---- Raw OpenSSL -------------------------------------------------------------------------------

SSL_CTX* rawContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (server) {
    SSL_CTX_set_num_tickets(ctx, 0);
    if (SSL_CTX_use_certificate_chain_file(ctx, file("server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, file("server.key").c_str(), SSL_FILETYPE_PEM) != 1)
      fail("raw OpenSSL: the server's certificate");
  } else {
    if (SSL_CTX_load_verify_locations(ctx, file("ca.pem").c_str(), nullptr) != 1) fail("raw OpenSSL: the CA");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

bool sslWriteAll(SSL* ssl, const void* data, size_t length) {
  size_t written = 0;
  return SSL_write_ex(ssl, data, length, &written) == 1 && written == length;
}
bool sslReadAll(SSL* ssl, void* data, size_t length) {
  auto* out = static_cast<unsigned char*>(data);
  while (length > 0) {
    size_t got = 0;
    if (SSL_read_ex(ssl, out, length, &got) != 1) return false;
    out += got;
    length -= got;
  }
  return true;
}
// One message: its prefix and body in one record, as tlsnet writes it.
bool sslSend(SSL* ssl, std::vector<uint8_t>& staging, const uint8_t* data, uint32_t size) {
  staging.resize(4 + size);
  staging[0] = 0;
  staging[1] = 0;
  staging[2] = static_cast<uint8_t>(size >> 8);
  staging[3] = static_cast<uint8_t>(size);
  std::memcpy(staging.data() + 4, data, size);
  return sslWriteAll(ssl, staging.data(), staging.size());
}
bool sslReceive(SSL* ssl, uint8_t* out, uint32_t* size) {
  uint8_t prefix[4];
  if (!sslReadAll(ssl, prefix, 4)) return false;
  *size = (uint32_t{prefix[2]} << 8) | prefix[3];
  return sslReadAll(ssl, out, *size);
}

struct RawTls {
  rawtcp::Socket socket = rawtcp::kNoSocket;
  SSL* ssl = nullptr;
  ~RawTls() {
    if (ssl != nullptr) SSL_free(ssl);
    if (socket != rawtcp::kNoSocket) rawtcp::closeSocket(socket);
  }
};

// A raw connection: TCP and the handshake on both ends (the accepting end on its own thread).
void rawConnect(SSL_CTX* client, SSL_CTX* server, RawTls* caller, RawTls* answerer) {
  uint16_t port = 0;
  rawtcp::Socket listener = rawtcp::listenLoopback(&port);
  if (listener == rawtcp::kNoSocket) fail("raw: no listener");
  std::thread accepting([&] {
    answerer->socket = rawtcp::acceptOne(listener, kTimeoutMs);
    answerer->ssl = SSL_new(server);
    SSL_set_fd(answerer->ssl, static_cast<int>(answerer->socket));
    if (SSL_accept(answerer->ssl) != 1) fail("raw: SSL_accept");
  });
  caller->socket = rawtcp::connectLoopback(port, kTimeoutMs);
  caller->ssl = SSL_new(client);
  SSL_set_fd(caller->ssl, static_cast<int>(caller->socket));
  SSL_set1_host(caller->ssl, "127.0.0.1");
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(caller->ssl), "127.0.0.1");
  if (SSL_connect(caller->ssl) != 1) fail("raw: SSL_connect");
  accepting.join();
  rawtcp::closeSocket(listener);
}

// ---- The library over tlsnet -------------------------------------------------------------------

GciName gciName;
GciBlock nameBlock = {};

void configure() {
  std::string ini = file("DVR.INI");
  std::FILE* out = std::fopen(ini.c_str(), "wb");
  if (out == nullptr) fail("writing DVR.INI");
  std::fprintf(out, "[TLSBENCH.DLL]\r\nCOMDLL=tlsnet\r\n[TLSNET]\r\nCERTIFICATE=%s\r\nKEY=%s\r\nTRUST=%s\r\n",
               file("server.pem").c_str(), file("server.key").c_str(), file("ca.pem").c_str());
  std::fclose(out);
  plSetEnv("DOVRANE", dir.c_str());
  plSetEnv("TLSNET_INI", ini.c_str());
  check(gciSubInit("TLSBENCH"), "gciSubInit");
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint16_t port = 0;
    rawtcp::Socket probe = rawtcp::listenLoopback(&port);
    rawtcp::closeSocket(probe);
    std::string text = "127.0.0.1:" + std::to_string(port);
    gciName = GciName{};
    gciName.length = static_cast<int16_t>(text.size());
    std::memcpy(gciName.text, text.data(), text.size());
    uint16_t status = gciAddName(&nameBlock, kProtocol, 0, &gciName, 0, 0);
    if (status == 0) return;
    if (status != TLSNET_ADDRESS_IN_USE) fail("gciAddName", status);
  }
  fail("gciAddName: every port in use");
}

// A session through the library: the listen waits on a thread, the call answers it.
void gciOpen(GciBlock* listener, GciBlock* caller) {
  *listener = GciBlock{};
  *caller = GciBlock{};
  std::thread listening([&] {
    check(gciListen(listener, kProtocol, 0, &gciName, 0, 0), "gciListen");
    vadevevThreadEnd();
  });
  uint16_t status = 0;
  for (int i = 0; i < 1000; ++i) {
    status = gciCall(caller, kProtocol, 0, &gciName, 0, 0);
    if (status != TLSNET_REFUSED) break;
  }
  check(status, "gciCall");
  listening.join();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7, count = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--count") == 0) count = std::max(10, std::atoi(argv[i + 1]));
  }
  vadevevProcessAttach();
  if (!rawtcp::start()) fail("sockets");
  dir = std::filesystem::temp_directory_path().string() + "/tls_bench_" + std::to_string(plProcessId());
  std::string make = "rm -rf '" + dir + "' && sh '" VADEVEV_SOURCE_DIR "/examples/tlsnet-test-ca.sh' '" + dir + "'";
  if (std::system(make.c_str()) != 0) fail("making the test CA (examples/tlsnet-test-ca.sh)");
  configure();
  SSL_CTX* client = rawContext(false);
  SSL_CTX* server = rawContext(true);

  // The sessions of the round trips: one of each kind, each with its echo.
  RawTls rawCaller, rawAnswerer;
  rawConnect(client, server, &rawCaller, &rawAnswerer);
  std::thread rawEcho([&] {
    std::vector<uint8_t> buffer(kLargest), staging;
    for (uint32_t size = 1; size != 0;) {
      if (!sslReceive(rawAnswerer.ssl, buffer.data(), &size) || !sslSend(rawAnswerer.ssl, staging, buffer.data(), size))
        fail("raw echo");
    }
  });
  GciBlock listener, caller;
  gciOpen(&listener, &caller);
  std::thread gciEcho([&] {
    std::vector<uint8_t> buffer(kLargest);
    for (uint32_t size = 1; size != 0;) {
      check(gciReceive(&listener, buffer.data(), kLargest, &size, 0, 0), "the echo's gciReceive");
      check(gciSend(&listener, buffer.data(), static_cast<uint16_t>(size), 0, 0), "the echo's gciSend");
    }
    vadevevThreadEnd();
  });

  std::vector<uint8_t> out(kLargest, 0x5a), in(kLargest), staging;
  std::printf("tls_bench: %d runs of %d round trips per size; medians in microseconds\n", runs, count);
  std::printf("%10s %14s %14s %8s %8s\n", "size", "raw OpenSSL", "tlsnet sync", "ratio", "target");
  bool allMet = true;
  for (uint32_t size : kSizes) {
    std::vector<double> ratios, rawMedians, tlsMedians;
    for (int run = 0; run < runs; ++run) {
      std::vector<double> raw, tls;
      for (int i = 0; i < count + 50; ++i) {
        uint32_t got = 0;
        auto t0 = Clock::now();
        if (!sslSend(rawCaller.ssl, staging, out.data(), size) || !sslReceive(rawCaller.ssl, in.data(), &got))
          fail("raw round trip");
        auto t1 = Clock::now();
        check(gciSend(&caller, out.data(), static_cast<uint16_t>(size), 0, 0), "gciSend");
        check(gciReceive(&caller, in.data(), kLargest, &got, 0, 0), "gciReceive");
        auto t2 = Clock::now();
        if (i >= 50) {
          raw.push_back(us(t0, t1));
          tls.push_back(us(t1, t2));
        }
      }
      rawMedians.push_back(median(raw));
      tlsMedians.push_back(median(tls));
      ratios.push_back(median(tls) / median(raw));
    }
    double ratio = median(ratios);
    allMet = allMet && ratio <= 1.05;
    std::printf("%8u B %14.1f %14.1f %8.3f %8s\n", size, median(rawMedians), median(tlsMedians), ratio,
                ratio <= 1.05 ? "met" : "MISSED");
  }
  // The ends of the round trips' sessions.
  uint32_t got = 0;
  sslSend(rawCaller.ssl, staging, out.data(), 0);
  sslReceive(rawCaller.ssl, in.data(), &got);
  rawEcho.join();
  check(gciSend(&caller, out.data(), 0, 0, 0), "gciSend");
  check(gciReceive(&caller, in.data(), kLargest, &got, 0, 0), "gciReceive");
  gciEcho.join();
  gciHangup(&caller, 0, 0);
  gciHangup(&listener, 0, 0);

  // Handshakes: a new connection each, in turns.
  std::vector<double> ratios, rawMedians, tlsMedians;
  int handshakes = std::max(20, count / 20);
  for (int run = 0; run < runs; ++run) {
    std::vector<double> raw, tls;
    for (int i = 0; i < handshakes; ++i) {
      auto t0 = Clock::now();
      {
        RawTls a, b;
        rawConnect(client, server, &a, &b);
      }
      auto t1 = Clock::now();
      GciBlock l, c;
      gciOpen(&l, &c);
      auto t2 = Clock::now();
      gciHangup(&c, 0, 0);
      gciHangup(&l, 0, 0);
      raw.push_back(us(t0, t1));
      tls.push_back(us(t1, t2));
    }
    rawMedians.push_back(median(raw));
    tlsMedians.push_back(median(tls));
    ratios.push_back(median(tls) / median(raw));
  }
  double ratio = median(ratios);
  allMet = allMet && ratio <= 1.1;
  std::printf("%10s %14.1f %14.1f %8.3f %8s\n", "handshake", median(rawMedians), median(tlsMedians), ratio,
              ratio <= 1.1 ? "met" : "MISSED");
  SSL_CTX_free(client);
  SSL_CTX_free(server);
  gciDone();
  std::filesystem::remove_all(dir);
  return allMet ? 0 : 2;
}
