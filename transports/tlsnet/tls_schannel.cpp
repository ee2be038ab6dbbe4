// SPDX-License-Identifier: MIT
// tlsnet's TLS on Windows: the system's Schannel through SSPI, for calls. Each session channel is
// a record of its socket and its security context; the handshake, EncryptMessage and
// DecryptMessage work on buffers of our own, and the socket stays the stream core's (non-blocking
// calls, waits through sockWait). Schannel is asked to check nothing itself: the caller reads the
// listener's certificate and checks it here (a chain engine whose only roots are the trust
// anchors, its trust status, the SSL policy, and IP addresses against the certificate's IP names,
// which the policy does not match). A send and a receive on one session may run at once: each
// call on a session's context is made under the session's lock, and none of them waits.
// Listening is not offered (the system's TLS listener cannot be tested here yet).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#define SECURITY_WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "resident.h"
#include "settings.h"
#include "sockets.h"
#include "tls.h"
#include "tlsnet.h"

namespace tlsnet {

// Drives one outgoing TLS session from TCP connect to close. A session handle is a pointer to a
// Tls record, made in connectStart and deleted in close. startup turns the settings into
// credentials and a chain engine, and a failure there is kept in status_ and reported by resolve.
// After connecting, setUp must succeed before send or receive do anything, because it alone sets
// established. Ciphertext passes through incoming and outgoing, and decrypted bytes wait in plain,
// so each call can stop at WouldBlock and a later one resumes from the record.
Settings& settings();  // entries.cpp

namespace {

using namespace stream;

// First bytes that readMore accepts as TLS. A peer that answers with a handshake or alert record
// speaks TLS; any other first byte marks the session as a plaintext peer.
constexpr unsigned char kHandshakeRecord = 0x16, kAlertRecord = 0x15;
// The most that one readMore asks of the socket. incoming grows by this much before the read and
// is cut back to what really came.
constexpr size_t kReadChunk = 16 * 1024 + 512;

// All state of one session. The buffers outlive single calls, so a record received or sent in part
// is finished by a later call.
struct Tls {
  explicit Tls(Channel socket) : socket(socket) {}
  const Channel socket;
  CtxtHandle context{};
  // haveContext tells close whether there is a context to delete. established opens send and
  // receive; shutdownWrite clears it again. ended is set once the partner's close_notify has been
  // decrypted.
  bool haveContext = false, established = false, ended = false;
  std::mutex lock;
  SecPkgContext_StreamSizes sizes{};
  std::vector<unsigned char> incoming;  // bytes read and not yet decrypted
  bool needMore = true;                 // the last decrypt found an incomplete record
  std::vector<unsigned char> plain;     // decrypted and not yet given out: plain[plainStart..]
  size_t plainStart = 0;
  std::vector<unsigned char> outgoing;  // encrypted and not yet taken by the socket
  // outgoing[outStart..] is what the socket still has to take. pendingPlain is the plaintext
  // length of the record waiting there, not yet reported to the caller as sent.
  size_t outStart = 0, pendingPlain = 0;
  // firstIsTls is decided once, on the first bytes ever received; sawBytes keeps later reads from
  // judging it again, when incoming[0] may be any byte.
  bool sawBytes = false, firstIsTls = true;
};

Tls* tls(Channel channel) { return reinterpret_cast<Tls*>(channel); }

// Reads what the socket holds onto incoming: None (bytes came), WouldBlock, the end (None with
// *ended), or the failure.
IoError readMore(Tls* t, bool* ended) {
  // Appends behind the bytes already held, since an incomplete record needs its beginning kept.
  // With 300 bytes held and 1000 received, incoming ends at 1300; on a failure that delivers
  // nothing it returns to 300.
  size_t old = t->incoming.size();
  t->incoming.resize(old + kReadChunk);
  size_t got = 0;
  IoError error = sockReceive(t->socket, t->incoming.data() + old, kReadChunk, &got);
  t->incoming.resize(old + got);
  *ended = error == IoError::None && got == 0;
  if (error == IoError::None && got > 0) {
    if (!t->sawBytes) {
      t->sawBytes = true;
      t->firstIsTls = t->incoming[0] == kHandshakeRecord || t->incoming[0] == kAlertRecord;
    }
    // New bytes may complete the record, so the next receive tries to decrypt again. After an end
    // or an error the flag stays as it was.
    t->needMore = false;
  }
  return error;
}

// Sends outgoing as far as the socket takes it: None when all is gone, WouldBlock, or the failure.
IoError flush(Tls* t) {
  // outStart moves forward by what the socket took, so a later call goes on at the first unsent
  // byte. With 1000 bytes queued and 600 taken, the next flush starts at offset 600.
  while (t->outStart < t->outgoing.size()) {
    size_t sent = 0;
    IoError error = sockSend(t->socket, t->outgoing.data() + t->outStart, t->outgoing.size() - t->outStart, nullptr, 0,
                             &sent);
    if (error == IoError::None && sent > 0) {
      t->outStart += sent;
      continue;
    }
    // Success with nothing sent counts as WouldBlock; going round again would spin without
    // progress.
    return error == IoError::None ? IoError::WouldBlock : error;
  }
  t->outgoing.clear();
  t->outStart = 0;
  return IoError::None;
}

// Takes ownership of a token that Schannel allocated because of ISC_REQ_ALLOCATE_MEMORY: the bytes
// are copied and the buffer is freed here. Appending keeps the order, so anything still unsent
// goes out before the token.
void queueToken(Tls* t, const SecBuffer& token) {
  if (token.pvBuffer == nullptr || token.cbBuffer == 0) return;
  const unsigned char* bytes = static_cast<const unsigned char*>(token.pvBuffer);
  t->outgoing.insert(t->outgoing.end(), bytes, bytes + token.cbBuffer);
  FreeContextBuffer(token.pvBuffer);
}

// Widens byte by byte with no code page, so the result equals the text only for ASCII names.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// ---- The trust anchors and the checks of the listener's certificate ---------------------------

// The PEM certificates of the file into a memory store (null when it cannot be read or holds none).
HCERTSTORE loadAnchors(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return nullptr;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
  std::fclose(in);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return nullptr;
  int added = 0;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  // Walks the file from one BEGIN line to the next, so text between certificates is ignored. A
  // block without its END line stops the walk, while one that does not decode is skipped and the
  // others still count.
  for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
    size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    std::string pem = text.substr(at, stop + end.size() - at);
    DWORD size = 0;
    // The first call only asks for the decoded size; the second fills der and sets size to the
    // bytes written.
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                              nullptr, nullptr))
      continue;
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  }
  // An empty store is turned into null, so that startup reports the file as unreadable instead of
  // building an engine with no roots. Otherwise the caller owns the store and must close it.
  if (added == 0) {
    CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

// The first certificate with its private key in a PKCS#12 file without a password (null when
// there is none); *store keeps what the file held.
PCCERT_CONTEXT loadOwnCertificate(const std::string& path, HCERTSTORE* store) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return nullptr;
  std::vector<BYTE> bytes;
  BYTE buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(in);
  CRYPT_DATA_BLOB blob = {static_cast<DWORD>(bytes.size()), bytes.data()};
  // An empty password is written either way by the tools that make such files.
  *store = PFXImportCertStore(&blob, L"", CRYPT_USER_KEYSET);
  // The two forms of an empty password give different keys in PKCS#12, so a file made with one
  // does not open with the other; the null form is tried second.
  if (*store == nullptr) *store = PFXImportCertStore(&blob, nullptr, CRYPT_USER_KEYSET);
  if (*store == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "PKCS#12 import failed (%lu)", static_cast<unsigned long>(GetLastError()));
    traceLine(settings(), text);
    return nullptr;
  }
  // CertEnumCertificatesInStore frees the context passed in as the previous one, so skipped
  // certificates need no release here. Leaving the loop early keeps exactly one reference, which
  // release() frees later.
  for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(*store, cert)) != nullptr;) {
    DWORD size = 0;
    // Only the presence of the property is asked for, hence the null buffer. It marks a
    // certificate that the import tied to a private key; certificates of issuers in the same file
    // have none.
    if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
      return cert;  // the enumeration's reference, now the caller's
  }
  // Without a usable certificate the store is closed and nulled here, so release() does not close
  // it a second time.
  CertCloseStore(*store, 0);
  *store = nullptr;
  return nullptr;
}

// Whether the certificate names the IP address among its subject alternative names.
bool certificateHasAddress(PCCERT_CONTEXT cert, const std::string& address) {
  unsigned char want[16];
  size_t wantLength = 0;
  if (inet_pton(AF_INET, address.c_str(), want) == 1) wantLength = 4;
  else if (inet_pton(AF_INET6, address.c_str(), want) == 1) wantLength = 16;
  else return false;
  PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                                cert->pCertInfo->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == wantLength &&
            std::memcmp(entry.IPAddress.pbData, want, wantLength) == 0;
  }
  // CRYPT_DECODE_ALLOC_FLAG made the decoder allocate names in one block, which is the caller's to
  // release with LocalFree.
  LocalFree(names);
  return found;
}

// Gives the subject for trace lines. The text comes from the partner, so control characters and
// bytes outside ASCII become '?' and cannot break a line; a name too long for the buffer is cut.
std::string subjectOf(PCCERT_CONTEXT cert) {
  char text[512] = "";
  CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, text, sizeof text);
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return out;
}

// ---- The backend ------------------------------------------------------------------------------

class SchannelBackend final : public TlsBackendBase {
 public:

  // Returns false only when the sockets cannot start. Problems with the settings still give true:
  // they are traced, kept in status_ and returned by resolve. Each stage runs only while status_
  // is 0, so the first problem is the one reported.
  bool startup() override {
    if (!sockStartup()) return false;
    std::lock_guard<std::mutex> hold(lock_);
    // Drops what an earlier startup loaded and resets status_, so startup can be repeated with
    // changed settings without leaking handles.
    release();
    const Settings& s = settings();
    if (!s.problem.empty()) {
      status_ = TLSNET_SETTINGS_UNREADABLE;
      problem_ = s.problem;
    } else if (!s.certificate.empty()) {
      // The caller's own certificate: a PKCS#12 file without a password, its key inside (the
      // system's key store takes keys in that form; KEY is not used).
      own_ = loadOwnCertificate(s.certificate, &ownStore_);
      if (own_ == nullptr) {
        status_ = TLSNET_SETTINGS_UNREADABLE;
        problem_ = s.certificate + ": no PKCS#12 certificate with its key, without a password";
      }
    }
    if (status_ == 0 && !s.trust.empty()) {
      anchors_ = loadAnchors(s.trust);
      if (anchors_ == nullptr) {
        status_ = TLSNET_SETTINGS_UNREADABLE;
        problem_ = s.trust + ": no PEM certificate can be read";
      } else {
        CERT_CHAIN_ENGINE_CONFIG config{};
        // The size before the newer fields: the full one is refused by some systems.
        config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
        // With an exclusive root store the engine accepts only chains that end in these anchors.
        // When no trust file is set, engine_ stays null and the system's default engine is used.
        config.hExclusiveRoot = anchors_;
        if (!CertCreateCertificateChainEngine(&config, &engine_)) {
          status_ = TLSNET_SETTINGS_UNREADABLE;
          problem_ = s.trust + ": no chain engine";
        }
      }
    }
    if (status_ == 0) {
      SCHANNEL_CRED cred{};
      cred.dwVersion = SCHANNEL_CRED_VERSION;
      cred.grbitEnabledProtocols = s.tls13Only ? SP_PROT_TLS1_3_CLIENT : (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
      // Manual validation leaves the certificate check to verify, and NO_DEFAULT_CREDS keeps
      // Schannel from choosing a client certificate by itself: only own_ is ever offered.
      cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
      if (own_ != nullptr) {
        cred.cCreds = 1;
        cred.paCred = &own_;
      }
      TimeStamp expiry;
      SECURITY_STATUS result = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                                         nullptr, &cred, nullptr, nullptr, &credentials_, &expiry);
      if (result == SEC_E_OK) {
        haveCredentials_ = true;
      } else {
        status_ = TLSNET_SETTINGS_UNREADABLE;
        char text[96];
        std::snprintf(text, sizeof text, "the system's TLS offers none of the versions asked for (0x%08lx)",
                      static_cast<unsigned long>(result));
        problem_ = text;
      }
    }
    if (!problem_.empty()) traceLine(s, "settings: " + problem_);
    return true;
  }
  void cleanup() override {
    std::lock_guard<std::mutex> hold(lock_);
    release();
    sockCleanup();
  }
  // The point where a failed startup reaches the caller, before any name is looked up. The lock
  // covers only the reading of status_, so a lookup does not hold up startup or cleanup.
  uint16_t resolve(const GciName& name, bool forListener, Address* addresses, int* count,
                   const Patience* patience) override {
    if (forListener) return TLSNET_NO_LISTENER;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (status_ != 0) return status_;
    }
    return resolveTlsName(name, forListener, addresses, count, patience);
  }

  IoError listen(const Address&, Channel*) override { return IoError::Other; }
  IoError accept(Channel, Channel*) override { return IoError::Other; }
  // On None and WouldBlock *session holds a new record. It also holds one when selfCheck answers
  // Refused, and then only close releases it; on the other failures nothing is left open.
  IoError connectStart(const Address& address, Channel* session) override {
    Channel socket;
    IoError error = sockConnectStart(address, &socket);
    if (error != IoError::None && error != IoError::WouldBlock) return error;
    Tls* t = new (std::nothrow) Tls(socket);
    if (t == nullptr) {
      sockClose(socket);
      return IoError::NoMemory;
    }
    *session = reinterpret_cast<Channel>(t);
    return error == IoError::None ? selfCheck(*session) : error;
  }
  IoError connectResult(Channel session) override {
    IoError error = sockConnectResult(tls(session)->socket);
    return error == IoError::None ? selfCheck(session) : error;
  }

  // Runs the handshake, then the certificate check, and returns 0 or the status to report. It
  // takes no session lock, so no other call may use the session until it returns. On failure the
  // record stays and the caller still has to close it.
  uint16_t setUp(Channel session, bool caller, const GciName& name, SetupWaits& waits) override {
    if (!caller) return TLSNET_NO_LISTENER;
    Tls* t = tls(session);
    const Settings& s = settings();
    std::string partner(name.text, static_cast<size_t>(name.length));
    bool isAddress = false;
    std::string host = verifiedHost(name, &isAddress);
    // One deadline covers all waits of the handshake, so a partner that sends a byte at a time
    // cannot extend it. With a limit of 10000 ms and 4000 already used, the next wait gets 6000.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.handshakeTimeoutMs);
    const DWORD wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                         ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
    // Waits for the socket within the handshake's time: 0, or the status to end with.
    auto waitFor = [&](WaitFor purpose) -> uint16_t {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      bool timedOut = left.count() <= 0;
      if (!timedOut) {
        // A status from the waits themselves is passed on as it is, without a trace line; only
        // running out of time goes through failed.
        if (uint16_t why = waits.wait(session, purpose, static_cast<int32_t>(left.count()), &timedOut)) return why;
      }
      return timedOut ? failed(partner, TLSNET_HANDSHAKE_TIMED_OUT, "") : 0;
    };
    for (;;) {
      // The second, empty buffer is where Schannel reports how many trailing input bytes it did
      // not use. The first points straight into incoming, which must not be resized until the call
      // has returned.
      SecBuffer inputs[2] = {{static_cast<unsigned long>(t->incoming.size()), SECBUFFER_TOKEN, t->incoming.data()},
                             {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc input = {SECBUFFER_VERSION, 2, inputs};
      SecBuffer token = {0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc output = {SECBUFFER_VERSION, 1, &token};
      DWORD attributes = 0;
      TimeStamp expiry;
      // The first pass has no context and no input and yields the opening token; later passes hand
      // in the context and what was received. For an address no target name is given, and verify
      // does the comparison.
      SECURITY_STATUS result = InitializeSecurityContextA(
          &credentials_, t->haveContext ? &t->context : nullptr, isAddress ? nullptr : const_cast<char*>(host.c_str()),
          wanted, 0, 0, t->haveContext ? &input : nullptr, 0, &t->context, &output, &attributes, &expiry);
      t->haveContext = true;
      queueToken(t, token);
      // An incomplete message leaves incoming whole, to be offered again with more bytes behind
      // it. Otherwise only the unused tail stays: with 1500 bytes held and 200 reported as extra,
      // the first 1300 are erased.
      if (result == SEC_E_INCOMPLETE_MESSAGE) {
        t->needMore = true;
      } else {
        // What the call did not use stays for the next one (or is the first application data).
        if (t->haveContext && inputs[1].BufferType == SECBUFFER_EXTRA && inputs[1].cbBuffer > 0)
          t->incoming.erase(t->incoming.begin(), t->incoming.end() - inputs[1].cbBuffer);
        else if (result == SEC_E_OK || result == SEC_I_CONTINUE_NEEDED)
          t->incoming.clear();
      }
      // The token goes out before result is looked at: the last one belongs to a successful
      // handshake and must reach the partner before setUp leaves the loop, and one produced by a
      // failing call is sent as well.
      for (;;) {
        IoError error = flush(t);
        if (error == IoError::None) break;
        if (error != IoError::WouldBlock) return failed(partner, TLSNET_HANDSHAKE_FAILED, "the connection broke");
        if (uint16_t why = waitFor(WaitFor::Write)) return why;
      }
      if (result == SEC_E_OK) break;
      if (result != SEC_I_CONTINUE_NEEDED && result != SEC_E_INCOMPLETE_MESSAGE) {
        char detail[48];
        std::snprintf(detail, sizeof detail, "0x%08lx", static_cast<unsigned long>(result));
        return failed(partner, t->sawBytes && !t->firstIsTls ? TLSNET_PLAINTEXT_PEER : TLSNET_HANDSHAKE_FAILED, detail);
      }
      // Reads only when Schannel needs more or nothing is left over. A further message that came
      // in the same read is processed first; waiting for the socket then could time out with the
      // data already in hand.
      if (result == SEC_E_INCOMPLETE_MESSAGE || t->incoming.empty()) {
        for (;;) {
          bool ended = false;
          IoError error = readMore(t, &ended);
          if (error == IoError::None && !ended) break;
          if (ended || error != IoError::WouldBlock)
            return failed(partner, t->sawBytes && !t->firstIsTls ? TLSNET_PLAINTEXT_PEER : TLSNET_HANDSHAKE_FAILED,
                          "the partner ended the connection");
          if (uint16_t why = waitFor(WaitFor::Read)) return why;
        }
        // Stops before Schannel sees the bytes, which gives a clearer status. An answer that
        // begins with 'H' (0x48) is neither a handshake nor an alert record, so the status is
        // TLSNET_PLAINTEXT_PEER.
        if (!t->firstIsTls) return failed(partner, TLSNET_PLAINTEXT_PEER, "");
      }
    }
    // The sizes exist only once the handshake is complete, and send needs them to lay out its
    // records.
    if (QueryContextAttributesA(&t->context, SECPKG_ATTR_STREAM_SIZES, &t->sizes) != SEC_E_OK)
      return failed(partner, TLSNET_HANDSHAKE_FAILED, "no stream sizes");
    std::string subject;
    // Has to come before established is set, so no application data passes in either direction
    // until the partner's certificate is accepted.
    if (uint16_t status = verify(t, host, isAddress, &subject)) return failed(partner, status, subject);
    t->established = true;
    // Bytes left from the handshake may already hold a whole record, so receive should try them
    // before it reads the socket.
    t->needMore = t->incoming.empty();
    SecPkgContext_ConnectionInfo info{};
    QueryContextAttributesA(&t->context, SECPKG_ATTR_CONNECTION_INFO, &info);
    const char* version = (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) ? "TLSv1.3"
                          : (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) ? "TLSv1.2" : "an older TLS";
    char cipher[32];
    std::snprintf(cipher, sizeof cipher, "cipher 0x%04lx", static_cast<unsigned long>(info.aiCipher));
    traceLine(s, "call " + partner + ": " + version + " " + cipher + ", partner " + subject +
                     (s.insecureNoVerification ? ", UNVERIFIED (INSECURE_NO_VERIFICATION)" : ""));
    return 0;
  }

  // Sends at most one record per call. When the socket takes only part of it, the call reports 0
  // bytes and the error, though the data is already encrypted; the caller must offer the same
  // bytes again, and that call only flushes the rest and then reports pendingPlain.
  IoError send(Channel session, const void* first, size_t firstLength, const void* second, size_t secondLength,
               size_t* sent) override {
    Tls* t = tls(session);
    *sent = 0;
    std::lock_guard<std::mutex> hold(t->lock);
    if (!t->established) return IoError::Reset;
    // A record written in part before: its plaintext counts once all of it has gone.
    if (t->outStart < t->outgoing.size() || t->pendingPlain > 0) {
      IoError error = flush(t);
      if (error != IoError::None) return error;
      *sent = t->pendingPlain;
      t->pendingPlain = 0;
      return IoError::None;
    }
    // One record holds at most cbMaximumMessage bytes. If that is 16384, with 8 bytes in first and
    // 20000 in second, the record takes 8 and 16376, and the caller offers the rest in its next
    // call.
    size_t length = std::min<size_t>(firstLength + secondLength, t->sizes.cbMaximumMessage);
    size_t header = t->sizes.cbHeader, trailer = t->sizes.cbTrailer;
    try {
      t->outgoing.resize(header + length + trailer);
    } catch (...) {
      return IoError::NoMemory;
    }
    size_t fromFirst = std::min(length, firstLength);
    std::memcpy(t->outgoing.data() + header, first, fromFirst);
    if (length > fromFirst) std::memcpy(t->outgoing.data() + header + fromFirst, second, length - fromFirst);
    // EncryptMessage works in place and needs header, data and trailer in this order. They lie
    // next to each other in outgoing, so the result is one run of bytes for the socket.
    SecBuffer buffers[4] = {{static_cast<unsigned long>(header), SECBUFFER_STREAM_HEADER, t->outgoing.data()},
                            {static_cast<unsigned long>(length), SECBUFFER_DATA, t->outgoing.data() + header},
                            {static_cast<unsigned long>(trailer), SECBUFFER_STREAM_TRAILER, t->outgoing.data() + header + length},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&t->context, 0, &message, 0) != SEC_E_OK) {
      t->outgoing.clear();
      return IoError::Other;
    }
    // The trailer can turn out shorter than the space reserved for it; cutting outgoing to the
    // real sizes keeps stray bytes from following the record.
    t->outgoing.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    t->outStart = 0;
    IoError error = flush(t);
    if (error == IoError::None) {
      *sent = length;
      return IoError::None;
    }
    // Reached when the record did not go out completely. Remembering the length makes the next
    // send finish this record instead of encrypting the data a second time.
    t->pendingPlain = length;
    return error;
  }

  // Goes round until it has plaintext, the end or an error: first what is in plain, then a record
  // from incoming, then the socket. None with 0 received after a close_notify is the orderly end.
  IoError receive(Channel session, void* buffer, size_t length, size_t* received) override {
    Tls* t = tls(session);
    *received = 0;
    std::lock_guard<std::mutex> hold(t->lock);
    if (!t->established) return IoError::Reset;
    for (;;) {
      // A record larger than the caller's buffer is handed out in pieces. With 1000 bytes
      // decrypted and a buffer of 400, three calls give 400, 400 and 200, and the last one empties
      // plain.
      if (t->plainStart < t->plain.size()) {
        size_t n = std::min(length, t->plain.size() - t->plainStart);
        std::memcpy(buffer, t->plain.data() + t->plainStart, n);
        t->plainStart += n;
        if (t->plainStart == t->plain.size()) {
          t->plain.clear();
          t->plainStart = 0;
        }
        *received = n;
        return IoError::None;
      }
      if (t->ended) return IoError::None;
      // needMore keeps an incomplete record from being tried again before the socket has delivered
      // more, which would loop for ever.
      if (!t->incoming.empty() && !t->needMore) {
        SecBuffer buffers[4] = {{static_cast<unsigned long>(t->incoming.size()), SECBUFFER_DATA, t->incoming.data()},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message = {SECBUFFER_VERSION, 4, buffers};
        SECURITY_STATUS result = DecryptMessage(&t->context, &message, 0, nullptr);
        if (result == SEC_E_INCOMPLETE_MESSAGE) {
          t->needMore = true;
          continue;
        }
        if (result == SEC_I_CONTEXT_EXPIRED) {  // the partner's close_notify: the end
          t->ended = true;
          t->incoming.clear();
          continue;
        }
        if (result != SEC_E_OK) return IoError::Reset;  // a broken record, or renegotiation
        std::vector<unsigned char> extra;
        // Decryption happens inside incoming, so these buffers point into it. Plaintext and the
        // unused tail must both be copied out before incoming is replaced.
        for (SecBuffer& b : buffers) {
          const unsigned char* bytes = static_cast<const unsigned char*>(b.pvBuffer);
          if (b.BufferType == SECBUFFER_DATA) t->plain.insert(t->plain.end(), bytes, bytes + b.cbBuffer);
          if (b.BufferType == SECBUFFER_EXTRA) extra.assign(bytes, bytes + b.cbBuffer);
        }
        t->incoming.swap(extra);
        // A tail may be another whole record, so it is tried next without touching the socket.
        t->needMore = t->incoming.empty();
        continue;
      }
      bool ended = false;
      IoError error = readMore(t, &ended);
      if (ended) return IoError::Reset;  // an end without close_notify
      if (error != IoError::None) return error;
    }
  }
  // Makes one attempt to send the close_notify and does not wait for the socket. Clearing
  // established means that later send and receive calls answer Reset; a second call only shuts the
  // socket down again.
  void shutdownWrite(Channel session) override {
    Tls* t = tls(session);
    std::lock_guard<std::mutex> hold(t->lock);
    if (t->established) {
      // The close_notify, if the socket takes it now.
      DWORD type = SCHANNEL_SHUTDOWN;
      SecBuffer control = {sizeof type, SECBUFFER_TOKEN, &type};
      SecBufferDesc controls = {SECBUFFER_VERSION, 1, &control};
      // ApplyControlToken only notes the shutdown in the context; the call to
      // InitializeSecurityContextA after it produces the token to send.
      if (ApplyControlToken(&t->context, &controls) == SEC_E_OK) {
        SecBuffer token = {0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc output = {SECBUFFER_VERSION, 1, &token};
        DWORD attributes = 0;
        TimeStamp expiry;
        InitializeSecurityContextA(&credentials_, &t->context, nullptr,
                                   ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                       ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM,
                                   0, 0, nullptr, 0, &t->context, &output, &attributes, &expiry);
        queueToken(t, token);
        (void)flush(t);
      }
      t->established = false;
    }
    sockShutdownWrite(t->socket);
  }
  // Takes no lock and deletes the record, so no other call on this session may be running, and the
  // handle is dead afterwards.
  void close(Channel channel) override {
    Tls* t = tls(channel);
    if (t->haveContext) DeleteSecurityContext(&t->context);
    sockClose(t->socket);
    delete t;
  }

  WaitResult wait(const Channel* channels, int count, WaitFor purpose, Wake wake, int32_t timeoutMs) override {
    Channel sockets[kMaxAddresses];
    if (count > kMaxAddresses) count = kMaxAddresses;
    for (int i = 0; i < count; ++i) sockets[i] = tls(channels[i])->socket;
    // A socket can look idle while a record already read waits in memory, and a reader that
    // trusted the socket alone could then wait for nothing. Other purposes, and waits on several
    // channels, go to the sockets directly.
    if (count == 1 && purpose == WaitFor::Read) {
      Tls* t = tls(channels[0]);
      std::lock_guard<std::mutex> hold(t->lock);
      // What was read or decrypted already is ready without the socket.
      if (t->plainStart < t->plain.size() || t->ended || (!t->incoming.empty() && !t->needMore)) return WaitResult::Ready;
    }
    return sockWait(sockets, count, purpose, wake, timeoutMs);
  }

 private:
  // A TCP connect to a free local port can end up connected to itself. That is reported as
  // Refused, as if nobody were listening.
  static IoError selfCheck(Channel session) {
    return sockIsSelfConnected(tls(session)->socket) ? IoError::Refused : IoError::None;
  }
  // Writes the trace line and hands the status back, so a caller can trace and return in one
  // statement.
  static uint16_t failed(const std::string& partner, uint16_t status, const std::string& detail) {
    traceLine(settings(), "call " + partner + ": " + tlsStatusWords(status) + " (" + std::to_string(status) +
                              (detail.empty() ? "" : ", " + detail) + ")");
    return status;
  }

  // The listener's certificate: its chain to the anchors, its days, and the called name.
  uint16_t verify(Tls* t, const std::string& host, bool isAddress, std::string* subject) {
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesA(&t->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || cert == nullptr)
      return TLSNET_UNTRUSTED;
    *subject = subjectOf(cert);
    // The subject is filled in before this exit, so the trace line of an unverified session still
    // names the partner.
    if (settings().insecureNoVerification) {
      CertFreeCertificateContext(cert);
      return 0;
    }
    uint16_t status = 0;
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The certificate's own store carries the issuers that the partner sent, which lets the engine
    // build the path. The usage asked for above restricts the chain to server certificates.
    if (!CertGetCertificateChain(engine_, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) {
      status = TLSNET_UNTRUSTED;
    } else {
      // Validity in time is looked at first: a chain both expired (0x1) and without a trusted root
      // (0x20) has status 0x21 and is reported as TLSNET_EXPIRED.
      DWORD trust = chain->TrustStatus.dwErrorStatus;
      if (trust & CERT_TRUST_IS_NOT_TIME_VALID) status = TLSNET_EXPIRED;
      else if (trust != 0) status = TLSNET_UNTRUSTED;  // the policy alone takes a chain that is not anchored
      if (status == 0) {
        std::wstring wideHost = widen(host);
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        // The policy matches DNS names only: an address is compared below.
        ssl.pwszServerName = isAddress ? nullptr : const_cast<wchar_t*>(wideHost.c_str());
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS result{};
        result.cbSize = sizeof result;
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) status = TLSNET_UNTRUSTED;
        else if (result.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) status = TLSNET_NAME_MISMATCH;
        else if (result.dwError == static_cast<DWORD>(CERT_E_EXPIRED)) status = TLSNET_EXPIRED;
        else if (result.dwError != 0) status = TLSNET_UNTRUSTED;
      }
      CertFreeCertificateChain(chain);
    }
    // Runs only when everything else has passed, because the policy was given no name for an
    // address and so has not compared one.
    if (status == 0 && isAddress && !certificateHasAddress(cert, host)) status = TLSNET_NAME_MISMATCH;
    CertFreeCertificateContext(cert);
    return status;
  }

  // Frees in order of use: the certificate before its store, the engine before the anchors it was
  // built on. Each handle is reset, so a repeated call does nothing more. The caller holds lock_.
  void release() {
    if (own_ != nullptr) CertFreeCertificateContext(own_);
    own_ = nullptr;
    if (ownStore_ != nullptr) CertCloseStore(ownStore_, 0);
    ownStore_ = nullptr;
    if (haveCredentials_) FreeCredentialsHandle(&credentials_);
    haveCredentials_ = false;
    if (engine_ != nullptr) CertFreeCertificateChainEngine(engine_);
    engine_ = nullptr;
    if (anchors_ != nullptr) CertCloseStore(anchors_, 0);
    anchors_ = nullptr;
    status_ = 0;
    std::string().swap(problem_);
  }

  // Held by startup, cleanup and resolve. setUp, verify and shutdownWrite use credentials_ and
  // engine_ without it, so startup and cleanup must not run beside them.
  std::mutex lock_;
  CredHandle credentials_{};
  bool haveCredentials_ = false;
  HCERTCHAINENGINE engine_ = nullptr;  // null: the system's roots
  HCERTSTORE anchors_ = nullptr;
  PCCERT_CONTEXT own_ = nullptr;  // this side's certificate, with its key
  HCERTSTORE ownStore_ = nullptr;
  // 0 means ready for calls; any other value is what resolve returns until the next startup or
  // cleanup.
  uint16_t status_ = 0;
  std::string problem_;
};

}  // namespace

// Each call gives the same backend. constinit makes the compiler reject an initialiser that would
// have to run at start-up, so the order in which other statics are built does not matter.
Backend& tlsBackend() {
  static constinit stream::Resident<SchannelBackend> resident;
  return resident.get();
}

// Agrees with the backend, where resolve and setUp refuse the listening side and listen and accept
// fail.
bool tlsCanListen() { return false; }

}  // namespace tlsnet
