// The public handles: Stream, Connection, Listener.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "quic/internal.h"

namespace corvane::quic {

using detail::ConnCore;
using detail::Endpoint;
using detail::kChunkSize;
using detail::StreamState;

namespace {

// Pieces a write is cut into: big enough that a bulk writer hands the loop
// few chunks, small enough that acknowledgements free memory steadily.
constexpr std::size_t kTxChunk = detail::kChunkSize;
// Longest close reason sent; the rest is cut.
constexpr std::size_t kMaxReason = 512;
// Most chunks a write copies with mu released before it queues them.
constexpr std::size_t kUnlockedChunks = 16;

// Queues up to room of data on st's stream, copying it with mu (held in
// lock) released: neither the loop nor other streams' writers wait for the
// copy. Returns the bytes queued, 0 if the stream ended meanwhile.
std::size_t writeUnlocked(std::unique_lock<std::mutex>& lock, Endpoint* ep, ConnCore& c,
                          const std::shared_ptr<StreamState>& st,
                          std::span<const std::uint8_t> data, std::size_t room) {
  StreamState& s = *st;
  // Whole chunks only, unless this is the end of the caller's bytes, so that
  // the next piece does not start a chunk beside one left part empty.
  std::array<std::vector<std::uint8_t>, kUnlockedChunks> chunks;
  std::size_t n = std::min({room, data.size(), kUnlockedChunks * kTxChunk});
  if (n < data.size()) n -= n % kTxChunk;
  const std::size_t count = (n + kTxChunk - 1) / kTxChunk;
  for (std::size_t i = 0; i < count; ++i) chunks[i] = ep->takeChunk();
  // The bytes count against the connection's budget while they are copied,
  // and the stream takes no other writer meanwhile.
  s.txCopying = true;
  c.txHeld += n;
  lock.unlock();
  for (std::size_t i = 0, at = 0; i < count; ++i, at += kTxChunk) {
    const std::size_t k = std::min(kTxChunk, n - at);
    chunks[i].insert(chunks[i].end(), data.data() + at, data.data() + at + k);
  }
  lock.lock();
  s.txCopying = false;
  c.txHeld -= n;
  if (s.writersWaiting > 0) s.cv.notify_all();
  if (s.peerStopped || c.err || s.txResetCode || s.closed || s.finWanted) {
    // The stream ended meanwhile (a finish() on another thread too: the end
    // goes after the bytes queued before it); the caller's next turn reports
    // how.
    for (std::size_t i = 0; i < count; ++i) ep->giveChunk(std::move(chunks[i]));
    c.releaseBudget();
    ep->wakeLocked();  // the loop passes the wake-ups on
    return 0;
  }
  for (std::size_t i = 0; i < count; ++i) s.tx.push_back(std::move(chunks[i]));
  c.addTx(s, n);
  c.queue(st);
  return n;
}

// Waits under lock until pred holds; the error says why not: ctx's end, or
// the deadline (as `timeout`).
template <class Pred>
base::Status waitFor(std::unique_lock<std::mutex>& lock, base::CondVar& cv,
                     const base::Context& ctx, std::optional<TimePoint> deadline,
                     const base::Sentinel& timeout, Pred pred) {
  if (pred()) return base::ok();
  const base::Context c = deadline ? ctx.withDeadline(*deadline) : ctx;
  if (c.wait(cv, lock, pred)) return base::ok();
  if (base::Error e = ctx.err()) return e;
  return base::Error(timeout);
}

// waitFor under a stream deadline that another thread may move meanwhile:
// a change restarts the wait with the new value.
template <class Pred>
base::Status waitStream(std::unique_lock<std::mutex>& lock, base::CondVar& cv,
                        const base::Context& ctx, const std::optional<TimePoint>& deadline,
                        const std::uint64_t& gen, const base::Sentinel& timeout, Pred pred) {
  for (;;) {
    const std::uint64_t seen = gen;
    base::Status st =
        waitFor(lock, cv, ctx, deadline, timeout, [&] { return pred() || gen != seen; });
    if (st && !pred()) continue;  // woken by a deadline change
    return st;
  }
}

base::Error stoppedError(const StreamState& s) {
  std::string t = "stream stopped by peer";
  if (s.peerStopCode) t += " (code " + std::to_string(*s.peerStopCode) + ")";
  return base::Error::withText(kStreamStopped, t);
}

base::Error resetError(const StreamState& s) {
  return base::Error::withText(
      kStreamReset, "stream reset by peer (code " + std::to_string(*s.rxResetCode) + ")");
}

struct HostPort {
  std::string host;
  std::string port;
};

base::Result<HostPort> splitHostPort(std::string_view addr) {
  const auto bad = [&] { return base::Error("address " + std::string(addr) + ": want host:port"); };
  HostPort hp;
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return bad();
    }
    hp.host = std::string(addr.substr(1, close - 1));
    hp.port = std::string(addr.substr(close + 2));
  } else {
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos || addr.find(':') != colon) return bad();
    hp.host = std::string(addr.substr(0, colon));
    hp.port = std::string(addr.substr(colon + 1));
  }
  if (hp.port.empty()) return bad();
  return hp;
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

base::Result<std::unique_ptr<addrinfo, AddrInfoFree>> resolve(const HostPort& hp, bool passive) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const int rc =
      getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Error("resolve " + hp.host + ":" + hp.port + ": " + detail::resolveErrorText(rc));
  }
  return std::unique_ptr<addrinfo, AddrInfoFree>(res);
}

std::string formatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

// ALPN names are 1 to 255 bytes on the wire.
base::Status checkAlpn(const std::vector<std::string>& alpn) {
  if (alpn.empty()) return base::Error("no application protocol given");
  for (const std::string& a : alpn) {
    if (a.empty() || a.size() > 255)
      return base::Error("application protocol name must be 1 to 255 bytes");
  }
  return base::ok();
}

}  // namespace

// --- Stream ------------------------------------------------------------------

Stream::Stream(std::shared_ptr<Endpoint> ep, std::shared_ptr<ConnCore> core,
               std::shared_ptr<StreamState> st)
    : ep_(std::move(ep)), core_(std::move(core)), st_(std::move(st)), id_(st_->id) {}

Stream::~Stream() {
  Endpoint* ep = ep_.get();
  std::lock_guard lock(ep->mu);
  StreamState& s = *st_;
  s.handleGone = true;
  if (s.closed || core_->err) {
    // Nobody will read what is left; the library no longer counts it (or
    // the connection is gone), so only our own accounting is left to undo.
    (void)core_->forgetRx(s);
    return;
  }
  // A dropped handle abandons whatever direction is still open.
  const bool stopRead = !s.readEnded();
  const bool resetWrite = !s.writeEnded();
  if (!stopRead && !resetWrite) return;
  if (stopRead) s.rxStopped = true;
  if (resetWrite) s.txResetCode = 0;
  ep->postLocked([core = core_, st = st_, stopRead, resetWrite] {
    if (!core->conn || st->closed) return;
    if (stopRead) {
      ngtcp2_conn_shutdown_stream_read(core->conn.get(), st->id, 0);
      core->dropRx(*st);
    }
    if (resetWrite) ngtcp2_conn_shutdown_stream_write(core->conn.get(), st->id, 0);
  });
}

void Stream::setReadDeadline(std::optional<TimePoint> deadline) {
  std::lock_guard lock(ep_->mu);
  st_->readDeadline = deadline;
  ++st_->readDeadlineGen;
  st_->cv.notify_all();  // a reader re-evaluates its wait with the new deadline
}

void Stream::setWriteDeadline(std::optional<TimePoint> deadline) {
  std::lock_guard lock(ep_->mu);
  st_->writeDeadline = deadline;
  ++st_->writeDeadlineGen;
  st_->cv.notify_all();
}

base::Result<std::size_t> Stream::read(std::span<std::uint8_t> buf) {
  return read(base::Context::background(), buf);
}

base::Result<std::size_t> Stream::read(const base::Context& ctx, std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  Endpoint* ep = ep_.get();
  std::unique_lock lock(ep->mu);
  StreamState& s = *st_;
  ConnCore& c = *core_;
  // A reader that finds nothing and waits is faster than the bytes come:
  // if its window is what held them back, the window grows (below).
  const bool starved = s.rx.empty() && !s.rxFin;
  ++s.readersWaiting;
  const base::Status waited =
      waitStream(lock, s.cv, ctx, s.readDeadline, s.readDeadlineGen, kReadTimeout,
                 [&] { return !s.rx.empty() || s.rxFin || s.rxResetCode || s.rxStopped || c.err; });
  --s.readersWaiting;
  if (s.rxStopped) return base::Error::withText(kStreamShut, "read after stopReading");
  if (s.rxResetCode) return resetError(s);
  if (!s.rx.empty()) {
    std::size_t n = 0;
    std::size_t pos = s.rxFrontPos;
    for (auto it = s.rx.begin(); n < buf.size() && it != s.rx.end(); ++it, pos = 0) {
      const std::size_t take = std::min(buf.size() - n, it->size() - pos);
      std::memcpy(buf.data() + n, it->data() + pos, take);
      n += take;
    }
    c.consumeRx(st_, n, starved);
    return n;
  }
  if (s.rxFin) return base::Error(base::kEOF);
  if (c.err) return c.err;
  return waited.error();
}

void Stream::setSink(Sink sink) {
  const std::lock_guard lock(ep_->mu);
  st_->sink = std::move(sink);
}

base::Status Stream::write(std::span<const std::uint8_t> data) {
  return write(base::Context::background(), data);
}

base::Status Stream::write(const base::Context& ctx, std::span<const std::uint8_t> data) {
  Endpoint* ep = ep_.get();
  std::unique_lock lock(ep->mu);
  StreamState& s = *st_;
  ConnCore& c = *core_;
  std::size_t off = 0;
  while (true) {
    if (s.peerStopped) return stoppedError(s);
    if (c.err) return c.err;
    if (s.finWanted || s.txResetCode || s.closed) {
      return base::Error::withText(kStreamShut, "write after finish or reset");
    }
    if (off == data.size()) return base::ok();
    ++s.writersWaiting;
    ++c.writersWaiting;
    c.armProbe();
    const base::Status waited =
        waitStream(lock, s.cv, ctx, s.writeDeadline, s.writeDeadlineGen, kWriteTimeout, [&] {
          if (s.peerStopped || s.closed || s.txResetCode || c.err) return true;
          if (s.txCopying) return false;  // another writer's bytes go first
          bool budgetOut = false;
          if (c.sendRoom(s, &budgetOut) > 0) return true;
          if (budgetOut && !s.budgetWaiting) {
            // Woken when the connection's budget frees (releaseTx).
            s.budgetWaiting = true;
            c.budgetWaiters.push_back(st_);
          }
          return false;
        });
    --s.writersWaiting;
    --c.writersWaiting;
    if (s.peerStopped || c.err || s.txResetCode || s.closed) continue;
    if (!waited) return waited;
    auto room = static_cast<std::size_t>(c.sendRoom(s, nullptr));
    if (std::min(room, data.size() - off) >= kTxChunk) {
      off += writeUnlocked(lock, ep, c, st_, data.subspan(off), room);
      continue;
    }
    while (room > 0 && off < data.size()) {
      const std::size_t n = std::min({room, data.size() - off, kTxChunk});
      // Append to the last chunk only while the library has seen none of it
      // (it keeps pointers into sent chunks) and it has room.
      const bool unsentTail = !s.tx.empty() && s.txSent <= s.txEnd - s.tx.back().size();
      if (unsentTail && s.tx.back().size() + n <= s.tx.back().capacity()) {
        s.tx.back().insert(s.tx.back().end(), data.data() + off, data.data() + off + n);
      } else {
        // Bulk writes use pooled buffers; small ones (control messages) a
        // buffer of their size, so idle streams hold little memory. A
        // stream that may hold less than a pooled buffer (one of many
        // streams sending, or one whose peer stopped reading) gets a buffer
        // of what it may hold: a thousand stuck streams then take their
        // allowances' worth of memory, not a pooled buffer each.
        const bool bulk = n >= kChunkSize / 4;
        const auto allowance =
            static_cast<std::size_t>(std::min<std::uint64_t>(c.sendAllowance(s), kChunkSize));
        if (bulk && allowance == kChunkSize) {
          s.tx.push_back(ep->takeChunk());
        } else {
          s.tx.emplace_back();
          s.tx.back().reserve(std::max<std::size_t>(n, bulk ? allowance : 1024));
        }
        s.tx.back().insert(s.tx.back().end(), data.data() + off, data.data() + off + n);
      }
      c.addTx(s, n);
      off += n;
      room -= n;
    }
    c.queue(st_);
  }
}

base::Status Stream::finish() {
  std::lock_guard lock(ep_->mu);
  StreamState& s = *st_;
  if (s.peerStopped) return stoppedError(s);
  if (core_->err) return core_->err;
  if (s.finWanted || s.txResetCode || s.closed) {
    return base::Error::withText(kStreamShut, "finish after finish or reset");
  }
  s.finWanted = true;
  core_->queue(st_);
  return base::ok();
}

base::Status Stream::flush(const base::Context& ctx) {
  std::unique_lock lock(ep_->mu);
  StreamState& s = *st_;
  ConnCore& c = *core_;
  ++s.writersWaiting;
  ++c.writersWaiting;
  c.armProbe();
  const base::Status waited = waitStream(
      lock, s.cv, ctx, s.writeDeadline, s.writeDeadlineGen, kWriteTimeout,
      [&] { return s.txBase == s.txEnd || s.peerStopped || s.closed || s.txResetCode || c.err; });
  --s.writersWaiting;
  --c.writersWaiting;
  if (s.txBase == s.txEnd) return base::ok();
  if (s.peerStopped) return stoppedError(s);
  if (c.err) return c.err;
  if (s.txResetCode) return base::Error::withText(kStreamShut, "flush after reset");
  return waited;
}

void Stream::stopReading(std::uint64_t code) {
  Endpoint* ep = ep_.get();
  std::lock_guard lock(ep->mu);
  StreamState& s = *st_;
  if (s.rxStopped) return;
  s.rxStopped = true;
  s.cv.notify_all();
  if (s.closed || core_->err) return;
  ep->postLocked([core = core_, st = st_, code] {
    if (!core->conn || st->closed) return;
    ngtcp2_conn_shutdown_stream_read(core->conn.get(), st->id, code);
    core->dropRx(*st);
  });
}

void Stream::reset(std::uint64_t code) {
  Endpoint* ep = ep_.get();
  std::lock_guard lock(ep->mu);
  StreamState& s = *st_;
  if (s.txResetCode || s.closed || core_->err) return;
  s.txResetCode = code;
  s.cv.notify_all();
  ep->postLocked([core = core_, st = st_, code] {
    if (!core->conn || st->closed) return;
    ngtcp2_conn_shutdown_stream_write(core->conn.get(), st->id, code);
  });
}

std::optional<std::uint64_t> Stream::peerResetCode() const {
  std::lock_guard lock(ep_->mu);
  return st_->rxResetCode;
}

std::optional<std::uint64_t> Stream::peerStopCode() const {
  std::lock_guard lock(ep_->mu);
  return st_->peerStopCode;
}

// --- Connection --------------------------------------------------------------

Connection::Connection(std::shared_ptr<Endpoint> ep, std::shared_ptr<ConnCore> core)
    : ep_(std::move(ep)), core_(std::move(core)) {}

Connection::~Connection() { close(0, ""); }

base::Result<std::shared_ptr<Connection>> Connection::dial(const base::Context& ctx,
                                                           const DialConfig& cfg) {
  if (base::Error e = ctx.err()) return e;
  CORVANE_RETURN_IF_ERROR(checkAlpn(cfg.alpn));
  CORVANE_ASSIGN_OR_RETURN(HostPort hp, splitHostPort(cfg.address));
  CORVANE_ASSIGN_OR_RETURN(auto addrs, resolve(hp, false));
  const addrinfo* ai = addrs.get();
  CORVANE_ASSIGN_OR_RETURN(detail::UdpSocket sock, detail::UdpSocket::open(ai->ai_family));
  if (base::Status st =
          sock.connect(ai->ai_addr, static_cast<detail::SocketLength>(ai->ai_addrlen));
      !st) {
    return base::Error("connect " + cfg.address + ": " + st.error().text());
  }
  auto ep = std::make_shared<Endpoint>(std::move(sock), false);
  ep->connected = true;
  CORVANE_RETURN_IF_ERROR(ep->sock.localAddress(ep->localAddr, ep->localLen));
  auto core = std::make_shared<ConnCore>(ep.get(), false, cfg.transport);
  const std::string serverName = cfg.serverName.empty() ? hp.host : cfg.serverName;
  CORVANE_RETURN_IF_ERROR(detail::setupClientTls(*core, cfg, serverName));

  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  dcid.datalen = 18;
  scid.datalen = 18;
  CORVANE_RETURN_IF_ERROR(base::randomBytes(std::span(dcid.data, dcid.datalen)));
  CORVANE_RETURN_IF_ERROR(base::randomBytes(std::span(scid.data, scid.datalen)));
  core->openPacket =
      detail::openPacketSize(ai->ai_addr, static_cast<detail::SocketLength>(ai->ai_addrlen));
  ngtcp2_settings settings;
  detail::fillSettings(settings, cfg.transport, core->openPacket);
  ngtcp2_transport_params params;
  detail::fillParams(params, cfg.transport);
  ngtcp2_path_storage_init(&core->ps, reinterpret_cast<const sockaddr*>(&ep->localAddr),
                           ep->localLen, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen),
                           nullptr);
  std::memcpy(&core->remoteAddr, ai->ai_addr,
              std::min(sizeof core->remoteAddr, std::size_t{ai->ai_addrlen}));
  ngtcp2_conn* raw = nullptr;
  if (int rv = ngtcp2_conn_client_new(&raw, &dcid, &scid, &core->ps.path, NGTCP2_PROTO_VER_V1,
                                      &detail::clientCallbacks(), &settings, &params, nullptr,
                                      core.get());
      rv != 0) {
    return base::Error(std::string("quic client: ") + ngtcp2_strerror(rv));
  }
  core->conn.reset(raw);
  ngtcp2_conn_set_tls_native_handle(raw, core->tls.get());
  if (cfg.transport.keepAlive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        raw,
        static_cast<ngtcp2_duration>(std::chrono::nanoseconds(cfg.transport.keepAlive).count()));
  }
  ep->conns.push_back(core);
  // The loop's first pass writes the Initial packet.
  CORVANE_RETURN_IF_ERROR(ep->start());

  std::unique_lock lock(ep->mu);
  ctx.wait(core->cv, lock, [&] { return core->phase != ConnCore::Phase::kHandshake || core->err; });
  if (core->phase == ConnCore::Phase::kOpen && !core->err) {
    lock.unlock();
    return std::shared_ptr<Connection>(new Connection(ep, core));
  }
  base::Error e = core->err ? core->err : ctx.err();
  if (!core->closeRequest) core->closeRequest.emplace(0, "");
  ep->wakeLocked();
  return e;
}

base::Result<std::shared_ptr<Stream>> Connection::openStream(const base::Context& ctx) {
  std::unique_lock lock(ep_->mu);
  if (core_->err) return core_->err;
  auto req = std::make_shared<detail::OpenRequest>();
  core_->openQ.push_back(req);
  ep_->wakeLocked();
  ctx.wait(core_->cv, lock, [&] { return req->done; });
  if (!req->done) {
    req->abandoned = true;
    return ctx.err();
  }
  if (req->err) return req->err;
  return std::shared_ptr<Stream>(new Stream(ep_, core_, req->stream));
}

base::Result<std::shared_ptr<Stream>> Connection::acceptStream(const base::Context& ctx) {
  std::unique_lock lock(ep_->mu);
  ctx.wait(core_->cv, lock, [&] { return !core_->acceptQ.empty() || core_->err; });
  if (!core_->acceptQ.empty()) {
    std::shared_ptr<StreamState> s = core_->acceptQ.front();
    core_->acceptQ.pop_front();
    return std::shared_ptr<Stream>(new Stream(ep_, core_, std::move(s)));
  }
  if (core_->err) return core_->err;
  return ctx.err();
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(ep_->mu);
  if (core_->closeRequest || core_->err) return;
  // The reason travels in one packet; a longer one would not fit.
  reason = reason.substr(0, std::min<std::size_t>(reason.size(), kMaxReason));
  core_->closeRequest.emplace(code, std::string(reason));
  CloseInfo info;
  info.application = true;
  info.code = code;
  info.reason = std::string(reason);
  core_->closeInfo = info;
  core_->end(
      base::Error::withText(kLocalClosed, "connection closed (code " + std::to_string(code) + ")"));
  ep_->wakeLocked();
}

base::Error Connection::err() const {
  std::lock_guard lock(ep_->mu);
  return core_->err;
}

std::optional<CloseInfo> Connection::closeInfo() const {
  std::lock_guard lock(ep_->mu);
  return core_->closeInfo;
}

bool Connection::waitClosed(const base::Context& ctx) const {
  std::unique_lock lock(ep_->mu);
  return ctx.wait(core_->cv, lock, [&] { return static_cast<bool>(core_->err); });
}

BufferStats Connection::buffered() const {
  std::lock_guard lock(ep_->mu);
  BufferStats b{core_->rxBuffered, core_->txHeld, 0};
  for (const auto& [id, s] : core_->streams) {
    for (const auto& chunk : s->rx) b.held += chunk.capacity();
    for (const auto& chunk : s->tx) b.held += chunk.capacity();
  }
  return b;
}

std::string Connection::alpn() const {
  std::lock_guard lock(ep_->mu);
  return core_->alpn;
}

std::vector<std::uint8_t> Connection::peerCertificate() const {
  std::lock_guard lock(ep_->mu);
  return core_->peerCert;
}

std::string Connection::remoteAddress() const {
  std::lock_guard lock(ep_->mu);
  return formatAddr(reinterpret_cast<const sockaddr*>(&core_->remoteAddr));
}

// --- Listener ----------------------------------------------------------------

Listener::~Listener() { close(); }

base::Result<std::unique_ptr<Listener>> Listener::listen(const ListenConfig& cfg) {
  CORVANE_RETURN_IF_ERROR(checkAlpn(cfg.alpn));
  CORVANE_ASSIGN_OR_RETURN(HostPort hp, splitHostPort(cfg.address));
  CORVANE_ASSIGN_OR_RETURN(auto addrs, resolve(hp, true));
  const addrinfo* ai = addrs.get();
  CORVANE_ASSIGN_OR_RETURN(detail::CredPtr cred, detail::serverCredentials(cfg.certificate));
  CORVANE_ASSIGN_OR_RETURN(detail::UdpSocket sock, detail::UdpSocket::open(ai->ai_family));
  if (base::Status st = sock.bind(ai->ai_addr, static_cast<detail::SocketLength>(ai->ai_addrlen));
      !st) {
    return base::Error("bind " + cfg.address + ": " + st.error().text());
  }
  auto ep = std::make_shared<Endpoint>(std::move(sock), true);
  CORVANE_RETURN_IF_ERROR(ep->sock.localAddress(ep->localAddr, ep->localLen));
  ep->listenCfg = cfg;
  ep->serverCred = std::move(cred);
  CORVANE_RETURN_IF_ERROR(ep->start());
  return std::unique_ptr<Listener>(new Listener(std::move(ep)));
}

std::string Listener::address() const {
  return formatAddr(reinterpret_cast<const sockaddr*>(&ep_->localAddr));
}

std::uint16_t Listener::port() const {
  const auto* sa = reinterpret_cast<const sockaddr*>(&ep_->localAddr);
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
}

base::Result<std::shared_ptr<Connection>> Listener::accept(const base::Context& ctx) {
  std::unique_lock lock(ep_->mu);
  ctx.wait(ep_->acceptCv, lock, [&] { return !ep_->acceptQ.empty() || !ep_->accepting; });
  if (!ep_->acceptQ.empty()) {
    std::shared_ptr<ConnCore> c = ep_->acceptQ.front();
    ep_->acceptQ.pop_front();
    c->accepted = true;
    return std::shared_ptr<Connection>(new Connection(ep_, std::move(c)));
  }
  if (!ep_->accepting) return base::Error(base::kClosed);
  return ctx.err();
}

void Listener::close() {
  std::lock_guard lock(ep_->mu);
  if (!ep_->accepting) return;
  ep_->accepting = false;
  for (auto& c : ep_->acceptQ) {
    if (!c->closeRequest) c->closeRequest.emplace(0, "listener closed");
    c->end(base::Error(kLocalClosed));
  }
  ep_->acceptQ.clear();
  ep_->acceptCv.notify_all();
  ep_->wakeLocked();
}

}  // namespace corvane::quic
