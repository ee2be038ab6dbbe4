// SPDX-License-Identifier: MIT
// dvrcheck's report of the tlsnet settings ([TLSNET] and the TLSNET_ variables over it): each
// file found and readable, the key kept from other users and matching the certificate, the
// certificate within its days, and its chain verified against the trust anchors. The settings
// are read by tlsnet's own reader; the certificates with the system's OpenSSL (Linux).
#include "tlsnet_settings.h"

#include <cstdio>
#include <string>

#include "settings.h"
#include "tlsnet.h"

#ifdef DVRCHECK_TLSNET_OPENSSL
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#endif

namespace {

// Prints the settings, then tests them: entries that do not go together, files that do not open, a
// key file open to others, and last the certificates themselves. checkTlsnetSettings does the
// first part and calls checkCertificates only for a certificate file that opens. The checks report
// through problem, which prints the line and raises this counter, so the number returned matches
// the PROBLEM lines printed. The counter is shared by the whole file and reset when a report
// starts, so two reports must not run at the same time.
int gProblems = 0;

void problem(const char* indent, const std::string& text) {
  std::printf("%sPROBLEM: %s\n", indent, text.c_str());
  ++gProblems;
}

bool readable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

#ifdef DVRCHECK_TLSNET_OPENSSL
// Null stands both for a file that does not open and for one without the wanted PEM block, so the
// callers test the file first. The result belongs to the caller, who frees it with the matching
// OpenSSL call.
template <typename T, typename Read>
T* readPem(const std::string& path, Read read) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  T* value = read(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return value;
}

void checkCertificates(const tlsnet::Settings& s, const char* indent) {
  X509* cert = readPem<X509>(s.certificate, PEM_read_X509);
  if (cert == nullptr) {
    problem(indent, "CERTIFICATE " + s.certificate + " holds no PEM certificate");
    return;
  }
  // X509_cmp_current_time is negative for a time already past and positive for one still to come:
  // a notAfter of yesterday gives -1 and reports expiry, a notBefore of tomorrow gives 1.
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) problem(indent, "CERTIFICATE " + s.certificate + " has expired");
  else if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0)
    problem(indent, "CERTIFICATE " + s.certificate + " is not valid yet");
  else std::printf("%scertificate: within its days of validity\n", indent);
  // The key, if it can be read (its check above said why not).
  if (!s.key.empty() && tlsnet::checkKeyFile(s.key) == 0) {
    EVP_PKEY* key = readPem<EVP_PKEY>(s.key, PEM_read_PrivateKey);
    if (key == nullptr) problem(indent, "KEY " + s.key + " holds no PEM private key without a password");
    else if (X509_check_private_key(cert, key) != 1) problem(indent, "KEY " + s.key + " does not match " + s.certificate);
    else std::printf("%skey: matches the certificate\n", indent);
    EVP_PKEY_free(key);
  }
  X509_STORE* store = X509_STORE_new();
  bool loaded = s.trust.empty() ? X509_STORE_set_default_paths(store) == 1
                                : X509_STORE_load_file(store, s.trust.c_str()) == 1;
  if (!loaded) {
    problem(indent, "TRUST " + s.trust + " holds no PEM certificates");
  } else {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    STACK_OF(X509)* chain = sk_X509_new_null();
    // The certificates after the first in the CERTIFICATE file are its chain.
    if (std::FILE* f = std::fopen(s.certificate.c_str(), "rb")) {
      // This one is already held in cert, so it is read only to move the file position past it.
      // With three certificates in the file, the loop pushes the second and third and stops when
      // the read returns null.
      X509* first = PEM_read_X509(f, nullptr, nullptr, nullptr);
      X509_free(first);
      while (X509* more = PEM_read_X509(f, nullptr, nullptr, nullptr)) sk_X509_push(chain, more);
      std::fclose(f);
    }
    // The chain is passed as untrusted helpers: they can link cert to an anchor, but only the
    // store says what an anchor is. The context borrows store, cert and chain, so they are freed
    // only after the verification.
    X509_STORE_CTX_init(ctx, store, cert, chain);
    if (X509_verify_cert(ctx) == 1)
      std::printf("%schain: verifies against %s\n", indent, s.trust.empty() ? "the system's trust anchors" : s.trust.c_str());
    else
      problem(indent, "the chain of " + s.certificate + " does not verify against " +
                          (s.trust.empty() ? std::string("the system's trust anchors") : s.trust) + ": " +
                          X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    sk_X509_pop_free(chain, X509_free);
    X509_STORE_CTX_free(ctx);
  }
  X509_STORE_free(store);
  X509_free(cert);
}
#endif

}  // namespace

int checkTlsnetSettings(const std::string& configFile, const char* indent) {
  gProblems = 0;
  tlsnet::Settings s = tlsnet::readSettingsFrom(configFile);
  std::printf("%stlsnet settings ([TLSNET] of %s, TLSNET_ variables over it):\n", indent,
              s.source.empty() ? "no file" : s.source.c_str());
  if (!s.problem.empty()) problem(indent, s.problem);
  std::printf("%s  CERTIFICATE=%s KEY=%s TRUST=%s\n", indent, s.certificate.empty() ? "(none)" : s.certificate.c_str(),
              s.key.empty() ? "(none)" : s.key.c_str(), s.trust.empty() ? "(the system's)" : s.trust.c_str());
  std::printf("%s  REQUIRE_CLIENT_CERTIFICATE=%d MINIMUM_VERSION=%s HANDSHAKE_TIMEOUT=%u\n", indent,
              s.requireClientCertificate ? 1 : 0, s.tls13Only ? "1.3" : "1.2", static_cast<unsigned>(s.handshakeTimeoutMs));
  if (s.insecureNoVerification) problem(indent, "INSECURE_NO_VERIFICATION=1: calls take any listener unverified");
  // One set and one empty makes the two sides differ; both set or both empty passes here.
  if (s.certificate.empty() != s.key.empty()) problem(indent, "CERTIFICATE and KEY go together");
  if (s.certificate.empty()) std::printf("%s  no certificate: calls only, and no listener\n", indent);
  for (auto [key, path] : {std::pair<const char*, std::string>{"CERTIFICATE", s.certificate}, {"KEY", s.key}, {"TRUST", s.trust}})
    if (!path.empty() && !readable(path)) problem(indent, std::string(key) + " " + path + " cannot be read");
  // The readable test comes first so that a key that does not open gets only the line from the
  // loop above.
  if (!s.key.empty() && readable(s.key) && tlsnet::checkKeyFile(s.key) == TLSNET_KEY_EXPOSED)
    problem(indent, "KEY " + s.key + " can be read by other users (or is another user's link): tlsnet refuses it");
#ifdef DVRCHECK_TLSNET_OPENSSL
  if (!s.certificate.empty() && readable(s.certificate)) checkCertificates(s, indent);
#else
  std::printf("%s  (the certificates are checked by the Linux dvrcheck)\n", indent);
#endif
  std::printf("%stlsnet settings: %d problem%s\n", indent, gProblems, gProblems == 1 ? "" : "s");
  return gProblems;
}
