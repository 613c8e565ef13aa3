#include "resourcesideband/identity.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <filesystem>

#include "base/check.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/os.h"
#include "base/path.h"
#include "resourcesideband/private_file.h"

namespace corvane::resourcesideband {

namespace json = base::json;
using base::Error;
using base::Result;
using base::Status;

namespace {

// Certificates start this long before they are made, for controllers whose
// clock runs a little behind the agent's.
constexpr std::chrono::seconds kBackdate{60};
constexpr std::size_t kMaxName = 64;
constexpr std::string_view kTempPrefix = ".resource-";

struct CrtFree {
  void operator()(gnutls_x509_crt_int* p) const { gnutls_x509_crt_deinit(p); }
};
struct KeyFree {
  void operator()(gnutls_x509_privkey_int* p) const { gnutls_x509_privkey_deinit(p); }
};
using CrtPtr = std::unique_ptr<gnutls_x509_crt_int, CrtFree>;
using KeyPtr = std::unique_ptr<gnutls_x509_privkey_int, KeyFree>;

Error tlsError(std::string_view what, int rc) {
  return Error(std::string(what) + ": " + gnutls_strerror(rc));
}

gnutls_datum_t datum(std::span<const std::uint8_t> b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// Takes a datum GnuTLS allocated and frees it.
base::Bytes takeDatum(gnutls_datum_t& d) {
  base::Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

Result<CrtPtr> importCertificate(std::span<const std::uint8_t> der, std::string_view what) {
  gnutls_x509_crt_t raw = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return tlsError(what, rc);
  CrtPtr crt(raw);
  const gnutls_datum_t d = datum(der);
  if (int rc = gnutls_x509_crt_import(raw, &d, GNUTLS_X509_FMT_DER); rc < 0) {
    return tlsError(what, rc);
  }
  return crt;
}

Result<KeyPtr> importKey(std::span<const std::uint8_t> der, std::string_view what) {
  gnutls_x509_privkey_t raw = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) return tlsError(what, rc);
  KeyPtr key(raw);
  const gnutls_datum_t d = datum(der);
  if (int rc = gnutls_x509_privkey_import_pkcs8(raw, &d, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
      rc < 0) {
    return tlsError(what, rc);
  }
  return key;
}

Result<KeyPtr> generateKey() {
  gnutls_x509_privkey_t raw = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) return tlsError("new key", rc);
  KeyPtr key(raw);
  if (int rc = gnutls_x509_privkey_generate(raw, GNUTLS_PK_EDDSA_ED25519,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0);
      rc < 0) {
    return tlsError("new key", rc);
  }
  return key;
}

Result<base::Bytes> pkcs8Of(gnutls_x509_privkey_t key) {
  gnutls_datum_t out{nullptr, 0};
  if (int rc = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr,
                                                 GNUTLS_PKCS_PLAIN, &out);
      rc < 0) {
    return tlsError("export key", rc);
  }
  return takeDatum(out);
}

std::time_t seconds(SystemClock::time_point t) { return SystemClock::to_time_t(t); }

enum class Kind { kAuthority, kServer, kClient };

// A certificate from the template for key, signed by issuer (itself when
// issuer is null), as DER.
Result<base::Bytes> makeCertificate(const CertificateTemplate& t, Kind kind,
                                    gnutls_x509_privkey_t key, gnutls_x509_crt_t issuer,
                                    gnutls_x509_privkey_t issuerKey,
                                    std::string_view dnsName = {}) {
  gnutls_x509_crt_t raw = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return tlsError("certificate", rc);
  CrtPtr crt(raw);
  int rc = gnutls_x509_crt_set_version(raw, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(raw, t.serial.data(), t.serial.size());
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(raw, seconds(t.notBefore));
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(raw, seconds(t.notAfter));
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(raw, GNUTLS_OID_X520_COMMON_NAME, 0, t.commonName.data(),
                                       static_cast<unsigned>(t.commonName.size()));
  }
  if (rc >= 0) rc = gnutls_x509_crt_set_key(raw, key);
  const bool authority = kind == Kind::kAuthority;
  if (rc >= 0) rc = gnutls_x509_crt_set_basic_constraints(raw, authority ? 1 : 0, -1);
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_key_usage(
        raw, authority ? GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN |
                             GNUTLS_KEY_CRL_SIGN
                       : GNUTLS_KEY_DIGITAL_SIGNATURE);
  }
  if (rc >= 0 && kind == Kind::kClient) {
    rc = gnutls_x509_crt_set_key_purpose_oid(raw, GNUTLS_KP_TLS_WWW_CLIENT, 0);
  }
  if (rc >= 0 && kind == Kind::kServer) {
    rc = gnutls_x509_crt_set_key_purpose_oid(raw, GNUTLS_KP_TLS_WWW_SERVER, 0);
    if (rc >= 0 && !dnsName.empty()) {
      rc = gnutls_x509_crt_set_subject_alt_name(raw, GNUTLS_SAN_DNSNAME, dnsName.data(),
                                                static_cast<unsigned>(dnsName.size()),
                                                GNUTLS_FSAN_APPEND);
    }
  }
  unsigned char id[64];
  std::size_t idSize = sizeof id;
  if (rc >= 0) rc = gnutls_x509_crt_get_key_id(raw, 0, id, &idSize);
  if (rc >= 0) rc = gnutls_x509_crt_set_subject_key_id(raw, id, idSize);
  if (rc >= 0 && issuer != nullptr) {
    unsigned char aki[64];
    std::size_t akiSize = sizeof aki;
    unsigned critical = 0;
    if (gnutls_x509_crt_get_subject_key_id(issuer, aki, &akiSize, &critical) >= 0) {
      rc = gnutls_x509_crt_set_authority_key_id(raw, aki, akiSize);
    }
  }
  // Ed25519 signs with its own fixed hash: no digest is chosen here.
  if (rc >= 0) {
    rc = gnutls_x509_crt_sign2(raw, issuer != nullptr ? issuer : raw,
                               issuerKey != nullptr ? issuerKey : key, GNUTLS_DIG_UNKNOWN, 0);
  }
  if (rc < 0) return tlsError("sign certificate", rc);
  gnutls_datum_t der{nullptr, 0};
  if (rc = gnutls_x509_crt_export2(raw, GNUTLS_X509_FMT_DER, &der); rc < 0) {
    return tlsError("export certificate", rc);
  }
  return takeDatum(der);
}

std::string pem(std::string_view label, std::span<const std::uint8_t> der) {
  const std::string b64 = base::base64Encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

Result<base::Bytes> keyID(gnutls_x509_crt_t crt) {
  unsigned char id[64];
  std::size_t n = sizeof id;
  if (int rc = gnutls_x509_crt_get_key_id(crt, 0, id, &n); rc < 0) return tlsError("key id", rc);
  return base::Bytes(id, id + n);
}

Result<base::Bytes> keyID(gnutls_x509_privkey_t key) {
  unsigned char id[64];
  std::size_t n = sizeof id;
  if (int rc = gnutls_x509_privkey_get_key_id(key, 0, id, &n); rc < 0) {
    return tlsError("key id", rc);
  }
  return base::Bytes(id, id + n);
}

// ---- The store's text ---------------------------------------------------

Error parseError(std::string text) { return Error("parse store: " + std::move(text)); }

Error wrongType(std::string_view field, const json::Value& v, std::string_view want) {
  return parseError("cannot decode " + std::string(json::kindName(v.kind())) + " into \"" +
                    std::string(field) + "\" of type " + std::string(want));
}

Status readText(std::string_view field, const json::Value& v, std::string& out) {
  if (v.asString() == nullptr) return wrongType(field, v, "string");
  out = *v.asString();
  return base::ok();
}

Status readBool(std::string_view field, const json::Value& v, bool& out) {
  if (v.asBool() == nullptr) return wrongType(field, v, "boolean");
  out = *v.asBool();
  return base::ok();
}

Status readBytes(std::string_view field, const json::Value& v, base::Bytes& out) {
  if (v.asString() == nullptr) return wrongType(field, v, "base64 string");
  auto b = base::base64Decode(*v.asString());
  if (!b) return parseError("\"" + std::string(field) + "\": " + b.error().text());
  out = std::move(*b);
  return base::ok();
}

Result<member> readMember(const std::string& fp, const json::Value& v) {
  const json::Object* o = v.asObject();
  if (o == nullptr) return wrongType("members." + fp, v, "object");
  member m;
  for (const auto& [name, value] : *o) {
    Status st;
    if (name == "group") {
      st = readText(name, value, m.Group);
    } else if (name == "resource") {
      st = readText(name, value, m.Resource);
    } else if (name == "admin") {
      st = readBool(name, value, m.Admin);
    } else if (name == "invitation") {
      st = readBool(name, value, m.Invitation);
    } else if (name == "revoked") {
      st = readBool(name, value, m.Revoked);
    } else if (name == "expires") {
      if (value.asString() == nullptr) return wrongType(name, value, "date-time string");
      auto t = base::parseRFC3339(*value.asString());
      if (!t) return parseError(t.error().text());
      m.Expires = *t;
    }
    CORVANE_RETURN_IF_ERROR(st);
  }
  return m;
}

}  // namespace

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string fingerprint(std::span<const std::uint8_t> der) {
  const base::Sha256Digest d = base::sha256(der);
  return base::hexEncode(d);
}

std::string randomID() {
  std::uint8_t b[16];
  // Without randomness no identity or incarnation is safe to hand out.
  if (Status st = base::randomBytes(b); !st) base::fatal("random source: " + st.error().text());
  return base::hexEncode(b);
}

Result<KeyPair> newKey() {
  CORVANE_ASSIGN_OR_RETURN(KeyPtr key, generateKey());
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{nullptr, 0};
  if (int rc = gnutls_x509_privkey_export_ecc_raw(key.get(), &curve, &x, nullptr, nullptr);
      rc < 0) {
    return tlsError("export public key", rc);
  }
  KeyPair kp;
  kp.publicKey = takeDatum(x);
  CORVANE_ASSIGN_OR_RETURN(kp.pkcs8, pkcs8Of(key.get()));
  return kp;
}

Result<CertificateTemplate> certificateTemplate(std::string_view commonName,
                                                SystemClock::time_point notAfter) {
  CertificateTemplate t;
  std::uint8_t serial[16];
  // DER integers are minimal: a first byte of zero (one draw in 256) would
  // make a serial that strict parsers refuse, so it is drawn again.
  do {
    CORVANE_RETURN_IF_ERROR(base::randomBytes(serial));
  } while (serial[0] == 0);
  // DER integers are signed: a leading zero keeps a set top bit positive.
  if ((serial[0] & 0x80) != 0) t.serial.push_back(0);
  t.serial.insert(t.serial.end(), std::begin(serial), std::end(serial));
  t.commonName = std::string(commonName);
  t.notBefore = SystemClock::now() - kBackdate;
  t.notAfter = notAfter;
  return t;
}

Result<Credential> Store::issue(std::string_view group, std::string_view resource, bool admin,
                                bool invitation, SystemClock::time_point expires) {
  if (!validName(group) || !validName(resource)) return Error(kInvalidIdentity);
  CORVANE_ASSIGN_OR_RETURN(KeyPtr key, generateKey());
  CORVANE_ASSIGN_OR_RETURN(base::Bytes keyDER, pkcs8Of(key.get()));
  CORVANE_ASSIGN_OR_RETURN(CrtPtr caCrt, importCertificate(CA, "authority certificate"));
  CORVANE_ASSIGN_OR_RETURN(KeyPtr caKey, importKey(CAKey, "authority key"));
  CORVANE_ASSIGN_OR_RETURN(CertificateTemplate t, certificateTemplate(randomID(), expires));
  CORVANE_ASSIGN_OR_RETURN(base::Bytes der, makeCertificate(t, Kind::kClient, key.get(),
                                                            caCrt.get(), caKey.get()));
  member m;
  m.Group = std::string(group);
  m.Resource = std::string(resource);
  m.Admin = admin;
  m.Invitation = invitation;
  m.Expires = base::Timestamp::fromTimePoint(expires);
  Members[fingerprint(der)] = std::move(m);
  Credential c;
  c.Agent = Agent;
  c.Group = std::string(group);
  c.Resource = std::string(resource);
  c.CA = CA;
  c.Certificate = std::move(der);
  c.Key = std::move(keyDER);
  c.Invitation = invitation;
  return c;
}

std::string storeText(const Store& s) {
  json::Writer w(2);
  w.beginObject();
  w.key("agent").string(s.Agent);
  w.key("ca").string(base::base64Encode(s.CA));
  w.key("ca_key").string(base::base64Encode(s.CAKey));
  w.key("server_certificate").string(base::base64Encode(s.ServerCert));
  w.key("server_key").string(base::base64Encode(s.ServerKey));
  w.key("members").beginObject();
  for (const auto& [fp, m] : s.Members) {
    w.key(fp).beginObject();
    w.key("group").string(m.Group);
    w.key("resource").string(m.Resource);
    if (m.Admin) w.key("admin").boolean(true);
    if (m.Invitation) w.key("invitation").boolean(true);
    if (m.Revoked) w.key("revoked").boolean(true);
    w.key("expires").string(base::formatRFC3339(m.Expires));
    w.endObject();
  }
  w.endObject();
  w.endObject();
  // Strings and booleans only: the writer cannot fail.
  std::string text = std::move(w).finish().value_or(std::string("{}"));
  text.push_back('\n');
  return text;
}

Result<ParsedStore> parseStore(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return parseError(v.error().text());
  const json::Object* o = v->asObject();
  if (o == nullptr) return wrongType("store", *v, "object");
  ParsedStore p;
  for (const auto& [name, value] : *o) {
    Status st;
    if (name == "agent") {
      st = readText(name, value, p.store.Agent);
    } else if (name == "ca") {
      st = readBytes(name, value, p.store.CA);
    } else if (name == "ca_key") {
      st = readBytes(name, value, p.store.CAKey);
    } else if (name == "server_certificate") {
      st = readBytes(name, value, p.store.ServerCert);
    } else if (name == "server_key") {
      st = readBytes(name, value, p.store.ServerKey);
    } else if (name == "members") {
      if (value.isNull()) continue;  // as good as absent
      const json::Object* ms = value.asObject();
      if (ms == nullptr) return wrongType(name, value, "object");
      p.hasMembers = true;
      for (const auto& [fp, mv] : *ms) {
        CORVANE_ASSIGN_OR_RETURN(member m, readMember(fp, mv));
        p.store.Members[fp] = std::move(m);
      }
    }
    CORVANE_RETURN_IF_ERROR(st);
  }
  return p;
}

Result<Store> loadStore(const std::string& path, std::string_view agent) {
  CORVANE_ASSIGN_OR_RETURN(const std::string text, base::os::readWholeFile(path));
  CORVANE_ASSIGN_OR_RETURN(ParsedStore p, parseStore(text));
  if (p.store.Agent != agent || !p.hasMembers) return Error(kIdentityMismatch);
  return std::move(p.store);
}

Status WritePrivate(const std::string& path, const Store& s) {
  const std::string text = storeText(s);
  std::string dir = base::utf8Text(base::fsPath(path).parent_path());
  if (dir.empty()) dir = ".";
  CORVANE_RETURN_IF_ERROR(privatefile::makeDirs(dir));
  CORVANE_ASSIGN_OR_RETURN(const std::string temp, privatefile::writeNew(dir, kTempPrefix, text));
  if (Status st = privatefile::replace(temp, path); !st) {
    privatefile::remove(temp);
    return st;
  }
  return base::ok();
}

TLSCredentials::TLSCredentials() = default;

TLSCredentials::~TLSCredentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

Status TLSCredentials::trustOnly(std::span<const std::uint8_t> caDER) {
  CORVANE_RETURN_IF_ERROR(parseCertificate(caDER));
  const gnutls_datum_t d = datum(caDER);
  if (int rc = gnutls_certificate_set_x509_trust_mem(cred_, &d, GNUTLS_X509_FMT_DER); rc < 0) {
    return tlsError("trust authority", rc);
  }
  return base::ok();
}

Result<std::shared_ptr<TLSCredentials>> pair(std::span<const std::uint8_t> certDER,
                                             std::span<const std::uint8_t> keyDER) {
  auto creds = std::make_shared<TLSCredentials>();
  if (int rc = gnutls_certificate_allocate_credentials(&creds->cred_); rc < 0) {
    return tlsError("credentials", rc);
  }
  const std::string certPem = pem("CERTIFICATE", certDER);
  const std::string keyPem = pem("PRIVATE KEY", keyDER);
  const gnutls_datum_t c = datum(base::asBytes(certPem));
  const gnutls_datum_t k = datum(base::asBytes(keyPem));
  if (int rc = gnutls_certificate_set_x509_key_mem2(creds->cred_, &c, &k, GNUTLS_X509_FMT_PEM,
                                                    nullptr, 0);
      rc < 0) {
    return tlsError("load server certificate", rc);
  }
  // The loader does not notice an Ed25519 key of another certificate.
  CORVANE_ASSIGN_OR_RETURN(CrtPtr crt, importCertificate(certDER, "server certificate"));
  CORVANE_ASSIGN_OR_RETURN(KeyPtr key, importKey(keyDER, "server key"));
  CORVANE_ASSIGN_OR_RETURN(const base::Bytes crtID, keyID(crt.get()));
  CORVANE_ASSIGN_OR_RETURN(const base::Bytes keyId, keyID(key.get()));
  if (crtID != keyId) return Error(kKeyMismatch);
  return creds;
}

Status parseCertificate(std::span<const std::uint8_t> der) {
  CORVANE_ASSIGN_OR_RETURN(CrtPtr crt, importCertificate(der, "parse certificate"));
  return base::ok();
}

Result<Store> provision(std::string_view agent, SystemClock::time_point notAfter) {
  Store s;
  s.Agent = std::string(agent);
  CORVANE_ASSIGN_OR_RETURN(KeyPtr caKey, generateKey());
  CORVANE_ASSIGN_OR_RETURN(CertificateTemplate caT,
                           certificateTemplate("corvane resource authority " + s.Agent, notAfter));
  CORVANE_ASSIGN_OR_RETURN(s.CA,
                           makeCertificate(caT, Kind::kAuthority, caKey.get(), nullptr, nullptr));
  CORVANE_ASSIGN_OR_RETURN(s.CAKey, pkcs8Of(caKey.get()));
  CORVANE_ASSIGN_OR_RETURN(CrtPtr caCrt, importCertificate(s.CA, "authority certificate"));
  CORVANE_ASSIGN_OR_RETURN(KeyPtr serverKey, generateKey());
  CORVANE_ASSIGN_OR_RETURN(CertificateTemplate srvT, certificateTemplate(s.Agent, notAfter));
  CORVANE_ASSIGN_OR_RETURN(s.ServerCert, makeCertificate(srvT, Kind::kServer, serverKey.get(),
                                                         caCrt.get(), caKey.get(), s.Agent));
  CORVANE_ASSIGN_OR_RETURN(s.ServerKey, pkcs8Of(serverKey.get()));
  return s;
}

}  // namespace corvane::resourcesideband
