// The loop thread of an endpoint: datagrams in, connections' timers and
// packets out, new connections of a listener, and the hand-over of wake-ups
// to stream callers.
#include <algorithm>
#include <cstring>

#include "base/memory.h"
#include "quic/internal.h"

namespace corvane::quic::detail {

namespace {

// Connection IDs we issue; long enough to be unguessable, fixed so a server
// can find the ID in short-header packets.
constexpr std::size_t kCidLen = 18;
// Packets produced per connection before the loop sends them and looks at
// the socket again: large enough to amortise system calls, small enough to
// keep the lock short and to interleave receiving with sending.
constexpr std::size_t kWriteBudget = 64;
// Buffers kept for reuse per endpoint: enough for a bulk stream's churn.
constexpr std::size_t kChunkPoolMax = 32;
// After this long without a datagram, the loop hands its receive buffers
// and the pooled stream buffers back to the allocator: an idle agent should
// not keep the memory of its last transfer.
constexpr ngtcp2_tstamp kIdleRelease = 2'000'000'000;  // 2 s
// Longest an endpoint going away waits for the closing periods (three
// probe timeouts each) of its established connections to end. A handshake
// that failed is not waited for: its close is best effort.
constexpr ngtcp2_tstamp kLingerMax = 1'000'000'000;  // 1 s
// Waking readers. A reader is woken at the end of the loop's pass that
// brought it kReadWake bytes (or the end of the stream). Fewer bytes wait on
// the lazy wake list, which the loop works off when it runs out of work or,
// while it stays busy, every kLazyWakeMax: a message of a few bytes reaches
// its reader as soon as the loop is idle.
// A stream in bulk flow (bytes arriving at kBulkRate or more) is the
// exception: its reader is left asleep until kReadWake bytes are there, half
// of its window is full, or kBulkHoldMax has passed. With many busy streams
// each pass brings each stream only a few packets; waking every reader for
// them costs a thread switch per stream and pass, more than the copying, and
// each copy task then writes onward in small pieces. Half a window filled
// within the hold means the window is what limits the stream, so the
// reader's next read grows it (within the connection's budget), and the
// next hold moves more. The hold costs a bulk stream's last bytes before a
// pause at most kBulkHoldMax; streams of small messages are never held.
// A stream with a sink (Stream::setSink) whose reader waits with nothing in
// hand is not woken at all: at the moment its reader would be, the loop
// offers the bytes to the sink, and wakes the reader only for what the sink
// leaves. Each of many busy streams' readers otherwise sleeps between its
// shares of the bytes, so that nearly every wake-up is a real one: a futex
// call and a thread switch that the loop pays for. Such a stream is held
// all the same: each offer is a write to its socket, and fewer, larger
// writes cost the loop and the local service fewer calls.
constexpr ngtcp2_tstamp kLazyWakeMax = 1'000'000;  // 1 ms
constexpr ngtcp2_tstamp kBulkHoldMax = 2'000'000;  // 2 ms
constexpr ngtcp2_tstamp kRateSpan = 10'000'000;    // 10 ms
constexpr std::uint64_t kBulkRate = 64 << 10;      // per kRateSpan: 6.5 MB/s
// Buffers of a stream offered to its sink at once, for one gathering write:
// the bytes of a wake-up or a hold, however they fell into buffers (a
// stream's bytes arrive between other streams' and rarely fill a buffer
// exactly), so that each offer is one call of the sink, not one a buffer.
constexpr std::size_t kSinkPieces = 16;

}  // namespace

void StreamState::noteArrival(ngtcp2_tstamp t, std::uint64_t len) {
  if (t - rxRateAt >= kRateSpan) {
    rxRatePrev = t - rxRateAt < 2 * kRateSpan ? rxRateBytes : 0;
    rxRateAt = t;
    rxRateBytes = 0;
  }
  rxRateBytes += len;
}

bool StreamState::bulk(ngtcp2_tstamp t) const {
  return t - rxRateAt < 2 * kRateSpan && std::max(rxRateBytes, rxRatePrev) >= kBulkRate;
}

void Endpoint::wakeLazy(ngtcp2_tstamp ts, int* timeoutNs) {
  if (lazyQ.empty() || (*timeoutNs == 0 && ts - lastLazyWake < kLazyWakeMax)) return;
  lastLazyWake = ts;
  ngtcp2_tstamp holdUntil = UINT64_MAX;
  std::size_t kept = 0;
  for (auto& s : lazyQ) {
    if (s->rxUnsignaled > 0 && !s->rxResetCode && !s->rxStopped && s->bulk(ts) &&
        ts - s->lazySince < kBulkHoldMax) {
      if (s->rxRoom() >= s->rxWindow / 2) {
        holdUntil = std::min(holdUntil, s->lazySince + kBulkHoldMax);
        lazyQ[kept++] = std::move(s);
        continue;
      }
      s->rxHeldFull = true;
    }
    s->lazyPending = false;
    if (s->rxUnsignaled > 0) {  // else a larger arrival woke the reader meanwhile
      s->rxUnsignaled = 0;
      signalLocked(s);
    }
  }
  lazyQ.resize(kept);
  if (holdUntil != UINT64_MAX && *timeoutNs != 0) {
    const auto left = static_cast<int>(holdUntil > ts ? holdUntil - ts : 0);
    *timeoutNs = *timeoutNs < 0 ? left : std::min(*timeoutNs, left);
  }
}

void Endpoint::signalLocked(const std::shared_ptr<StreamState>& s) {
  if (s->sinkable()) {
    if (!s->sinkPending) {
      s->sinkPending = true;
      sinkQ.push_back(s);
    }
    return;
  }
  notifyLocked(s);
}

void Endpoint::notifyLocked(const std::shared_ptr<StreamState>& s) {
  if (s->notifyPending) return;
  s->notifyPending = true;
  notifyQ.push_back(s);
}

void Endpoint::drainSinks() {
  for (auto& s : sinkQ) {
    s->sinkPending = false;
    const std::shared_ptr<ConnCore> core = s->owner.lock();
    while (core && s->sinkable()) {
      std::span<const std::uint8_t> pieces[kSinkPieces];
      std::size_t count = 0;
      std::size_t offered = 0;
      for (std::size_t i = 0; i < s->rx.size() && count < kSinkPieces; ++i) {
        const std::vector<std::uint8_t>& chunk = s->rx[i];
        const std::size_t skip = i == 0 ? s->rxFrontPos : 0;
        pieces[count++] = std::span(chunk).subspan(skip);
        offered += chunk.size() - skip;
      }
      const std::size_t n = std::min(s->sink(base::BytePieces(pieces, count)), offered);
      if (n > 0) core->consumeRx(s, n, /*waited=*/true);
      if (n < offered) break;
    }
    // The rest, or the end, is the reader's.
    if (!s->rx.empty() || s->rxFin || s->rxResetCode) notifyLocked(s);
  }
  sinkQ.clear();
}

// --- Endpoint ----------------------------------------------------------------

Endpoint::Endpoint(UdpSocket s, bool srv) : server(srv), sock(std::move(s)) {
  randomFill(resetSecret, sizeof resetSecret);
}

Endpoint::~Endpoint() {
  if (thread_.joinable()) {
    thread_.request_stop();
    {
      std::lock_guard lock(mu);
      wakeLocked();
    }
    thread_.join();
  }
}

base::Status Endpoint::start() {
  CORVANE_RETURN_IF_ERROR(waker_.open());
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
  return base::ok();
}

void Endpoint::wakeLocked() {
  if (wakePending_ || !waker_.valid()) return;
  wakePending_ = true;
  waker_.wake();
}

void Endpoint::postLocked(std::function<void()> fn) {
  tasks_.push_back(std::move(fn));
  wakeLocked();
}

std::vector<std::uint8_t> Endpoint::takeChunk() {
  std::vector<std::uint8_t> v;
  if (!chunkPool.empty()) {
    v = std::move(chunkPool.back());
    chunkPool.pop_back();
  } else {
    v.reserve(kChunkSize);
  }
  return v;
}

void Endpoint::giveChunk(std::vector<std::uint8_t>&& v) {
  if (v.capacity() != kChunkSize || chunkPool.size() >= kChunkPoolMax) return;
  v.clear();
  chunkPool.push_back(std::move(v));
}

void Endpoint::addCid(const std::shared_ptr<ConnCore>& c, const std::uint8_t* id, std::size_t len) {
  byCid[std::string(reinterpret_cast<const char*>(id), len)] = c;
}

void Endpoint::removeCid(const std::uint8_t* id, std::size_t len) {
  byCid.erase(std::string(reinterpret_cast<const char*>(id), len));
}

void Endpoint::onHandshakeDone(const std::shared_ptr<ConnCore>& c) {
  if (!accepting || acceptQ.size() >= listenCfg.acceptBacklog) {
    c->closeRequest.emplace(0, "not accepting connections");
    c->end(base::Error(kLocalClosed));
    return;
  }
  acceptQ.push_back(c);
  acceptCv.notify_all();
}

void Endpoint::acceptNew(const sockaddr* from, SocketLength fromLen, const std::uint8_t* data,
                         std::size_t len) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = std::make_shared<ConnCore>(this, true, listenCfg.transport);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randomFill(scid.data, kCidLen);
  c->openPacket = openPacketSize(from, fromLen);
  ngtcp2_settings settings;
  fillSettings(settings, listenCfg.transport, c->openPacket);
  ngtcp2_transport_params params;
  fillParams(params, listenCfg.transport);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, resetSecret,
                                                   sizeof resetSecret, &scid) != 0) {
    return;
  }
  ngtcp2_path_storage_init(&c->ps, reinterpret_cast<const sockaddr*>(&localAddr), localLen, from,
                           fromLen, nullptr);
  std::memcpy(&c->remoteAddr, from,
              std::min(sizeof c->remoteAddr, static_cast<std::size_t>(fromLen)));
  ngtcp2_conn* raw = nullptr;
  if (ngtcp2_conn_server_new(&raw, &hd.scid, &scid, &c->ps.path, hd.version, &serverCallbacks(),
                             &settings, &params, nullptr, c.get()) != 0) {
    return;
  }
  c->conn.reset(raw);
  if (!setupServerTls(*c, serverCred, listenCfg.alpn)) return;
  ngtcp2_conn_set_tls_native_handle(raw, c->tls.get());
  if (listenCfg.transport.keepAlive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        raw, static_cast<ngtcp2_duration>(
                 std::chrono::nanoseconds(listenCfg.transport.keepAlive).count()));
  }
  conns.push_back(c);
  addCid(c, scid.data, scid.datalen);
  addCid(c, hd.dcid.data, hd.dcid.datalen);
  c->onPackets(c->ps.path, data, len, len);
}

void Endpoint::dispatch(const sockaddr* from, SocketLength fromLen, const std::uint8_t* data,
                        std::size_t len, std::size_t segment) {
  if (segment == 0) segment = len;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&localAddr);
  path.local.addrlen = localLen;
  path.remote.addr = const_cast<sockaddr*>(from);
  path.remote.addrlen = fromLen;
  if (!server) {
    if (!conns.empty()) conns.front()->onPackets(path, data, len, segment);
    return;
  }
  // A run of packets for the same connection goes to it at once.
  const auto decode = [&](std::size_t off, ngtcp2_version_cid& vc) {
    return ngtcp2_pkt_decode_version_cid(&vc, data + off, std::min(segment, len - off), kCidLen) ==
           0;
  };
  const auto find = [&](const ngtcp2_version_cid& vc) -> ConnCore* {
    const auto it =
        byCid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    return it == byCid.end() ? nullptr : it->second.get();
  };
  for (std::size_t off = 0; off < len;) {
    const std::size_t first = std::min(segment, len - off);
    ngtcp2_version_cid vc;
    if (!decode(off, vc)) {
      off += first;
      continue;
    }
    ConnCore* const c = find(vc);
    if (c == nullptr) {
      if (accepting && vc.version != 0) acceptNew(from, fromLen, data + off, first);
      off += first;
      continue;
    }
    std::size_t end = off + first;
    while (end < len && decode(end, vc) && find(vc) == c) end += std::min(segment, len - end);
    c->onPackets(path, data + off, end - off, segment);
    off = end;
  }
}

void Endpoint::reap(ngtcp2_tstamp) {
  auto gone = [](const std::shared_ptr<ConnCore>& c) { return c->phase == ConnCore::Phase::kGone; };
  if (std::none_of(conns.begin(), conns.end(), gone)) return;
  for (auto it = byCid.begin(); it != byCid.end();) {
    it = gone(it->second) ? byCid.erase(it) : std::next(it);
  }
  for (auto& c : conns) {
    if (gone(c)) {
      // Streams still held by handles keep their state; wake their waiters.
      c->end(base::Error(kLocalClosed));
      c->wakeAll();
    }
  }
  std::erase_if(conns, gone);
}

void Endpoint::sendOut(ConnCore& c) {
  const sockaddr* to = connected ? nullptr : c.ps.path.remote.addr;
  const SocketLength toLen = connected ? 0 : static_cast<SocketLength>(c.ps.path.remote.addrlen);
  std::size_t i = 0;
  std::size_t off = 0;
  while (i < c.outSizes.size()) {
    // Equal-sized packets go out in one send (segmented where the system
    // offers it); the last of a group may be shorter.
    const std::size_t seg = c.outSizes[i];
    const std::size_t maxSegs =
        std::min<std::size_t>(UdpSocket::kMaxSendSegments, UdpSocket::kMaxSendBytes / seg);
    std::size_t j = i + 1;
    std::size_t total = seg;
    while (j < c.outSizes.size() && j - i < maxSegs && c.outSizes[j] == seg) {
      total += c.outSizes[j++];
    }
    if (j < c.outSizes.size() && j - i < maxSegs && c.outSizes[j] < seg) total += c.outSizes[j++];
    sock.send(to, toLen, c.out.data() + off, total, seg);
    off += total;
    i = j;
  }
  c.outUsed = 0;
  c.outSizes.clear();
}

void Endpoint::run(const std::stop_token& stop) {
  ReceiveBatch batch;
  std::vector<std::shared_ptr<ConnCore>> senders;
  std::vector<std::function<void()>> tasks;
  std::vector<std::shared_ptr<StreamState>> notify;
  ngtcp2_tstamp stopBy = 0;
  ngtcp2_tstamp lastDatagram = now();
  bool released = false;
  bool trim = false;  // the pools just went: return their pages once mu is free
  // Waiters queued for a wake-up are taken under mu and woken after it is
  // released, so that they do not wake only to block on it.
  const auto takeWaiters = [&] {
    notify.swap(notifyQ);
    for (auto& s : notify) s->notifyPending = false;
  };
  const auto wakeWaiters = [&] {
    for (auto& s : notify) s->cv.notify_all();
    notify.clear();
  };
  for (;;) {
    const std::size_t got = batch.receive(sock);
    if (got > 0) {
      lastDatagram = now();
      released = false;
    }

    int timeoutNs = -1;
    const bool stopping = stop.stop_requested();
    if (stopping && stopBy == 0) stopBy = now() + kLingerMax;
    bool lingering = false;
    bool sinks = false;  // streams have bytes for their sinks
    {
      std::unique_lock lock(mu);
      loopLock = &lock;
      tasks.swap(tasks_);
      wakePending_ = false;
      for (auto& t : tasks) t();
      tasks.clear();
      for (std::size_t i = 0; i < got; ++i) {
        const ReceiveBatch::Datagram d = batch.at(i);
        dispatch(d.from, d.fromLen, d.data, d.len, d.segment);
      }
      ngtcp2_tstamp ts = now();
      for (auto& c : conns) {
        const bool closing =
            c->phase == ConnCore::Phase::kClosing || c->phase == ConnCore::Phase::kDraining;
        const ngtcp2_tstamp exp = closing ? c->periodEnd : ngtcp2_conn_get_expiry(c->conn.get());
        if (exp <= ts) c->onExpiry(ts);
      }
      if (stopping) {
        for (auto& c : conns) {
          if (!c->closeRequest) c->closeRequest.emplace(0, "");
          c->end(base::Error(kLocalClosed));
        }
      }
      bool more = false;
      for (auto& c : conns) {
        c->writePass(kWriteBudget);
        more = more || c->budgetHit;
        if (!c->outSizes.empty()) senders.push_back(c);
      }
      reap(ts);
      lingering = std::any_of(conns.begin(), conns.end(), [](const auto& c) {
        return c->phase == ConnCore::Phase::kClosing && c->established;
      });
      ts = now();
      ngtcp2_tstamp earliest = UINT64_MAX;
      for (auto& c : conns) {
        earliest = std::min(earliest, c->nextTimer());
        ngtcp2_conn_stat stat;
        ngtcp2_conn_get_conn_stat(c->conn.get(), &stat);
        c->smoothedRtt = stat.smoothed_rtt;
      }
      if (!released) {
        if (ts - lastDatagram >= kIdleRelease) {
          chunkPool.clear();
          chunkPool.shrink_to_fit();
          batch.release();
          released = true;
          trim = true;
        } else {
          earliest = std::min(earliest, lastDatagram + kIdleRelease);
        }
      }
      if (more || batch.full() || !tasks_.empty()) {
        timeoutNs = 0;
      } else if (earliest != UINT64_MAX) {
        const ngtcp2_tstamp d = earliest > ts ? earliest - ts : 0;
        timeoutNs = static_cast<int>(std::min<ngtcp2_tstamp>(d, 1'000'000'000));
      } else {
        timeoutNs = 1'000'000'000;
      }
      wakeLazy(ts, &timeoutNs);
      sinks = !sinkQ.empty();
      takeWaiters();
      loopLock = nullptr;
    }
    wakeWaiters();
    // The packets (our acknowledgements above all) leave before the sinks
    // write onward: the peer's sending waits on them, and the sinks' local
    // writes can take a while.
    for (auto& c : senders) sendOut(*c);
    senders.clear();
    if (sinks) {
      {
        std::unique_lock lock(mu);
        loopLock = &lock;
        drainSinks();
        if (!tasks_.empty()) timeoutNs = 0;  // credit the sinks gave back
        takeWaiters();
        loopLock = nullptr;
      }
      wakeWaiters();
    }
    // The pools freed above would otherwise stay resident until the next
    // heartbeat trims the heap, and that may be seconds after the agent
    // has come to rest.
    if (trim) {
      base::releaseFreeMemory();
      trim = false;
    }
    // Going away: connections in their closing period stay to answer the
    // peer with the close again, up to a bound.
    if (stopping && (!lingering || now() >= stopBy)) return;
    if (timeoutNs == 0) continue;
    waitReadable(sock, waker_, std::chrono::nanoseconds(timeoutNs));
  }
}

}  // namespace corvane::quic::detail
