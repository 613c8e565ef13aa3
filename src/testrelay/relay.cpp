#include "testrelay/relay.h"

#include <array>
#include <chrono>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"

namespace corvane::testrelay {

namespace {

using namespace std::chrono_literals;

// The agent allows its own control writes 10 s; the relay's sends get the
// same when the caller gives no context.
constexpr auto kSendTimeout = 10s;

// The first bidirectional stream a client opens.
constexpr std::int64_t kControlStreamId = 0;

// Reads the control stream under the session's lifetime, so that close()
// interrupts a reader blocked in the Decoder.
class ContextReader final : public base::Reader {
 public:
  ContextReader(std::shared_ptr<quic::Stream> stream, base::Context ctx)
      : stream_(std::move(stream)), ctx_(std::move(ctx)) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    return stream_->read(ctx_, buf);
  }

 private:
  std::shared_ptr<quic::Stream> stream_;
  base::Context ctx_;
};

std::string typeOf(const protocol::Message& m) {
  const auto it = m.find("type");
  if (it == m.end()) return {};
  const std::string* s = it->second.asString();
  return s != nullptr ? *s : std::string();
}

}  // namespace

quic::TransportConfig defaultTransport() {
  quic::TransportConfig tc;
  tc.idleTimeout = 300s;
  return tc;
}

// --- AgentSession -------------------------------------------------------------

AgentSession::AgentSession(std::shared_ptr<quic::Connection> conn, bool answerHeartbeats,
                           std::size_t queueCapacity)
    : conn_(std::move(conn)),
      answerHeartbeats_(answerHeartbeats),
      queueCapacity_(queueCapacity == 0 ? 1 : queueCapacity),
      life_(base::Context::background().withCancel()) {
  reader_ = std::jthread([this] { readLoop(); });
}

AgentSession::~AgentSession() { close(protocol::kCodeShutdown, "relay shutdown"); }

void AgentSession::readLoop() {
  // The control stream is the agent's first stream (id 0). Another stream's
  // bytes may arrive before the control stream's: keep such streams for
  // acceptStream().
  std::shared_ptr<quic::Stream> control;
  while (!control) {
    auto s = conn_->acceptStream(life_);
    {
      std::lock_guard lock(mu_);
      if (!s) {
        controlErr_ = s.error();
        endErr_ = s.error();
      } else if ((*s)->id() == kControlStreamId) {
        control = *s;
        control_ = control;
      } else {
        early_.push_back(*s);
      }
    }
    cv_.notify_all();
    if (!s) return;
  }

  ContextReader source(control, life_);
  protocol::Decoder dec(source);
  for (;;) {
    auto m = dec.Decode();
    if (!m) {
      endQueue(m.error());
      return;
    }
    const std::string type = typeOf(*m);
    base::log().debug("agent message", {{"type", type}});
    if (answerHeartbeats_ && type == "latency_ping") {
      protocol::Message pong{{"type", "latency_pong"}};
      if (const auto ts = m->find("ts"); ts != m->end()) pong.emplace("ts", ts->second);
      auto line = protocol::EncodeLine(pong);
      if (!line) {
        base::log().warn("heartbeat answer", {base::errAttr(line.error())});
        continue;
      }
      if (auto st = writeLine(life_.withTimeout(kSendTimeout), *line); !st) {
        base::log().debug("heartbeat answer", {base::errAttr(st.error())});
        continue;
      }
      std::lock_guard lock(mu_);
      ++heartbeats_;
      continue;
    }
    if (!enqueue(std::move(*m))) return;
  }
}

bool AgentSession::enqueue(protocol::Message message) {
  std::unique_lock lock(mu_);
  if (!life_.wait(cv_, lock, [&] { return queue_.size() < queueCapacity_; })) {
    if (!endErr_) endErr_ = life_.err();
    lock.unlock();
    cv_.notify_all();
    return false;
  }
  queue_.push_back(std::move(message));
  lock.unlock();
  cv_.notify_all();
  return true;
}

void AgentSession::endQueue(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (!endErr_) endErr_ = std::move(err);
  }
  cv_.notify_all();
}

base::Result<protocol::Message> AgentSession::receive(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  ctx.wait(cv_, lock, [&] { return !queue_.empty() || static_cast<bool>(endErr_); });
  if (!queue_.empty()) {
    protocol::Message m = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    cv_.notify_all();  // room for the reader
    return m;
  }
  if (endErr_) return endErr_;
  return ctx.err();
}

base::Result<protocol::Message> AgentSession::receiveType(const base::Context& ctx,
                                                          std::string_view type) {
  for (;;) {
    CORVANE_ASSIGN_OR_RETURN(protocol::Message m, receive(ctx));
    const std::string got = typeOf(m);
    if (got == type) return m;
    base::log().debug("skipped agent message", {{"type", got}, {"want", type}});
    std::lock_guard lock(mu_);
    skipped_.push_back(std::move(m));
  }
}

std::vector<protocol::Message> AgentSession::takeSkipped() {
  std::lock_guard lock(mu_);
  return std::exchange(skipped_, {});
}

base::Result<std::shared_ptr<quic::Stream>> AgentSession::controlStream(
    const base::Context& ctx) {
  std::unique_lock lock(mu_);
  ctx.wait(cv_, lock, [&] { return control_ != nullptr || static_cast<bool>(controlErr_); });
  if (control_) return control_;
  if (controlErr_) return controlErr_;
  return ctx.err();
}

base::Status AgentSession::writeLine(const base::Context& ctx, std::string_view line) {
  CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<quic::Stream> control, controlStream(ctx));
  std::lock_guard lock(writeMu_);
  return control->write(ctx, base::asBytes(line));
}

base::Status AgentSession::send(const protocol::Message& message) {
  return send(base::Context::background().withTimeout(kSendTimeout), message);
}

base::Status AgentSession::send(const base::Context& ctx, const protocol::Message& message) {
  CORVANE_ASSIGN_OR_RETURN(std::string line, protocol::EncodeLine(message));
  return writeLine(ctx, line);
}

base::Status AgentSession::sendRaw(const base::Context& ctx, std::string_view bytes) {
  return writeLine(ctx, bytes);
}

base::Result<std::shared_ptr<quic::Stream>> AgentSession::openStream(const base::Context& ctx) {
  return conn_->openStream(ctx);
}

base::Result<std::shared_ptr<quic::Stream>> AgentSession::openProxyStream(
    const base::Context& ctx, std::uint16_t port) {
  CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<quic::Stream> s, conn_->openStream(ctx));
  const std::array<std::uint8_t, 3> prefix{1, static_cast<std::uint8_t>(port >> 8),
                                           static_cast<std::uint8_t>(port & 0xff)};
  CORVANE_RETURN_IF_ERROR(s->write(ctx, prefix));
  return s;
}

base::Result<std::shared_ptr<quic::Stream>> AgentSession::openDataStream(
    const base::Context& ctx, const protocol::CVDSHeader& header) {
  CORVANE_ASSIGN_OR_RETURN(auto bytes, header.MarshalBinary());
  CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<quic::Stream> s, conn_->openStream(ctx));
  CORVANE_RETURN_IF_ERROR(s->write(ctx, bytes));
  return s;
}

base::Result<std::shared_ptr<quic::Stream>> AgentSession::acceptStream(const base::Context& ctx) {
  // Until the reader task has found the control stream, it alone accepts
  // streams and keeps the others in early_.
  {
    std::unique_lock lock(mu_);
    ctx.wait(cv_, lock, [&] {
      return !early_.empty() || control_ != nullptr || static_cast<bool>(controlErr_);
    });
    if (!early_.empty()) {
      std::shared_ptr<quic::Stream> s = std::move(early_.front());
      early_.pop_front();
      return s;
    }
    if (controlErr_) return controlErr_;
    if (control_ == nullptr) return ctx.err();
  }
  return conn_->acceptStream(ctx);
}

void AgentSession::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard closeLock(closeMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  conn_->close(code, reason);
  life_.cancel();
  cv_.notify_all();
  if (reader_.joinable()) reader_.join();
}

std::optional<quic::CloseInfo> AgentSession::closeInfo() const { return conn_->closeInfo(); }

base::Result<quic::CloseInfo> AgentSession::waitClosed(const base::Context& ctx) const {
  if (!conn_->waitClosed(ctx)) return ctx.err();
  if (auto info = conn_->closeInfo()) return *info;
  return conn_->err();
}

std::uint64_t AgentSession::heartbeatsAnswered() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

// --- Relay ----------------------------------------------------------------------

Relay::Relay(RelayOptions options, quic::Certificate cert, std::unique_ptr<quic::Listener> listener)
    : options_(std::move(options)), cert_(std::move(cert)), listener_(std::move(listener)) {}

Relay::~Relay() { close(); }

base::Result<std::unique_ptr<Relay>> Relay::start(RelayOptions options) {
  CORVANE_ASSIGN_OR_RETURN(quic::Certificate cert,
                           quic::generateSelfSigned({"127.0.0.1", "localhost"}));
  quic::ListenConfig lc;
  lc.address = options.address;
  lc.alpn = options.alpn;
  lc.certificate = cert;
  lc.transport = options.transport;
  CORVANE_ASSIGN_OR_RETURN(std::unique_ptr<quic::Listener> listener, quic::Listener::listen(lc));
  return std::unique_ptr<Relay>(new Relay(std::move(options), std::move(cert), std::move(listener)));
}

std::string Relay::address() const { return listener_->address(); }

std::uint16_t Relay::port() const { return listener_->port(); }

std::string Relay::fingerprint() const { return base::hexEncode(cert_.sha256); }

base::Result<std::unique_ptr<AgentSession>> Relay::acceptAgent(const base::Context& ctx) {
  CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<quic::Connection> conn, listener_->accept(ctx));
  return std::unique_ptr<AgentSession>(
      new AgentSession(std::move(conn), options_.answerHeartbeats, options_.queueCapacity));
}

void Relay::close() { listener_->close(); }

}  // namespace corvane::testrelay
