// The relay connection: dial, trust policy, control stream, stream sorting.
#include "transport/client.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cctype>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/encoding.h"
#include "base/os.h"
#include "base/path.h"

namespace corvane::transport {

namespace {

// The PEM blocks of text that hold a certificate that parses, joined; how
// many there were goes to count. Other blocks and text around them are
// skipped.
std::string certificatesFromPem(std::string_view text, int& count) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  count = 0;
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t end = text.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    std::string block(text.substr(pos, end + kEnd.size() - pos));
    block += '\n';
    pos = end + kEnd.size();
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) != 0) continue;
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(block.data()),
                     static_cast<unsigned>(block.size())};
    const bool parsed = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM) == 0;
    gnutls_x509_crt_deinit(crt);
    if (!parsed) continue;
    out += block;
    ++count;
  }
  return out;
}

// The fingerprint without colons, in lower case, as 32 bytes.
base::Result<base::Sha256Digest> parseFingerprint(std::string_view text) {
  std::string hex;
  hex.reserve(text.size());
  for (const char ch : text) {
    if (ch == ':') continue;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  if (hex.size() != 64) return base::Error(kBadFingerprint);
  for (const char ch : hex) {
    if (std::isxdigit(static_cast<unsigned char>(ch)) == 0) return base::Error(kBadFingerprint);
  }
  auto bytes = base::hexDecode(hex);
  if (!bytes || bytes->size() != 32) return base::Error(kBadFingerprint);
  base::Sha256Digest pin{};
  std::copy(bytes->begin(), bytes->end(), pin.begin());
  return pin;
}

// Refuses a relay-opened stream in both directions.
void refuse(quic::Stream& stream) {
  stream.stopReading(protocol::kCodeStreamRefused);
  stream.reset(protocol::kCodeStreamRefused);
}

// Reads exactly buf.size() bytes.
base::Status readFull(const base::Context& ctx, quic::Stream& stream, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = stream.read(ctx, buf);
    if (!n) return base::is(n.error(), base::kEOF) ? base::Error(base::kUnexpectedEOF) : n.error();
    buf = buf.subspan(*n);
  }
  return base::ok();
}

}  // namespace

namespace detail {

base::Result<quic::DialConfig> tlsConfig(const DialOptions& dial) {
  CORVANE_ASSIGN_OR_RETURN(base::HostPort hp, base::splitHostPort(dial.server));
  quic::DialConfig cfg;
  cfg.address = dial.server;
  cfg.serverName = hp.host;
  cfg.alpn = {std::string(protocol::kAlpn)};
  // The chain is checked only when neither a pin nor the insecure flag says
  // otherwise; TLS 1.3 is all the QUIC layer speaks.
  cfg.trust = quic::TrustMode::kVerify;
  if (dial.insecure) cfg.trust = quic::TrustMode::kInsecure;
  if (!dial.certFingerprint.empty()) cfg.trust = quic::TrustMode::kPinSha256;

  if (!dial.caFile.empty()) {
    CORVANE_ASSIGN_OR_RETURN(std::string pem, base::os::readWholeFile(dial.caFile));
    int count = 0;
    std::string certs = certificatesFromPem(pem, count);
    if (count == 0) return base::Error(kNoCACertificates);
    // Built in every mode, consulted only when the chain is verified (on
    // top of the system roots, which the QUIC layer loads when it can).
    if (cfg.trust == quic::TrustMode::kVerify) cfg.caPem = std::move(certs);
  }
  if (!dial.certFingerprint.empty()) {
    CORVANE_ASSIGN_OR_RETURN(cfg.pin, parseFingerprint(dial.certFingerprint));
  }
  return cfg;
}

}  // namespace detail

Client::Client(std::shared_ptr<quic::Connection> conn, StreamPtr control, base::Context streams,
               ClientOptions options)
    : options_(std::move(options)),
      conn_(std::move(conn)),
      control_(std::move(control)),
      dec_(*control_),
      streams_(std::move(streams)),
      tasks_(streams_) {}

Client::~Client() { Close(); }

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx, const DialOptions& dial,
                                                   ClientOptions options) {
  CORVANE_ASSIGN_OR_RETURN(quic::DialConfig cfg, detail::tlsConfig(dial));
  cfg.transport.idleTimeout = options.idleTimeout;
  cfg.transport.keepAlive = options.keepAlive;
  cfg.transport.handshakeTimeout = options.handshakeTimeout;
  CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<quic::Connection> conn, quic::Connection::dial(ctx, cfg));
  auto control = conn->openStream(ctx);
  if (!control) {
    conn->close(protocol::kCodeControlFailed, "control stream failed");
    return control.error();
  }
  std::unique_ptr<Client> c(
      new Client(std::move(conn), std::move(*control), ctx.withCancel(), std::move(options)));
  Client* self = c.get();
  if (base::Status st = c->tasks_.start([self](const base::Context&) { self->acceptStreams(); });
      !st) {
    return base::Error::wrap("start accepting relay streams: ", st.error());
  }
  return c;
}

base::Status Client::Send(const protocol::Message& message) {
  std::lock_guard lock(writeMu_);
  control_->setWriteDeadline(quic::Clock::now() + options_.sendTimeout);
  return protocol::Encode(*control_, message);
}

base::Status Client::Send(const base::json::Value& message) {
  std::lock_guard lock(writeMu_);
  control_->setWriteDeadline(quic::Clock::now() + options_.sendTimeout);
  return protocol::Encode(*control_, message);
}

base::Result<protocol::Message> Client::Receive() {
  control_->setReadDeadline(quic::Clock::now() + options_.receiveTimeout);
  return dec_.Decode();
}

base::Result<StreamPtr> Client::OpenStream(const base::Context& ctx) { return conn_->openStream(ctx); }

void Client::SetDataHandler(DataHandler handler) {
  std::unique_lock lock(handlerMu_);
  dataHandler_ = std::move(handler);
}

void Client::Close() {
  std::call_once(closeOnce_, [this] {
    streams_.cancel();
    conn_->close(protocol::kCodeShutdown, "shutdown");
    tasks_.close();
  });
}

void Client::acceptStreams() {
  for (;;) {
    auto accepted = conn_->acceptStream(streams_);
    if (!accepted) return;
    StreamPtr stream = std::move(*accepted);
    if (!tasks_.start([this, stream](const base::Context&) { demux(stream); })) refuse(*stream);
  }
}

void Client::demux(const StreamPtr& stream) {
  stream->setReadDeadline(quic::Clock::now() + options_.prefixTimeout);
  std::array<std::uint8_t, kDataPrefixSize> prefix{};
  if (!readFull(streams_, *stream, std::span(prefix).first(kProxyPrefixSize))) {
    refuse(*stream);
    return;
  }
  if (prefix[0] == kProxyPrefixByte) {
    proxy(streams_, stream, {prefix[0], prefix[1], prefix[2]});
    return;
  }
  if (!readFull(streams_, *stream, std::span(prefix).subspan(kProxyPrefixSize))) {
    refuse(*stream);
    return;
  }
  if (std::string_view(reinterpret_cast<const char*>(prefix.data()), prefix.size()) !=
      protocol::kCVDSMagic) {
    refuse(*stream);  // kUnknownStreamHeader; nothing is reported to the relay
    return;
  }
  DataHandler handler;
  {
    std::shared_lock lock(handlerMu_);
    handler = dataHandler_;
  }
  if (!handler) {
    refuse(*stream);
    return;
  }
  handler(stream, prefix);
}

}  // namespace corvane::transport
