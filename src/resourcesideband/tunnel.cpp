#include "resourcesideband/tunnel.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::resourcesideband {

using base::Error;
using base::Result;
using base::Status;

namespace {

// TLS 1.3 only; the rest (suites, groups) is the library's choice.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

Error tlsError(std::string_view what, int rc) {
  return Error(std::string(what) + ": " + gnutls_strerror(rc));
}

}  // namespace

// ---- tunnel ---------------------------------------------------------------

tunnel::tunnel(std::string sid, protocol::Sender send, Now now)
    : sid_(std::move(sid)), send_(std::move(send)), now_(std::move(now)) {}

bool tunnel::feed(std::string_view text) {
  if (text.size() > kMaxChunkText) return false;
  auto bytes = decodeBase64(text);
  if (!bytes || bytes->empty() || bytes->size() > kMaxChunk) return false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (input_.size() < kTunnelQueue) {
      input_.push_back(std::move(*bytes));
      cv_.notify_all();
      return true;
    }
  }
  // A controller that outruns the agent by 64 chunks loses its tunnel
  // rather than making the receive loop wait.
  [[maybe_unused]] const Status st = Close();
  return false;
}

Result<std::size_t> tunnel::Read(std::span<std::uint8_t> buf) {
  std::lock_guard reading(readMu_);
  if (closed()) return Error(base::kEOF);
  if (remainderPos_ == remainder_.size()) {
    std::optional<TimePoint> deadline;
    {
      std::lock_guard lock(deadlineMu_);
      deadline = readDeadline_;
    }
    std::unique_lock lock(mu_);
    const auto ready = [this] { return closed_ || !input_.empty(); };
    if (deadline) {
      while (!ready()) {
        const auto left = *deadline - now();
        if (left <= Clock::duration::zero()) return Error(kTunnelDeadline);
        // Another clock may jump ahead while this one waits.
        cv_.wait_for(lock, now_ ? std::min<Clock::duration>(left, kClockCheck) : left);
      }
    } else {
      cv_.wait(lock, ready);
    }
    if (closed_) return Error(base::kEOF);
    remainder_ = std::move(input_.front());
    input_.pop_front();
    remainderPos_ = 0;
  }
  const std::size_t n = std::min(buf.size(), remainder_.size() - remainderPos_);
  std::memcpy(buf.data(), remainder_.data() + remainderPos_, n);
  remainderPos_ += n;
  return n;
}

tunnel::WriteResult tunnel::Write(std::span<const std::uint8_t> data) {
  std::lock_guard writing(writeMu_);
  WriteResult r;
  while (r.n < data.size()) {
    if (closed()) {
      r.err = Error(kClosedPipe);
      return r;
    }
    std::optional<TimePoint> deadline;
    {
      std::lock_guard lock(deadlineMu_);
      deadline = writeDeadline_;
    }
    if (deadline && now() >= *deadline) {
      r.err = Error(kTunnelDeadline);
      return r;
    }
    const std::size_t n = std::min(kMaxChunk, data.size() - r.n);
    const protocol::Message m{{"type", std::string(kTunnelType)},
                              {"sid", sid_},
                              {"data", base::base64Encode(data.subspan(r.n, n))}};
    if (Status st = send_(m); !st) {
      [[maybe_unused]] const Status closing = Close();
      r.err = st.error();
      return r;
    }
    r.n += n;
  }
  return r;
}

Status tunnel::Close() {
  std::function<void()> onClose;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ok();
    closed_ = true;
    onClose = std::move(onClose_);
  }
  cv_.notify_all();
  if (onClose) onClose();
  return base::ok();
}

bool tunnel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void tunnel::setOnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      onClose_ = std::move(fn);
      return;
    }
  }
  fn();
}

void tunnel::SetDeadline(std::optional<TimePoint> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void tunnel::SetReadDeadline(std::optional<TimePoint> t) {
  {
    std::lock_guard lock(deadlineMu_);
    readDeadline_ = t;
  }
  // A waiting reader took the old deadline; it keeps it until it wakes.
}

void tunnel::SetWriteDeadline(std::optional<TimePoint> t) {
  std::lock_guard lock(deadlineMu_);
  writeDeadline_ = t;
}

bool tunnel::waitReadable(std::optional<std::chrono::milliseconds> timeout) {
  {
    std::lock_guard reading(readMu_);
    if (remainderPos_ < remainder_.size()) return true;
  }
  std::unique_lock lock(mu_);
  const auto ready = [this] { return closed_ || !input_.empty(); };
  if (!timeout) {
    cv_.wait(lock, ready);
    return true;
  }
  return cv_.wait_for(lock, *timeout, ready);
}

// ---- TLSServer --------------------------------------------------------------

TLSServer::TLSServer(std::shared_ptr<TLSCredentials> creds, std::shared_ptr<tunnel> t)
    : creds_(std::move(creds)), tunnel_(std::move(t)) {}

TLSServer::~TLSServer() {
  if (session_ != nullptr) gnutls_deinit(session_);
}

Result<std::unique_ptr<TLSServer>> TLSServer::New(std::shared_ptr<TLSCredentials> creds,
                                                  std::shared_ptr<tunnel> t) {
  std::unique_ptr<TLSServer> s(new TLSServer(std::move(creds), std::move(t)));
  if (int rc = gnutls_init(&s->session_, GNUTLS_SERVER | GNUTLS_NO_TICKETS); rc < 0) {
    s->session_ = nullptr;
    return tlsError("tls init", rc);
  }
  gnutls_session_t ss = s->session_;
  int rc = gnutls_priority_set_direct(ss, kPriority, nullptr);
  if (rc >= 0) rc = gnutls_credentials_set(ss, GNUTLS_CRD_CERTIFICATE, s->creds_->get());
  if (rc < 0) return tlsError("tls settings", rc);
  gnutls_certificate_server_set_request(ss, GNUTLS_CERT_REQUIRE);
  // Requiring a certificate checks nothing by itself: verify it against the
  // trust list (the authority alone) for client authentication.
  static gnutls_typed_vdata_st purpose{GNUTLS_DT_KEY_PURPOSE_OID,
                                       reinterpret_cast<unsigned char*>(
                                           const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT)),
                                       0};
  gnutls_session_set_verify_cert2(ss, &purpose, 1, 0);
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kProtocol.data())),
                            static_cast<unsigned>(kProtocol.size())};
  if (rc = gnutls_alpn_set_protocols(ss, &alpn, 1, GNUTLS_ALPN_MANDATORY); rc < 0) {
    return tlsError("tls alpn", rc);
  }
  gnutls_transport_set_ptr(ss, s.get());
  gnutls_transport_set_push_function(ss, &TLSServer::push);
  gnutls_transport_set_pull_function(ss, &TLSServer::pull);
  gnutls_transport_set_pull_timeout_function(ss, &TLSServer::pullTimeout);
  return s;
}

ssize_t TLSServer::push(void* self, const void* data, std::size_t size) noexcept {
  auto* s = static_cast<TLSServer*>(self);
  try {
    auto r = s->tunnel_->Write(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
    if (r.err) {
      s->writeErr_ = r.err;
      gnutls_transport_set_errno(s->session_, EIO);
      return -1;
    }
    return static_cast<ssize_t>(r.n);
  } catch (...) {
    gnutls_transport_set_errno(s->session_, ENOMEM);
    return -1;
  }
}

ssize_t TLSServer::pull(void* self, void* data, std::size_t size) noexcept {
  auto* s = static_cast<TLSServer*>(self);
  if (size == 0) return 0;
  auto r = s->tunnel_->Read(std::span<std::uint8_t>(static_cast<std::uint8_t*>(data), size));
  if (!r) {
    if (base::is(r.error(), base::kEOF)) return 0;
    s->readErr_ = r.error();
    gnutls_transport_set_errno(s->session_, EIO);
    return -1;
  }
  return static_cast<ssize_t>(*r);
}

int TLSServer::pullTimeout(void* self, unsigned ms) noexcept {
  auto* s = static_cast<TLSServer*>(self);
  std::optional<std::chrono::milliseconds> timeout;
  if (ms != GNUTLS_INDEFINITE_TIMEOUT) timeout = std::chrono::milliseconds(ms);
  return s->tunnel_->waitReadable(timeout) ? 1 : 0;
}

Result<std::string> TLSServer::Handshake(std::chrono::milliseconds limit) {
  gnutls_handshake_set_timeout(session_, static_cast<unsigned>(limit.count()));
  tunnel_->SetDeadline(tunnel_->now() + limit);
  int rc = 0;
  do {
    rc = gnutls_handshake(session_);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  tunnel_->SetDeadline(std::nullopt);
  if (rc < 0) {
    // The controller learns why; the tunnel ends either way.
    gnutls_alert_send_appropriate(session_, rc);
    if (readErr_ && base::isTimeout(readErr_)) return readErr_;
    return tlsError("tls handshake", rc);
  }
  gnutls_datum_t proto{nullptr, 0};
  // A client that offered no protocol at all gets past the mandatory flag.
  if (gnutls_alpn_get_selected_protocol(session_, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kProtocol) {
    return Error("tls: no application protocol");
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  if (certs == nullptr || n == 0) return Error("tls: client sent no certificate");
  return fingerprint(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
}

Result<std::size_t> TLSServer::RecordReader::read(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = gnutls_record_recv(s_.session_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Error(base::kEOF);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n == GNUTLS_E_PULL_ERROR && s_.readErr_) return s_.readErr_;
    if (n == GNUTLS_E_PREMATURE_TERMINATION) return Error(base::kUnexpectedEOF);
    return tlsError("tls read", static_cast<int>(n));
  }
}

Status TLSServer::RecordWriter::write(std::span<const std::uint8_t> data) {
  // One push for the whole frame: the records leave in as few "cr1_tls"
  // messages as their size allows.
  gnutls_record_cork(s_.session_);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = gnutls_record_send(s_.session_, data.data() + done, data.size() - done);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return tlsError("tls write", static_cast<int>(n));
    done += static_cast<std::size_t>(n);
  }
  for (;;) {
    const int rc = gnutls_record_uncork(s_.session_, GNUTLS_RECORD_WAIT);
    if (rc >= 0) return base::ok();
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) continue;
    if (rc == GNUTLS_E_PUSH_ERROR && s_.writeErr_) return s_.writeErr_;
    return tlsError("tls write", rc);
  }
}

}  // namespace corvane::resourcesideband
