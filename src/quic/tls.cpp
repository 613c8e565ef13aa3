// TLS 1.3 for QUIC through GnuTLS: sessions, trust policies, certificates.
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "quic/internal.h"
#include "quic/udp.h"  // inet_pton

namespace corvane::quic {

namespace detail {

namespace {

// TLS 1.3 only, AES-GCM before ChaCha20 (this GnuTLS does AES-GCM about
// fifteen times faster where the CPU has AES instructions), no middlebox
// compatibility mode (QUIC has no use for it).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE";

ConnCore* coreOf(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return static_cast<ConnCore*>(ref->user_data);
}

// Only the leaf's SHA-256 counts: no chain, no name. A GnuTLS callback: an
// exception (allocation) refuses the certificate instead of crossing into C.
int verifyPin(gnutls_session_t s) noexcept try {
  ConnCore* c = coreOf(s);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (certs == nullptr || n == 0) {
    c->verifyErr = base::Error::withText(kCertificateRejected, "server sent no certificate");
    return -1;
  }
  const base::Sha256Digest got =
      base::sha256(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  if (got != c->pin) {
    c->verifyErr =
        base::Error::withText(kCertificateRejected, "server certificate fingerprint mismatch");
    return -1;
  }
  return 0;
} catch (...) {
  return -1;
}

int checkAlpn(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) noexcept {
  gnutls_datum_t p;
  // With the mandatory flag GnuTLS already refuses a client that offered
  // none of ours; a client that offered no ALPN at all is refused here.
  if (gnutls_alpn_get_selected_protocol(s, &p) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

std::vector<gnutls_datum_t> alpnDatums(const std::vector<std::string>& alpn) {
  std::vector<gnutls_datum_t> v;
  for (const auto& a : alpn) {
    v.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                 static_cast<unsigned>(a.size())});
  }
  return v;
}

bool isIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

base::Status newSession(ConnCore& c, unsigned flags) {
  gnutls_session_t s = nullptr;
  if (int rc = gnutls_init(&s, flags); rc != 0) return tlsError("gnutls_init", rc);
  c.tls.reset(s);
  if (int rc = gnutls_priority_set_direct(s, kPriority, nullptr); rc != 0) {
    return tlsError("gnutls_priority_set_direct", rc);
  }
  return base::ok();
}

}  // namespace

base::Error tlsError(std::string_view what, int rc) {
  return base::Error(std::string(what) + ": " + gnutls_strerror(rc));
}

base::Status setupClientTls(ConnCore& c, const DialConfig& cfg, const std::string& serverName) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc != 0) {
    return tlsError("gnutls_certificate_allocate_credentials", rc);
  }
  c.cred = wrapCred(cred);
  c.trust = cfg.trust;
  c.pin = cfg.pin;
  switch (cfg.trust) {
    case TrustMode::kVerify: {
      // The system roots when they load; a missing store is not fatal
      // because the CA PEM may be all that is trusted.
      (void)gnutls_certificate_set_x509_system_trust(cred);
      if (!cfg.caPem.empty()) {
        gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg.caPem.data())),
                         static_cast<unsigned>(cfg.caPem.size())};
        const int n = gnutls_certificate_set_x509_trust_mem(cred, &d, GNUTLS_X509_FMT_PEM);
        if (n < 0) return tlsError("CA certificates", n);
        if (n == 0) return base::Error("CA file contains no certificates");
      }
      break;
    }
    case TrustMode::kPinSha256:
      gnutls_certificate_set_verify_function(cred, verifyPin);
      break;
    case TrustMode::kInsecure:
      break;
  }
  CORVANE_RETURN_IF_ERROR(newSession(c, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA));
  gnutls_session_t s = c.tls.get();
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) {
    return base::Error("ngtcp2_crypto_gnutls_configure_client_session failed");
  }
  gnutls_session_set_ptr(s, &c.connRef);
  if (int rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred); rc != 0) {
    return tlsError("gnutls_credentials_set", rc);
  }
  c.alpnWanted = cfg.alpn;
  std::vector<gnutls_datum_t> protos = alpnDatums(c.alpnWanted);
  if (int rc = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                         GNUTLS_ALPN_MANDATORY);
      rc != 0) {
    return tlsError("gnutls_alpn_set_protocols", rc);
  }
  if (!serverName.empty() && !isIpLiteral(serverName)) {
    if (int rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
        rc != 0) {
      return tlsError("gnutls_server_name_set", rc);
    }
  }
  if (cfg.trust == TrustMode::kVerify) {
    // Chain to a trusted root and the name (DNS or IP) in the certificate.
    gnutls_session_set_verify_cert(s, serverName.c_str(), 0);
  }
  return base::ok();
}

base::Result<CredPtr> serverCredentials(const Certificate& cert) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc != 0) {
    return tlsError("gnutls_certificate_allocate_credentials", rc);
  }
  CredPtr p = wrapCred(cred);
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.certPem.data())),
                   static_cast<unsigned>(cert.certPem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.keyPem.data())),
                   static_cast<unsigned>(cert.keyPem.size())};
  if (int rc = gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM); rc < 0) {
    return tlsError("server certificate", rc);
  }
  return p;
}

base::Status setupServerTls(ConnCore& c, const CredPtr& cred,
                            const std::vector<std::string>& alpn) {
  c.cred = cred;
  CORVANE_RETURN_IF_ERROR(
      newSession(c, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA));
  gnutls_session_t s = c.tls.get();
  gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, checkAlpn);
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) {
    return base::Error("ngtcp2_crypto_gnutls_configure_server_session failed");
  }
  gnutls_session_set_ptr(s, &c.connRef);
  if (int rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get()); rc != 0) {
    return tlsError("gnutls_credentials_set", rc);
  }
  c.alpnWanted = alpn;
  std::vector<gnutls_datum_t> protos = alpnDatums(c.alpnWanted);
  if (int rc = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                         GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      rc != 0) {
    return tlsError("gnutls_alpn_set_protocols", rc);
  }
  return base::ok();
}

base::Error chainFailure(ConnCore& c) {
  if (c.server || c.trust != TrustMode::kVerify || !c.tls) return {};
  const unsigned status = gnutls_session_get_verify_cert_status(c.tls.get());
  if (status == 0) return {};
  gnutls_datum_t text{nullptr, 0};
  std::string why = "server certificate rejected";
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
    why += ": ";
    why.append(reinterpret_cast<const char*>(text.data), text.size);
    gnutls_free(text.data);
    while (!why.empty() && why.back() == ' ') why.pop_back();
  }
  return base::Error::withText(kCertificateRejected, why);
}

void readHandshakeResult(ConnCore& c) {
  gnutls_session_t s = c.tls.get();
  gnutls_datum_t p;
  if (gnutls_alpn_get_selected_protocol(s, &p) == 0) {
    std::string got(reinterpret_cast<const char*>(p.data), p.size);
    if (std::find(c.alpnWanted.begin(), c.alpnWanted.end(), got) != c.alpnWanted.end()) {
      c.alpn = std::move(got);
    }
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (certs != nullptr && n > 0) c.peerCert.assign(certs[0].data, certs[0].data + certs[0].size);
}

}  // namespace detail

namespace {

struct X509Free {
  void operator()(gnutls_x509_crt_int* p) const { gnutls_x509_crt_deinit(p); }
};
struct KeyFree {
  void operator()(gnutls_x509_privkey_int* p) const { gnutls_x509_privkey_deinit(p); }
};
struct DatumFree {
  void operator()(gnutls_datum_t* d) const { gnutls_free(d->data); }
};

base::Result<std::string> exportPem(int (*fn)(void*, gnutls_x509_crt_fmt_t, gnutls_datum_t*),
                                    void* obj) {
  gnutls_datum_t d{nullptr, 0};
  if (int rc = fn(obj, GNUTLS_X509_FMT_PEM, &d); rc < 0) return detail::tlsError("export", rc);
  std::unique_ptr<gnutls_datum_t, DatumFree> guard(&d);
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace

base::Result<Certificate> generateSelfSigned(const std::vector<std::string>& names) {
  using detail::tlsError;
  gnutls_x509_privkey_t keyRaw = nullptr;
  if (int rc = gnutls_x509_privkey_init(&keyRaw); rc < 0) return tlsError("privkey init", rc);
  std::unique_ptr<gnutls_x509_privkey_int, KeyFree> key(keyRaw);
  if (int rc = gnutls_x509_privkey_generate(keyRaw, GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return tlsError("generate key", rc);
  }
  gnutls_x509_crt_t crtRaw = nullptr;
  if (int rc = gnutls_x509_crt_init(&crtRaw); rc < 0) return tlsError("certificate init", rc);
  std::unique_ptr<gnutls_x509_crt_int, X509Free> crt(crtRaw);

  std::uint8_t serial[16];
  CORVANE_RETURN_IF_ERROR(base::randomBytes(serial));
  serial[0] &= 0x7f;  // a positive integer
  const std::time_t t = std::time(nullptr);
  const std::string cn = names.empty() ? std::string("corvane") : names.front();
  int rc = gnutls_x509_crt_set_version(crtRaw, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crtRaw, serial, sizeof serial);
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crtRaw, t - 3600);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crtRaw, t + 365 * 24 * 3600);
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(crtRaw, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                       static_cast<unsigned>(cn.size()));
  }
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crtRaw, keyRaw);
  // Its own root: usable as the trust anchor of a CA-verifying client.
  if (rc >= 0) rc = gnutls_x509_crt_set_basic_constraints(crtRaw, 1, -1);
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_key_usage(crtRaw,
                                       GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
  }
  if (rc >= 0) rc = gnutls_x509_crt_set_key_purpose_oid(crtRaw, GNUTLS_KP_TLS_WWW_SERVER, 0);
  for (const std::string& name : names) {
    if (rc < 0) break;
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET, name.c_str(), &a4) == 1) {
      rc = gnutls_x509_crt_set_subject_alt_name(crtRaw, GNUTLS_SAN_IPADDRESS, &a4, sizeof a4,
                                                GNUTLS_FSAN_APPEND);
    } else if (inet_pton(AF_INET6, name.c_str(), &a6) == 1) {
      rc = gnutls_x509_crt_set_subject_alt_name(crtRaw, GNUTLS_SAN_IPADDRESS, &a6, sizeof a6,
                                                GNUTLS_FSAN_APPEND);
    } else {
      rc = gnutls_x509_crt_set_subject_alt_name(crtRaw, GNUTLS_SAN_DNSNAME, name.data(),
                                                static_cast<unsigned>(name.size()),
                                                GNUTLS_FSAN_APPEND);
    }
  }
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crtRaw, crtRaw, keyRaw, GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return tlsError("self-signed certificate", rc);

  Certificate out;
  gnutls_datum_t der{nullptr, 0};
  if (rc = gnutls_x509_crt_export2(crtRaw, GNUTLS_X509_FMT_DER, &der); rc < 0) {
    return tlsError("export certificate", rc);
  }
  {
    std::unique_ptr<gnutls_datum_t, DatumFree> guard(&der);
    out.der.assign(der.data, der.data + der.size);
  }
  out.sha256 = base::sha256(out.der);
  CORVANE_ASSIGN_OR_RETURN(
      out.certPem, exportPem(
                       [](void* o, gnutls_x509_crt_fmt_t f, gnutls_datum_t* d) {
                         return gnutls_x509_crt_export2(static_cast<gnutls_x509_crt_t>(o), f, d);
                       },
                       crtRaw));
  CORVANE_ASSIGN_OR_RETURN(out.keyPem, exportPem(
                                           [](void* o, gnutls_x509_crt_fmt_t f, gnutls_datum_t* d) {
                                             return gnutls_x509_privkey_export2(
                                                 static_cast<gnutls_x509_privkey_t>(o), f, d);
                                           },
                                           keyRaw));
  return out;
}

}  // namespace corvane::quic
