// SPDX-License-Identifier: MIT
// tlsnet's TLS on Linux: OpenSSL over the socket services. Each session channel is a record of
// its socket and its TLS connection; the TLS library reads and writes the socket through a BIO of
// our own over sockSend and sockReceive, so the sockets stay the stream core's (non-blocking
// calls, waits through sockWait). A send and a receive on one session may run at once: each TLS
// call on a session is made under the session's lock, and none of them waits.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "resident.h"
#include "settings.h"
#include "sockets.h"
#include "tls.h"
#include "tlsnet.h"

namespace tlsnet {

Settings& settings();  // entries.cpp

namespace {

using namespace stream;

// An alert counts as TLS because a partner may refuse the first handshake message with one before
// it sends any handshake record of its own.
constexpr unsigned char kHandshakeRecord = 0x16, kAlertRecord = 0x15;

// Made by wrap and freed by close; its address is the Channel that the stream core holds. It owns
// both the socket and the SSL object.
struct Tls {
  explicit Tls(Channel socket) : socket(socket) {}
  const Channel socket;
  SSL* ssl = nullptr;  // null for a listener and before the handshake starts
  std::mutex lock;     // every call on ssl
  // After the handshake, wait turns the core's Read or Write into these, because a TLS read may
  // need the socket writable and a TLS write may need it readable.
  WaitFor readWants = WaitFor::Read, writeWants = WaitFor::Write;  // what the last read / write waits for
  // Set by the BIO callbacks, since the TLS library reports a socket failure only in general
  // terms; send and receive reset it before each TLS call.
  IoError ioError = IoError::None;  // the socket's failure under the last TLS call
  bool sawBytes = false, firstIsTls = true;  // the partner's first byte: a TLS record's type
  bool established = false;
  std::vector<unsigned char> staging;  // a message's prefix and body, written as one
};

// Valid only for channels that wrap made; a bare socket channel from the socket services must not
// come here.
Tls* tls(Channel channel) { return reinterpret_cast<Tls*>(channel); }

// ---- The BIO over the socket services -------------------------------------------------------

int bioWrite(BIO* bio, const char* data, int length) {
  Tls* t = static_cast<Tls*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  size_t sent = 0;
  IoError error = sockSend(t->socket, data, static_cast<size_t>(length), nullptr, 0, &sent);
  if (error == IoError::None && sent > 0) return static_cast<int>(sent);
  // Nothing sent without an error is handled like WouldBlock. The retry flag is what makes
  // SSL_get_error answer WANT_WRITE; without it the call would look like a failed connection.
  if (error == IoError::None || error == IoError::WouldBlock) {
    BIO_set_retry_write(bio);
    return -1;
  }
  t->ioError = error;
  return -1;
}

int bioRead(BIO* bio, char* buffer, int length) {
  Tls* t = static_cast<Tls*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  size_t got = 0;
  IoError error = sockReceive(t->socket, buffer, static_cast<size_t>(length), &got);
  if (error == IoError::None) {
    // Only the very first byte is judged, and handshakeStatus uses the result. A partner that
    // answers "HTTP/1.1" begins with 0x48, which is neither record type, so firstIsTls turns
    // false.
    if (got > 0 && !t->sawBytes) {
      t->sawBytes = true;
      unsigned char type = static_cast<unsigned char>(buffer[0]);
      t->firstIsTls = type == kHandshakeRecord || type == kAlertRecord;
    }
    return static_cast<int>(got);  // 0: the end of the stream
  }
  if (error == IoError::WouldBlock) {
    BIO_set_retry_read(bio);
    return -1;
  }
  t->ioError = error;
  return -1;
}

// The TLS library flushes the BIO during the handshake and takes 0 for a failure, so flush must
// answer 1 although nothing is buffered here.
long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Made at startup and freed at cleanup, so an unloaded module leaves nothing behind.
BIO_METHOD* gBioMethod = nullptr;

BIO_METHOD* newBioMethod() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tlsnet socket");
  if (m != nullptr) {
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioControl);
  }
  return m;
}

// ---- Contexts from the settings ---------------------------------------------------------------

struct Contexts {
  SSL_CTX* caller = nullptr;
  SSL_CTX* listener = nullptr;
  uint16_t callerStatus = 0, listenerStatus = 0;  // why one is missing
  std::string problem;                            // the file or value concerned
};

// Takes the text of the newest error and empties the thread's whole queue, so a caller that also
// needs the code must read it first, as setUp does. Gives an empty string when no error is queued.
std::string lastErrorText() {
  unsigned long code = ERR_peek_last_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Gives a context that the caller owns, or null with the status and, for a setting at fault, the
// text of the problem. A caller may do without a certificate; a listener may not.
SSL_CTX* newContext(bool caller, const Settings& s, uint16_t* status, std::string* problem) {
  SSL_CTX* ctx = SSL_CTX_new(caller ? TLS_client_method() : TLS_server_method());
  if (ctx == nullptr) {
    *status = TLSNET_NO_MEMORY;
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, s.tls13Only ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Partial writes let send report the part of a long message that went out. The moving buffer
  // mode is needed because a repeated send may pass the same bytes at another address, for
  // instance after staging has been resized.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!caller) SSL_CTX_set_num_tickets(ctx, 0);  // sessions are not resumed
  // The text is built before this runs, so lastErrorText has read the error queue before the
  // context is freed.
  auto fail = [&](uint16_t why, const std::string& what) -> SSL_CTX* {
    *status = why;
    *problem = what;
    SSL_CTX_free(ctx);
    return nullptr;
  };
  if (!s.certificate.empty() || !s.key.empty()) {
    if (s.certificate.empty() || s.key.empty()) return fail(TLSNET_SETTINGS_UNREADABLE, "CERTIFICATE and KEY go together");
    // The key file's access is checked before the TLS library opens it, so an exposed key is
    // refused and not used.
    if (uint16_t keyStatus = checkKeyFile(s.key)) return fail(keyStatus, s.key);
    if (SSL_CTX_use_certificate_chain_file(ctx, s.certificate.c_str()) != 1)
      return fail(TLSNET_SETTINGS_UNREADABLE, s.certificate + ": " + lastErrorText());
    if (SSL_CTX_use_PrivateKey_file(ctx, s.key.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail(TLSNET_SETTINGS_UNREADABLE, s.key + ": " + lastErrorText());
    // Both files can be valid and still not belong together; found here, that is a settings
    // problem at startup and not a failed handshake on every session.
    if (SSL_CTX_check_private_key(ctx) != 1)
      return fail(TLSNET_SETTINGS_UNREADABLE, s.key + ": does not match " + s.certificate);
  } else if (!caller) {
    return fail(TLSNET_SETTINGS_UNREADABLE, "CERTIFICATE (a listener needs one)");
  }
  if (!s.trust.empty()) {
    // With TRUST set, the file's certificates are the only anchors; the system's default store is
    // used only when it is empty.
    if (SSL_CTX_load_verify_locations(ctx, s.trust.c_str(), nullptr) != 1)
      return fail(TLSNET_SETTINGS_UNREADABLE, s.trust + ": " + lastErrorText());
    // The anchors' extensions are worked out now, while one thread has them: the library caches
    // them on first use, and handshakes on several threads would otherwise race to.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
      if (X509* anchor = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) (void)X509_check_purpose(anchor, -1, 0);
    if (!caller) {
      // These names go to the client with the certificate request, so that it can choose a
      // certificate from a fitting issuer. The context takes ownership of the list. A null list is
      // passed over, since verification uses the store loaded above.
      if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.trust.c_str())) SSL_CTX_set_client_CA_list(ctx, names);
    }
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  if (caller) {
    SSL_CTX_set_verify(ctx, s.insecureNoVerification ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  } else if (s.requireClientCertificate) {
    // Without this setting a listener keeps the library's default and asks for no certificate, so
    // the caller's common name is then empty.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

// ---- The partner's certificate in words -------------------------------------------------------

// Printable text only: a certificate's names come from the partner.
std::string printable(const char* text, size_t length) {
  // Works byte by byte: a line feed becomes one question mark, which keeps a trace entry on one
  // line, and a UTF-8 letter of two bytes becomes two.
  std::string out(text, length);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return out;
}

// Leaves both strings as they are when the partner showed no certificate. The subject is for the
// trace; the common name is what setUp keeps for the listen entry.
void describePeer(SSL* ssl, std::string* subject, std::string* commonName) {
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return;
  // Borrowed from the certificate, so it must not be used after X509_free below.
  X509_NAME* name = X509_get_subject_name(peer);
  if (BIO* out = BIO_new(BIO_s_mem())) {
    X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    // Copied before BIO_free, because data points into the BIO's own memory.
    if (length > 0) *subject = printable(data, static_cast<size_t>(length));
    BIO_free(out);
  }
  char cn[256];
  // Gives a negative length when the subject has no common name, and cuts a longer one to the 255
  // characters that fit the buffer.
  int length = X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn);
  if (length > 0) *commonName = printable(cn, static_cast<size_t>(length));
  X509_free(peer);
}

// What a failed handshake means, from the verification result and the library's reason.
uint16_t handshakeStatus(SSL* ssl, const Tls& t, unsigned long reason, bool caller) {
  // Tested first because the verification result says nothing useful when the partner never spoke
  // TLS.
  if (t.sawBytes && !t.firstIsTls) return TLSNET_PLAINTEXT_PEER;
  long verify = SSL_get_verify_result(ssl);
  // The library keeps one verification result. A result other than OK is this side's verdict on
  // the partner's certificate and decides the status; only after OK does the library's reason
  // count.
  switch (verify) {
    case X509_V_OK: break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return TLSNET_EXPIRED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return TLSNET_NAME_MISMATCH;
    default: return TLSNET_UNTRUSTED;
  }
  switch (ERR_GET_REASON(reason)) {
    // The first is a listener's own finding that no certificate came; the second is the alert a
    // TLS 1.3 partner sends for the same thing.
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED: return TLSNET_NO_CLIENT_CERT;
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      // A TLS 1.2 listener that requires a certificate ends the handshake so.
      return caller && settings().certificate.empty() ? TLSNET_NO_CLIENT_CERT : TLSNET_HANDSHAKE_FAILED;
    // Alerts from here on are the partner's verdict on this side's certificate, given the same
    // statuses as this side's verdict on the partner's.
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA: return TLSNET_UNTRUSTED;
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED: return TLSNET_EXPIRED;
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG: return TLSNET_PLAINTEXT_PEER;
    default: return TLSNET_HANDSHAKE_FAILED;
  }
}

// ---- The backend ------------------------------------------------------------------------------

class OpenSslBackend final : public TlsBackendBase {
 public:

  bool startup() override {
    if (!sockStartup()) return false;
    std::lock_guard<std::mutex> hold(lock_);
    // Starts from empty contexts and zero statuses, so a second startup neither leaks the earlier
    // contexts nor keeps an old failure.
    freeContexts();
    if (gBioMethod == nullptr) gBioMethod = newBioMethod();
    const Settings& s = settings();
    // A value that cannot be taken stops calls and listens alike, and startup still succeeds:
    // resolve and setUp then answer with the status, so the program learns of it at its first call
    // or listen.
    if (!s.problem.empty()) {
      contexts_.callerStatus = contexts_.listenerStatus = TLSNET_SETTINGS_UNREADABLE;
      contexts_.problem = s.problem;
    } else {
      // The two contexts fail separately. With no certificate set, the listener's is missing and
      // its status says why, while calls still work. The caller's problem is the one traced when
      // both have one.
      contexts_.caller = newContext(true, s, &contexts_.callerStatus, &contexts_.problem);
      std::string listenerProblem;
      contexts_.listener = newContext(false, s, &contexts_.listenerStatus, &listenerProblem);
      if (contexts_.problem.empty()) contexts_.problem = listenerProblem;
    }
    if (!contexts_.problem.empty())
      traceLine(s, "settings" + (s.source.empty() ? std::string() : " of " + s.source) + ": " + contexts_.problem);
    return true;
  }
  void cleanup() override {
    std::lock_guard<std::mutex> hold(lock_);
    freeContexts();
    // The contexts and the method table go before sockCleanup. Sessions must be closed by now, as
    // their BIOs still use this table.
    BIO_meth_free(gBioMethod);
    gBioMethod = nullptr;
    sockCleanup();
  }
  uint16_t resolve(const GciName& name, bool forListener, Address* addresses, int* count,
                   const Patience* patience) override {
    {
      // Settings that cannot be used are told before any connection is made.
      std::lock_guard<std::mutex> hold(lock_);
      if (forListener && contexts_.listener == nullptr) return contexts_.listenerStatus;
      if (!forListener && contexts_.caller == nullptr) return contexts_.callerStatus;
    }
    return resolveTlsName(name, forListener, addresses, count, patience);
  }

  IoError listen(const Address& address, Channel* listener) override {
    Channel socket;
    IoError error = sockListen(address, &socket);
    return error == IoError::None ? wrap(socket, listener) : error;
  }
  IoError accept(Channel listener, Channel* session) override {
    Channel socket;
    IoError error = sockAccept(tls(listener)->socket, &socket);
    return error == IoError::None ? wrap(socket, session) : error;
  }
  IoError connectStart(const Address& address, Channel* session) override {
    Channel socket;
    IoError error = sockConnectStart(address, &socket);
    // WouldBlock means that the connection is under way, so it gets a channel too. The core then
    // waits for it and asks connectResult, which makes the self check that cannot be made yet.
    if (error != IoError::None && error != IoError::WouldBlock) return error;
    IoError wrapped = wrap(socket, session);
    if (wrapped != IoError::None) return wrapped;
    return error == IoError::None ? selfCheck(*session) : error;
  }
  IoError connectResult(Channel session) override {
    IoError error = sockConnectResult(tls(session)->socket);
    return error == IoError::None ? selfCheck(session) : error;
  }

  // Runs the handshake on a connected session within one time limit. Once the SSL object is stored
  // in the record, close frees it, so the returns after that point free nothing themselves.
  uint16_t setUp(Channel session, bool caller, const GciName& name, SetupWaits& waits) override {
    Tls* t = tls(session);
    const Settings& s = settings();
    SSL_CTX* ctx;
    {
      std::lock_guard<std::mutex> hold(lock_);
      ctx = caller ? contexts_.caller : contexts_.listener;
      if (ctx == nullptr) return caller ? contexts_.callerStatus : contexts_.listenerStatus;
      // Keeps the context alive between leaving the lock and SSL_new, which takes a reference of
      // its own; a cleanup in between may drop the backend's reference. Ours is given back right
      // after.
      SSL_CTX_up_ref(ctx);
    }
    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);
    // A null bio stands for any failure so far, and SSL_free accepts null.
    BIO* bio = ssl != nullptr && gBioMethod != nullptr ? BIO_new(gBioMethod) : nullptr;
    if (bio == nullptr) {
      SSL_free(ssl);
      return TLSNET_NO_MEMORY;
    }
    // How the BIO callbacks find the session's record and its socket.
    BIO_set_data(bio, t);
    BIO_set_init(bio, 1);
    // One BIO serves both directions and now belongs to the SSL object, so SSL_free releases it
    // too.
    SSL_set_bio(ssl, bio, bio);
    t->ssl = ssl;
    std::string partner(name.text, static_cast<size_t>(name.length));
    if (caller) {
      SSL_set_connect_state(ssl);
      bool isAddress = false;
      std::string host = verifiedHost(name, &isAddress);
      // The server name extension carries host names only, so an address is not sent.
      if (!isAddress) SSL_set_tlsext_host_name(ssl, host.c_str());
      // Without a host or address set here, the library would check the certificate's chain but
      // not whom it was issued to. If setting it fails, the call ends and does not go on with the
      // weaker check.
      if (!s.insecureNoVerification) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        int set = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : SSL_set1_host(ssl, host.c_str());
        if (set != 1) return TLSNET_NO_MEMORY;
      }
    } else {
      SSL_set_accept_state(ssl);
    }
    // One deadline for the whole handshake, so a partner that sends a little at a time cannot
    // stretch it. With 10000 ms and three waits of 3000 ms each, the fourth may last about 1000
    // ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.handshakeTimeoutMs);
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work
      // could make a plain wait look like a failure.
      ERR_clear_error();
      int result = SSL_do_handshake(ssl);
      if (result == 1) break;
      int error = SSL_get_error(ssl, result);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // Cut to whole milliseconds, so less than one left counts as timed out and no wait of 0 ms
        // is started.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        bool timedOut = left.count() <= 0;
        if (!timedOut) {
          WaitFor purpose = error == SSL_ERROR_WANT_READ ? WaitFor::Read : WaitFor::Write;
          // A status here means that the wait itself was ended; it goes back as it is and is not
          // traced as a failed handshake.
          if (uint16_t why = waits.wait(session, purpose, static_cast<int32_t>(left.count()), &timedOut)) {
            ERR_clear_error();
            return why;
          }
        }
        if (timedOut) return failed(caller, partner, TLSNET_HANDSHAKE_TIMED_OUT, "");
        continue;
      }
      // Read before lastErrorText, which empties the queue.
      unsigned long reason = ERR_peek_last_error();
      std::string detail = lastErrorText();
      uint16_t status = handshakeStatus(ssl, *t, reason, caller);
      long verify = SSL_get_verify_result(ssl);
      // The verification text replaces the library's, as it says what is wrong with the
      // certificate.
      if (verify != X509_V_OK) detail = X509_verify_cert_error_string(verify);
      // Also used when nothing ever arrived and the library has no text of its own.
      if (t->ioError != IoError::None || (detail.empty() && !t->sawBytes)) detail = "the partner ended the connection";
      return failed(caller, partner, status, detail);
    }
    // From here on receive reads, shutdownWrite sends a close_notify, and wait follows what the
    // last TLS call wanted.
    t->established = true;
    std::string subject, commonName;
    describePeer(ssl, &subject, &commonName);
    // Stored before the session is reported as set up, so the listen entry finds it under its
    // block. An empty name is stored as well and replaces one left under the same block.
    if (!caller) setListenedPeerName(waits.block(), commonName);
    traceLine(s, std::string(caller ? "call " : "listen ") + partner + ": " + SSL_get_version(ssl) + " " +
                     SSL_get_cipher_name(ssl) + ", partner " + (subject.empty() ? "(no certificate)" : subject) +
                     (caller && s.insecureNoVerification ? ", UNVERIFIED (INSECURE_NO_VERIFICATION)" : ""));
    return 0;
  }

  // Reports in sent how much of prefix and body together went out. With a 4-byte prefix and a body
  // of 20000 the length is 20004; one record holds 16384 bytes, so a first call may report 16384,
  // and the caller must go on from there.
  IoError send(Channel session, const void* first, size_t firstLength, const void* second, size_t secondLength,
               size_t* sent) override {
    Tls* t = tls(session);
    *sent = 0;
    std::lock_guard<std::mutex> hold(t->lock);
    // One TLS record for a message that fits one: its prefix and body together.
    const void* data = first;
    size_t length = firstLength;
    if (secondLength > 0) {
      // An exception must not reach the core, so a failed allocation becomes a status before
      // anything is written.
      try {
        t->staging.resize(firstLength + secondLength);
      } catch (...) {
        return IoError::NoMemory;
      }
      std::memcpy(t->staging.data(), first, firstLength);
      std::memcpy(t->staging.data() + firstLength, second, secondLength);
      data = t->staging.data();
      length = t->staging.size();
    }
    t->ioError = IoError::None;
    ERR_clear_error();
    int result = SSL_write_ex(t->ssl, data, length, sent);
    if (result == 1) return IoError::None;
    // SSL_get_error runs before failure does, as failure clears the error queue it depends on.
    return failure(t, SSL_get_error(t->ssl, result), &t->writeWants);
  }
  IoError receive(Channel session, void* buffer, size_t length, size_t* received) override {
    Tls* t = tls(session);
    *received = 0;
    std::lock_guard<std::mutex> hold(t->lock);
    // Covers a listener's channel and a session whose handshake has not finished; neither has any
    // data to give.
    if (t->ssl == nullptr || !t->established) return IoError::Reset;
    t->ioError = IoError::None;
    ERR_clear_error();
    int result = SSL_read_ex(t->ssl, buffer, length, received);
    if (result == 1) return IoError::None;
    int error = SSL_get_error(t->ssl, result);
    // None with 0 received tells the core that the stream ended properly, unlike an end without
    // close_notify, which failure reports as Reset.
    if (error == SSL_ERROR_ZERO_RETURN) return IoError::None;  // the partner's close_notify: the end
    return failure(t, error, &t->readWants);
  }
  void shutdownWrite(Channel session) override {
    Tls* t = tls(session);
    std::lock_guard<std::mutex> hold(t->lock);
    // The close_notify has to go before the socket's write side is shut, since nothing can be sent
    // afterwards. It is tried once and not waited for.
    if (t->ssl != nullptr && t->established) {
      ERR_clear_error();
      (void)SSL_shutdown(t->ssl);  // the close_notify, if the socket takes it now
      ERR_clear_error();
    }
    sockShutdownWrite(t->socket);
  }
  void close(Channel channel) override {
    Tls* t = tls(channel);
    // Before the socket is closed, as the SSL object's BIO refers to it. Nobody may use the
    // channel during or after this: the lock is part of the record being deleted.
    if (t->ssl != nullptr) SSL_free(t->ssl);
    sockClose(t->socket);
    delete t;
  }

  WaitResult wait(const Channel* channels, int count, WaitFor purpose, Wake wake, int32_t timeoutMs) override {
    Channel sockets[kMaxAddresses];
    if (count > kMaxAddresses) count = kMaxAddresses;
    for (int i = 0; i < count; ++i) sockets[i] = tls(channels[i])->socket;
    // Several channels at once, or a connect, go straight to the sockets; there is no TLS state to
    // consult before a connection is up.
    if (count == 1 && purpose != WaitFor::Connect) {
      Tls* t = tls(channels[0]);
      // Given up at the end of this block, before sockWait, so that a send can go on while another
      // thread waits to receive on the same session.
      std::lock_guard<std::mutex> hold(t->lock);
      if (t->ssl != nullptr) {
        // Bytes the TLS library holds already are ready without the socket.
        if (purpose == WaitFor::Read && SSL_has_pending(t->ssl)) return WaitResult::Ready;
        // If the last receive stopped because the library had to write, a wait for Read becomes a
        // wait for Write; waiting for Read could then last until the timeout. During the handshake
        // setUp already passes the right purpose, so it is left alone.
        if (t->established) purpose = purpose == WaitFor::Read ? t->readWants : t->writeWants;
      }
    }
    return sockWait(sockets, count, purpose, wake, timeoutMs);
  }

 private:
  // Takes over the socket in either case: the record owns it on success, and it is closed when
  // there is no memory for the record.
  static IoError wrap(Channel socket, Channel* channel) {
    Tls* t = new (std::nothrow) Tls(socket);
    if (t == nullptr) {
      sockClose(socket);
      return IoError::NoMemory;
    }
    *channel = reinterpret_cast<Channel>(t);
    return IoError::None;
  }
  // TCP can connect a socket to itself when a call to a local port is given that same port as its
  // own. No partner is there, so it counts as refused.
  static IoError selfCheck(Channel session) {
    return sockIsSelfConnected(tls(session)->socket) ? IoError::Refused : IoError::None;
  }
  // A TLS call that did not go through: WouldBlock with what it waits for, or the failure.
  static IoError failure(Tls* t, int error, WaitFor* wants) {
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      *wants = error == SSL_ERROR_WANT_READ ? WaitFor::Read : WaitFor::Write;
      return IoError::WouldBlock;
    }
    // The socket's own failure is more exact than what the TLS library makes of it, so it goes
    // first.
    if (t->ioError != IoError::None) return t->ioError;
    return IoError::Reset;  // a broken record, or an end without close_notify
  }
  // Traces a failed handshake and hands the status back, so that setUp can return it in one step.
  // The error queue is emptied so that nothing is left for the thread's next TLS call.
  static uint16_t failed(bool caller, const std::string& partner, uint16_t status, const std::string& detail) {
    ERR_clear_error();
    traceLine(settings(), std::string(caller ? "call " : "listen ") + partner + ": " + tlsStatusWords(status) + " (" +
                              std::to_string(status) + (detail.empty() ? "" : ", " + detail) + ")");
    return status;
  }
  // The caller must hold lock_. Null contexts are accepted. A session that still uses a context
  // keeps it alive through its own reference.
  void freeContexts() {
    SSL_CTX_free(contexts_.caller);
    SSL_CTX_free(contexts_.listener);
    // Destroyed and made anew, not assigned: an assigned string may keep its heap buffer, which
    // an unloaded module would leave behind.
    contexts_.~Contexts();
    new (&contexts_) Contexts;
  }

  // Guards contexts_ and is held only for short steps, never during a lookup or a handshake.
  std::mutex lock_;
  Contexts contexts_;
};

}  // namespace

Backend& tlsBackend() {
  static constinit stream::Resident<OpenSslBackend> resident;
  return resident.get();
}

bool tlsCanListen() { return true; }

}  // namespace tlsnet
