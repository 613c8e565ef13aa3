// The resource identity store: the agent's own small certificate authority.
//
// One private JSON file holds the authority's certificate and key, the
// agent's TLS server certificate and key, and every member: a client
// certificate the agent issued or was given, by fingerprint, with its group
// and resource and whether it is an administrator, an invitation, revoked,
// and until when it is valid. The agent never creates a store (corvane-store
// provisions one); it reads it once, adds members when it issues credentials,
// marks members revoked, and rewrites the whole file privately.
//
// Certificates are X.509 with Ed25519 keys; private keys are PKCS#8 DER.
// A Store is not locked: its owner (the sideband service) serialises every
// use under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"
#include "base/timestamp.h"
#include "resourcesideband/frame.h"

struct gnutls_certificate_credentials_st;

namespace corvane::resourcesideband {

using SystemClock = std::chrono::system_clock;

inline constexpr base::Sentinel kIdentityMismatch{"shared store Agent identity mismatch"};
inline constexpr base::Sentinel kInvalidIdentity{"invalid_identity"};
// A server certificate and key that are not one pair.
inline constexpr base::Sentinel kKeyMismatch{"private key does not match the certificate"};

// Names of groups and resources: 1 to 64 characters, each an ASCII letter, a
// digit, '-', '.' or '_'.
[[nodiscard]] bool validName(std::string_view name);

// One issued or provisioned client certificate.
struct member {
  std::string Group;
  std::string Resource;
  bool Admin = false;
  bool Invitation = false;
  bool Revoked = false;
  base::Timestamp Expires;

  // Expired: now is after the end of validity.
  [[nodiscard]] bool expiredAt(SystemClock::time_point now) const {
    return now > Expires.toTimePoint();
  }
};

// The whole store file. Members by the fingerprint of their certificate,
// which keeps them sorted by fingerprint when written.
struct Store {
  std::string Agent;
  base::Bytes CA;          // DER of the authority's certificate
  base::Bytes CAKey;       // PKCS#8 DER of its key
  base::Bytes ServerCert;  // DER of the agent's TLS server certificate
  base::Bytes ServerKey;   // PKCS#8 DER of its key
  std::map<std::string, member, std::less<>> Members;

  // Makes a member certificate signed by the authority, records the member
  // (in memory only; the caller persists the store) and returns the
  // credential. Errors: kInvalidIdentity for a bad group or resource name,
  // else the failing step's (nothing recorded).
  [[nodiscard]] base::Result<Credential> issue(std::string_view group, std::string_view resource,
                                               bool admin, bool invitation,
                                               SystemClock::time_point expires);
};

// The store's text: indented by two spaces, members sorted, a final line
// feed.
[[nodiscard]] std::string storeText(const Store& s);
// Reads a store's text; members not known are ignored. The error says what
// did not parse. hasMembers tells whether "members" was present.
struct ParsedStore {
  Store store;
  bool hasMembers = false;
};
[[nodiscard]] base::Result<ParsedStore> parseStore(std::string_view text);
// Reads the store at path for the machine identity agent: the read error, the
// parse error, or kIdentityMismatch when "agent" differs or "members" is
// absent.
[[nodiscard]] base::Result<Store> loadStore(const std::string& path, std::string_view agent);

// Writes s to path privately and atomically: the missing directories (0700),
// an exclusive ".resource-*" file (0600) beside path, flushed, renamed over
// path. The first failing step's error; the old file stays as it was and no
// temporary file remains.
[[nodiscard]] base::Status WritePrivate(const std::string& path, const Store& s);

// A fresh Ed25519 key pair.
struct KeyPair {
  base::Bytes publicKey;  // the raw 32 bytes
  base::Bytes pkcs8;      // PKCS#8 DER of the private key
};
[[nodiscard]] base::Result<KeyPair> newKey();

// What every certificate the store makes has in common: a random serial
// below 2^128, a subject of one common name, validity from 60 s before now
// (for clocks a little behind) to notAfter, digital-signature key usage, and
// basic constraints that say it is not an authority.
struct CertificateTemplate {
  base::Bytes serial;  // big-endian, positive
  std::string commonName;
  SystemClock::time_point notBefore;
  SystemClock::time_point notAfter;
};
// ("template" is a C++ keyword.)
[[nodiscard]] base::Result<CertificateTemplate> certificateTemplate(std::string_view commonName,
                                                                    SystemClock::time_point notAfter);

// SHA-256 of a certificate's DER in 64 lowercase hexadecimal characters.
[[nodiscard]] std::string fingerprint(std::span<const std::uint8_t> der);
// 16 bytes from the secure random source as 32 lowercase hexadecimal
// characters. A failing random source is fatal.
[[nodiscard]] std::string randomID();

// TLS certificate credentials: the server certificate and key, and later the
// trust anchor for client certificates. Shared by every TLS session.
class TLSCredentials {
 public:
  TLSCredentials();
  ~TLSCredentials();
  TLSCredentials(const TLSCredentials&) = delete;
  TLSCredentials& operator=(const TLSCredentials&) = delete;

  [[nodiscard]] gnutls_certificate_credentials_st* get() const { return cred_; }
  // Makes the certificate (DER) the only trust anchor; its parse error.
  [[nodiscard]] base::Status trustOnly(std::span<const std::uint8_t> caDER);

 private:
  friend base::Result<std::shared_ptr<TLSCredentials>> pair(std::span<const std::uint8_t>,
                                                            std::span<const std::uint8_t>);
  gnutls_certificate_credentials_st* cred_ = nullptr;
};
// The server certificate from a certificate DER and a PKCS#8 key DER, loaded
// through PEM blocks; the loader's error, or kKeyMismatch when the key does
// not belong to the certificate.
[[nodiscard]] base::Result<std::shared_ptr<TLSCredentials>> pair(
    std::span<const std::uint8_t> certDER, std::span<const std::uint8_t> keyDER);

// Checks that der parses as a certificate; the parse error.
[[nodiscard]] base::Status parseCertificate(std::span<const std::uint8_t> der);

// Provisioning (corvane-store, tests): a store for the machine identity
// agent with a new self-signed authority and a server certificate signed by
// it, both valid until notAfter, and no members.
[[nodiscard]] base::Result<Store> provision(std::string_view agent,
                                            SystemClock::time_point notAfter);

}  // namespace corvane::resourcesideband
