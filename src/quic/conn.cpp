// The state of one connection: its streams' flow control and buffers,
// packets in and out, timers, and how it ends.
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstring>

#include "base/check.h"
#include "quic/internal.h"

namespace corvane::quic::detail {

namespace {

// Sending takes turns between streams in runs of kSendBurst bytes, not a
// packet each: the peer then meets long runs of one stream's bytes, which
// it buffers and hands on in fewer, larger pieces (one buffer, one write to
// a proxied socket) than when every packet is another stream's. A stream
// queued with at most kLightMessage to send (a control message, a
// terminal's output) must not wait behind other streams' runs: while one
// such is queued, turns go back to a packet each.
constexpr std::uint64_t kSendBurst = 64 << 10;
constexpr std::uint64_t kLightMessage = 16 << 10;

// How often a writer blocked with everything in flight re-checks whether
// the peer stopped reading (the library has no event for that).
constexpr ngtcp2_tstamp kProbeInterval = 50'000'000;  // 50 ms

// A reader gives flow-control credit back in steps of an eighth of its
// window, at least this much and at most half the window (so the peer always
// has the other half to send into), so that reads do not wake the loop each
// time.
constexpr std::uint64_t kCreditStep = 32 << 10;
// A window whose half is read in less than this is what holds its stream
// back (loopback round trips are tens of microseconds; timers are not
// finer).
constexpr ngtcp2_duration kMinTurnover = 100'000;  // ns

// True when the reader read half the stream's window within two round trips
// and had to wait for bytes meanwhile: the peer could have sent faster had
// the window allowed it. A reader that reads slowly, or not at all, or only
// works off what it left waiting, never qualifies, so its window stays small.
// Called under the endpoint's lock.
bool readsFasterThanWindow(ConnCore& c, StreamState& s) {
  if (s.rxRead - s.rxEpochRead < s.rxWindow / 2) return false;
  const ngtcp2_tstamp t = now();
  bool fast = false;
  if (s.rxEpochAt != 0) {
    fast = s.rxEpochWaited &&
           t - s.rxEpochAt < std::max<ngtcp2_duration>(2 * c.smoothedRtt, kMinTurnover);
  }
  s.rxEpochWaited = false;
  s.rxEpochRead = s.rxRead;
  s.rxEpochAt = t;
  return fast;
}

std::string alertName(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? std::string(" (") + name + ")" : std::string();
}

std::string peerCloseText(const ngtcp2_connection_close_error& e) {
  std::string t = "connection closed by peer: ";
  t += e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application code "
                                                                     : "transport code ";
  t += std::to_string(e.error_code);
  if (e.reasonlen > 0) {
    t += " \"";
    t.append(reinterpret_cast<const char*>(e.reason), e.reasonlen);
    t += '"';
  }
  return t;
}

}  // namespace

ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// --- ConnCore ----------------------------------------------------------------

ConnCore::ConnCore(Endpoint* e, bool srv, const TransportConfig& t) : ep(e), server(srv), tc(t) {
  connRef.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnCore*>(ref->user_data)->conn.get();
  };
  connRef.user_data = this;
}

ConnCore::~ConnCore() = default;

std::shared_ptr<StreamState> ConnCore::addStream(std::int64_t id) {
  auto s = std::make_shared<StreamState>(id);
  s->owner = weak_from_this();
  s->rxWindow = tc.streamWindow;
  s->rxCharged = tc.streamWindow;
  rxCharged += tc.streamWindow;
  streams[id] = s;
  return s;
}

void ConnCore::releaseWindow(StreamState& s) {
  rxCharged -= s.rxCharged;
  s.rxCharged = 0;
}

std::uint64_t ConnCore::forgetRx(StreamState& s) {
  for (auto& chunk : s.rx) ep->giveChunk(std::move(chunk));
  s.rx.clear();
  s.rxFrontPos = 0;
  rxBuffered -= s.rxDelivered - s.rxRead;
  s.rxRead = s.rxCredited = s.rxDelivered;
  releaseWindow(s);
  const std::uint64_t held = s.rxConnHeld;
  s.rxConnHeld = 0;
  return held;
}

std::uint64_t ConnCore::sendAllowance(const StreamState& s) const {
  // A stream whose peer gives no credit keeps what it queued but takes no
  // more than the floor: a reader that stopped does not hoard the budget.
  if (s.peerBlocked) return tc.sendFloor;
  const std::uint64_t sending = txActive + (s.txHeld() == 0 ? 1 : 0);
  const std::uint64_t share = tc.sendBudget / std::max<std::uint64_t>(sending, 1);
  return std::min<std::uint64_t>(std::max<std::uint64_t>(share, tc.sendFloor),
                                 std::max<std::size_t>(tc.sendBuffer, 1));
}

std::uint64_t ConnCore::sendRoom(const StreamState& s, bool* budgetOut) const {
  const std::uint64_t held = s.txHeld();
  const std::uint64_t allowance = sendAllowance(s);
  const std::uint64_t own = allowance > held ? allowance - held : 0;
  const std::uint64_t budget = tc.sendBudget > txHeld ? tc.sendBudget - txHeld : 0;
  const std::uint64_t floor = tc.sendFloor > held ? tc.sendFloor - held : 0;
  const std::uint64_t shared = std::max(budget, floor);
  if (budgetOut != nullptr) *budgetOut = own > 0 && shared == 0;
  return std::min(own, shared);
}

void ConnCore::addTx(StreamState& s, std::uint64_t n) {
  if (n == 0) return;
  if (s.txHeld() == 0) ++txActive;
  s.txEnd += n;
  txHeld += n;
}

void ConnCore::releaseTx(const std::shared_ptr<StreamState>& s, std::uint64_t n) {
  // Called after s's txBase moved on by n.
  txHeld -= n;
  if (s->txHeld() == 0) --txActive;
  // Writers wait for a quarter of their allowance to free (or all of it,
  // for flush), so that each wake-up moves a good amount.
  const std::uint64_t held = s->txHeld();
  const std::uint64_t allowance = sendAllowance(*s);
  if (s->writersWaiting > 0 && (held == 0 || held <= allowance - allowance / 4)) signal(s);
  releaseBudget();
}

void ConnCore::releaseBudget() {
  if (!budgetWaiters.empty() && txHeld <= tc.sendBudget - tc.sendBudget / 4) {
    for (auto& w : budgetWaiters) {
      w->budgetWaiting = false;
      signal(w);
    }
    budgetWaiters.clear();
  }
}

void ConnCore::wakeAll() {
  for (auto& [id, s] : streams) s->cv.notify_all();
  for (auto& s : acceptQ) s->cv.notify_all();
  cv.notify_all();
}

void ConnCore::end(base::Error e) {
  if (err) return;
  err = std::move(e);
  for (auto& r : openQ) {
    r->done = true;
    r->err = err;
  }
  openQ.clear();
  wakeAll();
}

void ConnCore::consumeRx(const std::shared_ptr<StreamState>& st, std::size_t n, bool waited) {
  StreamState& s = *st;
  for (std::size_t left = n; left > 0;) {
    std::vector<std::uint8_t>& front = s.rx.front();
    const std::size_t take = std::min(left, front.size() - s.rxFrontPos);
    s.rxFrontPos += take;
    left -= take;
    if (s.rxFrontPos == front.size()) {
      ep->giveChunk(std::move(front));
      s.rx.pop_front();
      s.rxFrontPos = 0;
    }
  }
  s.rxRead += n;
  rxBuffered -= n;
  const std::uint64_t connCredit = std::min<std::uint64_t>(n, s.rxConnHeld);
  s.rxConnHeld -= connCredit;
  std::uint64_t grow = 0;
  if (waited) s.rxEpochWaited = true;
  const bool fast = readsFasterThanWindow(*this, s);
  const bool waitedAtEdge = waited && s.rx.empty() && s.rxRoom() <= s.rxWindow / 4;
  const bool heldFull = std::exchange(s.rxHeldFull, false);
  if ((fast || waitedAtEdge || heldFull) && !s.rxFin && s.rxCharged > 0 &&
      s.rxWindow < tc.maxStreamWindow) {
    // The window holds the stream back (its reader turns half of it
    // over within two round trips, waited at its edge, or was left asleep
    // while half of it filled): double it if the budget has room.
    const std::uint64_t extra = std::min(s.rxWindow, tc.maxStreamWindow - s.rxWindow);
    if (rxCharged + extra <= tc.receiveBudget) {
      grow = extra;
      s.rxWindow += extra;
      s.rxCharged += extra;
      rxCharged += extra;
    }
  }
  std::uint64_t credit = 0;
  const std::uint64_t step = std::min(s.rxWindow / 2, std::max(kCreditStep, s.rxWindow / 8));
  if (s.rxRead > s.rxCredited && (s.rxRead - s.rxCredited >= step || grow > 0)) {
    credit = s.rxRead - s.rxCredited;
    s.rxCredited = s.rxRead;
  }
  credit += grow;
  if (credit > 0 || connCredit > 0) {
    ep->postLocked([core = shared_from_this(), st, credit, connCredit] {
      if (!core->conn) return;
      if (credit > 0 && !st->closed && !st->rxStopped) {
        ngtcp2_conn_extend_max_stream_offset(core->conn.get(), st->id, credit);
      }
      core->creditConn(connCredit);
    });
  }
}

void ConnCore::creditConn(std::uint64_t n) {
  if (n > 0 && conn) ngtcp2_conn_extend_max_offset(conn.get(), n);
}

void ConnCore::dropRx(StreamState& s) { creditConn(forgetRx(s)); }

void ConnCore::queue(const std::shared_ptr<StreamState>& s) {
  if (s->closed) return;
  const bool light = s->txEnd - s->txSent <= kLightMessage;
  if (s->queued) {
    // A short message that more bytes joined before it left (a header and
    // then a file) is a bulk stream now.
    if (s->light && !light) {
      s->light = false;
      --lightQueued;
    }
    return;
  }
  s->queued = true;
  s->light = light;
  if (light) ++lightQueued;
  sendq.push_back(s);
  ep->wakeLocked();
}

void ConnCore::unqueue(StreamState& s) {
  s.queued = false;
  if (s.light) {
    CORVANE_DCHECK(lightQueued > 0);
    --lightQueued;
    s.light = false;
  }
}

void ConnCore::markShut(const std::shared_ptr<StreamState>& s) {
  if (!s->txResetCode) s->peerStopped = true;
  signal(s);
}

void ConnCore::signal(const std::shared_ptr<StreamState>& s) { ep->signalLocked(s); }

std::uint8_t* ConnCore::packetSlot(std::size_t room) {
  if (out.size() < outUsed + room) out.resize(outUsed + std::max(room, kMaxPacket * 16));
  return out.data() + outUsed;
}

void ConnCore::commitPacket(std::size_t n) {
  outUsed += n;
  outSizes.push_back(n);
}

void ConnCore::appendPacket(const std::uint8_t* p, std::size_t n) {
  std::memcpy(packetSlot(n), p, n);
  commitPacket(n);
}

void ConnCore::writeClose(const ngtcp2_connection_close_error& ccerr) {
  if (phase != Phase::kHandshake && phase != Phase::kOpen) return;
  closePkt.resize(kMaxPacket);
  ngtcp2_path_storage ps2;
  ngtcp2_path_storage_zero(&ps2);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      conn.get(), &ps2.path, &pi, closePkt.data(), closePkt.size(), &ccerr, now());
  if (n <= 0) {
    // Nothing was ever sent (or the library refuses): just forget it.
    closePkt.clear();
    phase = Phase::kGone;
    return;
  }
  closePkt.resize(static_cast<std::size_t>(n));
  appendPacket(closePkt.data(), closePkt.size());
  phase = Phase::kClosing;
  periodEnd = now() + 3 * ngtcp2_conn_get_pto(conn.get());
}

void ConnCore::failWithLibError(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  end(base::Error(std::string("quic: ") + ngtcp2_strerror(rv)));
  writeClose(ccerr);
}

void ConnCore::onPackets(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
                         std::size_t segment) {
  for (std::size_t off = 0; off < len;) {
    if (phase == Phase::kClosing) {
      resendClose = true;
      return;
    }
    if (phase != Phase::kHandshake && phase != Phase::kOpen) return;
    ngtcp2_pkt_info pi{};
    int rv = 0;
    {
      // The packets of one datagram arrived together: they share a time and
      // are read with mu given up once, not once each.
      const LoopUnlock unlocked(*ep);
      packetTs = now();
      while (off < len && rv == 0) {
        const std::size_t n = std::min(segment, len - off);
        rv = ngtcp2_conn_read_pkt(conn.get(), &path, &pi, data + off, n, packetTs);
        off += n;
      }
    }
    probeWriters = true;
    if (rv != 0) onReadFailure(rv);
  }
}

void ConnCore::onReadFailure(int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn.get(), &ccerr);
    CloseInfo info;
    info.byPeer = true;
    info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = ccerr.error_code;
    info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    const bool handshaking = phase == Phase::kHandshake;
    closeInfo = info;
    phase = Phase::kDraining;
    periodEnd = now() + 3 * ngtcp2_conn_get_pto(conn.get());
    if (handshaking && !info.application) {
      // A transport code 0x100 + n carries TLS alert n.
      std::string t = "handshake failed: peer closed with ";
      if (info.code >= 0x100 && info.code <= 0x1ff) {
        t += "TLS alert " + std::to_string(info.code - 0x100) +
             alertName(static_cast<std::uint8_t>(info.code - 0x100));
      } else {
        t += "transport code " + std::to_string(info.code);
      }
      end(base::Error::withText(kHandshakeFailed, t));
    } else {
      end(base::Error::withText(kPeerClosed, peerCloseText(ccerr)));
    }
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    phase = Phase::kGone;
    end(base::Error(std::string("quic: ") + ngtcp2_strerror(rv)));
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn.get());
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    if (!verifyErr) verifyErr = chainFailure(*this);
    if (verifyErr) {
      end(verifyErr);
    } else if (phase == Phase::kHandshake) {
      end(base::Error::withText(
          kHandshakeFailed,
          rv == NGTCP2_ERR_CRYPTO
              ? "handshake failed: TLS alert " + std::to_string(alert) + alertName(alert)
              : std::string("handshake failed: no application protocol")));
    } else {
      end(base::Error(std::string("quic: ") + ngtcp2_strerror(rv)));
    }
    writeClose(ccerr);
    return;
  }
  failWithLibError(rv);
}

void ConnCore::onExpiry(ngtcp2_tstamp ts) {
  if (phase == Phase::kClosing || phase == Phase::kDraining) {
    if (ts >= periodEnd) phase = Phase::kGone;
    return;
  }
  if (phase != Phase::kHandshake && phase != Phase::kOpen) return;
  const int rv = ngtcp2_conn_handle_expiry(conn.get(), ts);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    phase = Phase::kGone;
    end(base::Error(kIdleTimeout));
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    phase = Phase::kGone;
    end(base::Error(kHandshakeTimeout));
  } else {
    failWithLibError(rv);
  }
}

void ConnCore::armProbe() {
  if (probeWriters) return;
  probeWriters = true;
  ep->wakeLocked();
}

ngtcp2_tstamp ConnCore::nextTimer() const {
  if (phase == Phase::kClosing || phase == Phase::kDraining) return periodEnd;
  ngtcp2_tstamp t = ngtcp2_conn_get_expiry(conn.get());
  if (probeWriters && writersWaiting > 0) t = std::min(t, lastProbe + kProbeInterval);
  return t;
}

void ConnCore::processOpens() {
  while (!openQ.empty()) {
    std::shared_ptr<OpenRequest> r = openQ.front();
    if (r->abandoned) {
      openQ.pop_front();
      continue;
    }
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn.get(), &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // retried when the peer raises the limit
    openQ.pop_front();
    r->done = true;
    if (rv != 0) {
      r->err = base::Error(std::string("open stream: ") + ngtcp2_strerror(rv));
    } else {
      r->stream = addStream(id);
    }
    cv.notify_all();
  }
}

void ConnCore::writePass(std::size_t budget) {
  budgetHit = false;
  if (phase == Phase::kClosing && resendClose) {
    resendClose = false;
    appendPacket(closePkt.data(), closePkt.size());
    return;
  }
  if (phase != Phase::kHandshake && phase != Phase::kOpen) return;
  const std::size_t room = packetRoom();
  if (closeRequest) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, closeRequest->first,
        reinterpret_cast<const std::uint8_t*>(closeRequest->second.data()),
        closeRequest->second.size());
    writeClose(ccerr);
    return;
  }
  if (phase == Phase::kOpen) processOpens();

  const ngtcp2_tstamp ts = now();
  ngtcp2_pkt_info pi{};
  if (writersWaiting == 0) probeWriters = false;
  if (probeWriters && ts - lastProbe >= kProbeInterval) {
    // A peer's STOP_SENDING has no event of its own; it shows when a
    // write is attempted. After an arrival, or when a writer starts to
    // wait, blocked writers whose stream is not queued try an empty write,
    // at most every kProbeInterval (a probe due later stays pending and is
    // timed by nextTimer()).
    probeWriters = false;
    lastProbe = ts;
    for (auto& [id, s] : streams) {
      if (s->writersWaiting == 0 || s->writeEnded() || s->queued) continue;
      ngtcp2_ssize nd = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn.get(), &ps.path, &pi, packetSlot(room),
                                                       room, &nd, 0, id, nullptr, 0, ts);
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        markShut(s);
      } else if (n > 0) {
        commitPacket(static_cast<std::size_t>(n));
      } else if (n < 0 && n != NGTCP2_ERR_STREAM_DATA_BLOCKED && n != NGTCP2_ERR_STREAM_NOT_FOUND) {
        failWithLibError(static_cast<int>(n));
        return;
      }
    }
  }

  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn.get()) / room;
  budget = std::min(budget, std::max<std::size_t>(quantum, 1));
  std::size_t written = 0;
  while (written < budget) {
    std::uint8_t* slot = packetSlot(room);
    ngtcp2_ssize n = 0;
    std::size_t stalled = 0;
    for (;;) {
      std::shared_ptr<StreamState> s;
      while (!sendq.empty()) {
        s = sendq.front();
        if (!s->closed && !s->txResetCode && !s->peerStopped &&
            (s->txSent < s->txEnd || (s->finWanted && !s->finSent))) {
          break;
        }
        unqueue(*s);
        sendq.pop_front();
        s = nullptr;
      }
      ngtcp2_vec vec[16];
      std::size_t cnt = 0;
      std::uint32_t flags = 0;
      std::int64_t id = -1;
      if (s) {
        id = s->id;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        // Start at the chunk that holds the first unsent byte, moving the
        // stream's cursor on past chunks sent since, so the cost grows
        // neither with the bytes awaiting acks nor with those queued.
        std::size_t i = s->txCursor;
        std::uint64_t pos = s->txCursorAt;
        while (i < s->tx.size() && pos + s->tx[i].size() <= s->txSent) pos += s->tx[i++].size();
        s->txCursor = i;
        s->txCursorAt = pos;
        for (; i < s->tx.size() && cnt < std::size(vec); ++i) {
          std::vector<std::uint8_t>& chunk = s->tx[i];
          const std::size_t skip = static_cast<std::size_t>(s->txSent > pos ? s->txSent - pos : 0);
          pos += chunk.size();
          if (skip == chunk.size()) continue;
          vec[cnt].base = chunk.data() + skip;
          vec[cnt].len = chunk.size() - skip;
          ++cnt;
        }
        std::uint64_t covered = s->txSent;
        for (std::size_t k = 0; k < cnt; ++k) covered += vec[k].len;
        if (s->finWanted && covered == s->txEnd) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize nd = -1;
      // Bytes of s in the packets of its run kept while the lock was given
      // up, before the packet that n and nd tell of.
      std::uint64_t runBytes = 0;
      {
        // The bytes in vec stay put meanwhile: writers only append, into
        // chunks the library has not seen or within their capacity, and
        // only the loop frees chunks. Further packets of the same run go
        // out before mu is taken back, so that the stream's writers and
        // the loop meet on mu once a run, not twice a packet.
        const bool runOn = s && lightQueued == 0;
        const std::uint64_t sentOfRun = burstOf == s.get() ? burstSent : 0;
        const LoopUnlock unlocked(*ep);
        n = ngtcp2_conn_writev_stream(conn.get(), &ps.path, &pi, slot, room, &nd, flags, id,
                                      cnt > 0 ? vec : nullptr, cnt, ts);
        while (runOn && n > 0 && nd > 0 && written + 1 < budget &&
               sentOfRun + runBytes + static_cast<std::uint64_t>(nd) < kSendBurst) {
          // A full packet of s's bytes: keep it and go on with the next.
          std::size_t left = static_cast<std::size_t>(nd);
          std::size_t k = 0;
          while (k < cnt && left >= vec[k].len) left -= vec[k++].len;
          if (k == cnt) break;  // nothing more of s in vec
          vec[k].base += left;
          vec[k].len -= left;
          std::copy(vec + k, vec + cnt, vec);
          cnt -= k;
          commitPacket(static_cast<std::size_t>(n));
          ++written;
          runBytes += static_cast<std::uint64_t>(nd);
          slot = packetSlot(room);
          nd = -1;
          n = ngtcp2_conn_writev_stream(conn.get(), &ps.path, &pi, slot, room, &nd, flags, id, vec,
                                        cnt, ts);
        }
      }
      if (s && (runBytes > 0 || nd >= 0)) {
        const std::uint64_t sent =
            runBytes + static_cast<std::uint64_t>(std::max<ngtcp2_ssize>(nd, 0));
        s->txSent += sent;
        if (burstOf != s.get()) {
          burstOf = s.get();
          burstSent = 0;
        }
        burstSent += sent;
      }
      if (s && nd >= 0) {
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->txSent == s->txEnd) s->finSent = true;
        const bool more = s->txSent < s->txEnd || (s->finWanted && !s->finSent);
        // The next stream's turn (round robin) once this one's run is over,
        // or with the packet's room left to fill.
        if (!more || n == NGTCP2_ERR_WRITE_MORE || burstSent >= kSendBurst || lightQueued > 0) {
          burstOf = nullptr;
          sendq.pop_front();
          if (more) {
            sendq.push_back(s);
          } else {
            unqueue(*s);
          }
        }
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Out of stream credit: back in the queue on the peer's
        // MAX_STREAM_DATA (onExtendMaxStreamData).
        unqueue(*s);
        s->peerBlocked = true;
        sendq.pop_front();
        continue;
      }
      if (n == 0 && s && nd < 0 && ++stalled < sendq.size()) {
        // Nothing from this stream (out of connection credit, which the
        // library reports as no packet): a stream with only its FIN left
        // may still go.
        sendq.pop_front();
        sendq.push_back(s);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        unqueue(*s);
        sendq.pop_front();
        markShut(s);
        continue;
      }
      break;
    }
    if (n < 0) {
      failWithLibError(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    commitPacket(static_cast<std::size_t>(n));
    ++written;
  }
  if (written > 0) ngtcp2_conn_update_pkt_tx_time(conn.get(), ts);
  budgetHit = written >= budget;
}

}  // namespace corvane::quic::detail
