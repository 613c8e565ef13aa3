// A controller of the resource sideband for tests: a real GnuTLS TLS 1.3
// client over a "cr1_tls" tunnel, reading and writing sideband frames.
//
//   SidebandClient c(sid, "controller-1", cred, toAgent);
//   router.add(c);                        // agent's "cr1_tls" reach c.deliver
//   ASSERT_TRUE(c.handshake());
//   auto welcome = c.next();              // the first frame
//   auto r = c.call(c.request("list"));   // a request and its result
//
// toAgent carries one "cr1_tls" message to the agent (Link::Handle in unit
// tests, the test relay's session in integration tests). The agent's own
// "cr1_tls" messages must reach deliver(), from any thread. Everything else
// is called from the test's thread. Waits are bounded (10 s by default), so a
// fault fails the test instead of hanging it.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "protocol/protocol.h"
#include "resourcesideband/frame.h"

namespace corvane::testsupport {

namespace rs = resourcesideband;

struct SidebandSettings {
  bool forceCertificate = false;  // send the certificate even to a server that lists another CA
  bool offerAlpn = true;
  bool sendCertificate = true;
  std::chrono::milliseconds wait{10000};
};

class SidebandClient {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Settings = SidebandSettings;

  SidebandClient(std::string sid, std::string controller, rs::Credential cred,
                 std::function<base::Status(const protocol::Message&)> toAgent,
                 Settings settings = {})
      : sid_(std::move(sid)),
        controller_(std::move(controller)),
        cred_(std::move(cred)),
        toAgent_(std::move(toAgent)),
        settings_(settings) {}
  SidebandClient(std::string sid, std::string controller, rs::Credential cred,
                 std::function<base::Status(const protocol::Message&)> toAgent, Clock clock)
      : SidebandClient(std::move(sid), std::move(controller), std::move(cred), std::move(toAgent)) {
    clock_ = std::move(clock);
  }
  ~SidebandClient() {
    if (session_ != nullptr) gnutls_deinit(session_);
    if (creds_ != nullptr) gnutls_certificate_free_credentials(creds_);
  }
  SidebandClient(const SidebandClient&) = delete;
  SidebandClient& operator=(const SidebandClient&) = delete;

  const std::string& sid() const { return sid_; }
  void setClock(Clock c) { clock_ = std::move(c); }

  // Bytes the agent sent on this tunnel.
  void deliver(base::Bytes b) {
    {
      std::lock_guard lock(mu_);
      in_.insert(in_.end(), b.begin(), b.end());
      ++chunksIn_;
    }
    cv_.notify_all();
  }
  std::size_t chunksReceived() {
    std::lock_guard lock(mu_);
    return chunksIn_;
  }

  // Runs the TLS handshake; the error text on failure.
  base::Status handshake() {
    if (gnutls_certificate_allocate_credentials(&creds_) < 0) return base::Error("credentials");
    if (settings_.sendCertificate) {
      const std::string certPem = pem("CERTIFICATE", cred_.Certificate);
      const std::string keyPem = pem("PRIVATE KEY", cred_.Key);
      gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(certPem.data())),
                       static_cast<unsigned>(certPem.size())};
      gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())),
                       static_cast<unsigned>(keyPem.size())};
      if (int rc = gnutls_certificate_set_x509_key_mem2(creds_, &c, &k, GNUTLS_X509_FMT_PEM,
                                                        nullptr, 0);
          rc < 0) {
        return base::Error(std::string("client key: ") + gnutls_strerror(rc));
      }
    }
    gnutls_datum_t ca{const_cast<unsigned char*>(cred_.CA.data()),
                      static_cast<unsigned>(cred_.CA.size())};
    if (gnutls_certificate_set_x509_trust_mem(creds_, &ca, GNUTLS_X509_FMT_DER) < 0) {
      return base::Error("trust");
    }
    unsigned flags = GNUTLS_CLIENT;
    if (settings_.forceCertificate) flags |= GNUTLS_FORCE_CLIENT_CERT;
    if (gnutls_init(&session_, flags) < 0) return base::Error("init");
    gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds_);
    gnutls_session_set_verify_cert(session_, nullptr, 0);
    if (settings_.offerAlpn) {
      static const char kProto[] = "controller-resource.v1";
      gnutls_datum_t p{reinterpret_cast<unsigned char*>(const_cast<char*>(kProto)),
                       sizeof kProto - 1};
      gnutls_alpn_set_protocols(session_, &p, 1, 0);
    }
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_push_function(session_, &SidebandClient::push);
    gnutls_transport_set_pull_function(session_, &SidebandClient::pull);
    gnutls_transport_set_pull_timeout_function(session_, &SidebandClient::pullTimeout);
    gnutls_handshake_set_timeout(session_, static_cast<unsigned>(settings_.wait.count()));
    gnutls_record_set_timeout(session_, static_cast<unsigned>(settings_.wait.count()));
    int rc = 0;
    do {
      rc = gnutls_handshake(session_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0) return base::Error(std::string("handshake: ") + gnutls_strerror(rc));
    return base::ok();
  }

  // Writes raw bytes into the TLS session (a frame line, or a bad one).
  base::Status sendRaw(std::string_view line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = gnutls_record_send(session_, line.data() + done, line.size() - done);
      if (n < 0) return base::Error(std::string("send: ") + gnutls_strerror(static_cast<int>(n)));
      done += static_cast<std::size_t>(n);
    }
    return base::ok();
  }
  base::Status send(const rs::Frame& f) {
    auto text = rs::encodeFrame(f);
    if (!text) return text.error();
    return sendRaw(*text + "\n");
  }

  // A request frame with a fresh id, this peer's generation and a deadline
  // 5 s ahead.
  rs::Frame request(std::string op, std::string incarnation = {}) {
    rs::Frame f;
    f.Op = std::move(op);
    f.ID = "r" + std::to_string(++ids_);
    f.Generation = generation;
    f.Deadline = std::to_string(rs::unixMillis(now()) + 5000);
    f.Incarnation = std::move(incarnation);
    return f;
  }

  // The next frame from the agent (kept ones first); an error when the
  // session ends or nothing comes in time.
  base::Result<rs::Frame> next() {
    if (!kept_.empty()) {
      rs::Frame f = std::move(kept_.front());
      kept_.pop_front();
      return f;
    }
    return readOne();
  }
  // The next frame with this op; the others are kept for next().
  base::Result<rs::Frame> nextOp(std::string_view op) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->Op == op) {
        rs::Frame f = std::move(*it);
        kept_.erase(it);
        return f;
      }
    }
    for (;;) {
      auto f = readOne();
      if (!f || f->Op == op) return f;
      kept_.push_back(std::move(*f));
    }
  }
  // Sends f and returns its "result"; other frames are kept for next().
  base::Result<rs::Frame> call(const rs::Frame& f) {
    if (auto st = send(f); !st) return st.error();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->Op == "result" && it->ID == f.ID) {
        rs::Frame r = std::move(*it);
        kept_.erase(it);
        return r;
      }
    }
    for (;;) {
      auto r = readOne();
      if (!r) return r;
      if (r->Op == "result" && r->ID == f.ID) return r;
      kept_.push_back(std::move(*r));
    }
  }
  // Frames read and not yet taken.
  std::deque<rs::Frame>& kept() { return kept_; }

  std::string generation;

 private:
  std::chrono::system_clock::time_point now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
  }

  base::Result<rs::Frame> readOne() {
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return rs::parseFrame(line);
      }
      char tmp[16384];
      const ssize_t n = gnutls_record_recv(session_, tmp, sizeof tmp);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n == 0) return base::Error(base::kEOF);
      if (n < 0) return base::Error(std::string("recv: ") + gnutls_strerror(static_cast<int>(n)));
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  static std::string pem(std::string_view label, const base::Bytes& der) {
    const std::string b64 = base::base64Encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
  }

  static ssize_t push(gnutls_transport_ptr_t self, const void* data, std::size_t size) {
    auto* c = static_cast<SidebandClient*>(self);
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t off = 0; off < size; off += 16384) {
      const std::size_t n = std::min<std::size_t>(16384, size - off);
      protocol::Message m{{"type", "cr1_tls"},
                          {"sid", c->sid_},
                          {"controller_id", c->controller_},
                          {"data", base::base64Encode(std::span<const std::uint8_t>(p + off, n))}};
      if (!c->toAgent_(m)) {
        gnutls_transport_set_errno(c->session_, EIO);
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t size) {
    auto* c = static_cast<SidebandClient*>(self);
    std::unique_lock lock(c->mu_);
    if (!c->cv_.wait_for(lock, c->settings_.wait, [c] { return !c->in_.empty(); })) {
      gnutls_transport_set_errno(c->session_, ETIMEDOUT);
      return -1;
    }
    const std::size_t n = std::min(size, c->in_.size());
    std::copy_n(c->in_.begin(), n, static_cast<std::uint8_t*>(data));
    c->in_.erase(c->in_.begin(), c->in_.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<ssize_t>(n);
  }
  static int pullTimeout(gnutls_transport_ptr_t self, unsigned ms) {
    auto* c = static_cast<SidebandClient*>(self);
    std::unique_lock lock(c->mu_);
    const auto d = ms == GNUTLS_INDEFINITE_TIMEOUT ? c->settings_.wait
                                                   : std::chrono::milliseconds(ms);
    return c->cv_.wait_for(lock, d, [c] { return !c->in_.empty(); }) ? 1 : 0;
  }

  const std::string sid_;
  const std::string controller_;
  const rs::Credential cred_;
  const std::function<base::Status(const protocol::Message&)> toAgent_;
  const Settings settings_;
  Clock clock_;
  gnutls_certificate_credentials_t creds_ = nullptr;
  gnutls_session_t session_ = nullptr;
  int ids_ = 0;
  std::string buf_;
  std::deque<rs::Frame> kept_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> in_;
  std::size_t chunksIn_ = 0;
};

// Routes the agent's "cr1_tls" messages to the clients by tunnel identifier.
// route() may be called from any thread.
class SidebandRouter {
 public:
  void add(SidebandClient& c) {
    std::lock_guard lock(mu_);
    clients_[c.sid()] = &c;
  }
  void remove(const SidebandClient& c) {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(c.sid()); it != clients_.end() && it->second == &c) {
      clients_.erase(it);
    }
  }
  // True when m was a "cr1_tls" message (delivered or not).
  bool route(const protocol::Message& m) {
    if (protocol::textMember(m, "type") != "cr1_tls") return false;
    ++messages_;
    auto data = base::base64Decode(protocol::textMember(m, "data"));
    std::lock_guard lock(mu_);
    auto it = clients_.find(protocol::textMember(m, "sid"));
    if (it != clients_.end() && data) it->second->deliver(std::move(*data));
    return true;
  }
  std::size_t messages() const { return messages_; }

 private:
  std::mutex mu_;
  std::map<std::string, SidebandClient*> clients_;
  std::atomic<std::size_t> messages_{0};
};

}  // namespace corvane::testsupport
