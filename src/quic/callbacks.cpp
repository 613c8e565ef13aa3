// The protocol library's callbacks (thin trampolines into ConnCore), the
// callback tables of both roles, and the transport settings.
#include <gnutls/crypto.h>

#include <algorithm>

#include "base/check.h"
#include "quic/internal.h"

namespace corvane::quic::detail {

namespace {

// Bytes that wake a waiting reader at once; fewer go to the lazy wake list
// (Endpoint::wakeLazy).
constexpr std::size_t kReadWake = 64 << 10;

ConnCore* core(void* ud) { return static_cast<ConnCore*>(ud); }
bool isBidi(std::int64_t id) { return (id & 0x2) == 0; }

// The library's callbacks are trampolines into our state: an exception (only
// an allocation failure can occur in them) becomes the library's
// callback-failure code, which ends the connection, and never crosses into C.
template <class F>
int guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int onRecvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                     const std::uint8_t* data, std::size_t len, void* ud, void*) noexcept {
  return guarded([&]() -> int {
    ConnCore* c = core(ud);
    const LoopRelock lock(*c->ep);
    std::shared_ptr<StreamState> s = c->find(id);
    if (!s || s->rxStopped || s->rxResetCode) {
      // Nobody will read these bytes: give the credit back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      if (s) {
        s->rxDelivered += len;
        s->rxRead += len;
        s->rxCredited += len;
      }
      return 0;
    }
    if (len > 0) {
      // Packets fill pooled buffers, so a 64 MiB transfer reuses a few dozen
      // buffers instead of allocating one per packet. A stream whose window
      // is smaller than a pooled buffer holds no more than its window, in a
      // buffer of that size: many streams that move little (stuck ones
      // above all) then take their windows' worth of memory, not a pooled
      // buffer each.
      std::size_t done = 0;
      while (done < len) {
        if (s->rx.empty() || s->rx.back().size() == s->rx.back().capacity()) {
          if (s->rxWindow >= kChunkSize) {
            s->rx.push_back(c->ep->takeChunk());
          } else {
            s->rx.emplace_back();
            s->rx.back().reserve(
                static_cast<std::size_t>(std::max<std::uint64_t>(s->rxWindow, 1024)));
          }
        }
        std::vector<std::uint8_t>& back = s->rx.back();
        const std::size_t n = std::min(len - done, back.capacity() - back.size());
        back.insert(back.end(), data + done, data + done + n);
        done += n;
      }
      s->rxDelivered += len;
      c->rxBuffered += len;
      // The bytes are within the stream's own window: their connection credit
      // goes back now, so a reader that does not read holds its stream and no
      // more. Past the budget (only when the windows were configured to
      // promise more than it) the credit waits for the reader.
      if (c->rxBuffered <= c->tc.receiveBudget) {
        ngtcp2_conn_extend_max_offset(conn, len);
      } else {
        s->rxConnHeld += len;
      }
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
      s->rxFin = true;
      c->releaseWindow(*s);
    }
    // A waiting reader is woken for a good amount of bytes or the end at once;
    // for less, through the lazy wake list, so that a bulk stream does not
    // wake its reader for every packet.
    const ngtcp2_tstamp t = c->packetTs;  // stream bytes come only inside a packet
    s->noteArrival(t, len);
    s->rxUnsignaled += len;
    if (s->rxFin || s->rxUnsignaled >= kReadWake) {
      s->rxUnsignaled = 0;
      c->signal(s);
    } else if (!s->lazyPending) {
      s->lazyPending = true;
      s->lazySince = t;
      c->ep->lazyQ.push_back(s);
    }
    return 0;
  });
}

int onAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
            void*) noexcept {
  return guarded([&]() -> int {
    ConnCore* c = core(ud);
    const LoopRelock lock(*c->ep);
    std::shared_ptr<StreamState> s = c->find(id);
    if (!s) return 0;
    const std::uint64_t end = offset + len;
    std::uint64_t freed = 0;
    while (!s->tx.empty() && s->txBase + s->tx.front().size() <= end) {
      freed += s->tx.front().size();
      s->txBase += s->tx.front().size();
      c->ep->giveChunk(std::move(s->tx.front()));
      s->tx.pop_front();
      // Acknowledged bytes were sent: the cursor is at or after them.
      if (s->txCursor > 0) {
        --s->txCursor;
      } else {
        s->txCursorAt = s->txBase;
      }
    }
    if (freed > 0) c->releaseTx(s, freed);
    return 0;
  });
}

int onStreamOpen(ngtcp2_conn*, std::int64_t id, void* ud) noexcept {
  return guarded([&]() -> int {
    ConnCore* c = core(ud);
    const LoopRelock lock(*c->ep);
    if (!isBidi(id)) return 0;  // cannot happen: we allow no unidirectional streams
    c->acceptQ.push_back(c->addStream(id));
    c->cv.notify_all();
    return 0;
  });
}

int onStreamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                  void* ud, void*) noexcept {
  return guarded([&]() -> int {
    ConnCore* c = core(ud);
    const LoopRelock lock(*c->ep);
    if (isBidi(id) && !ngtcp2_conn_is_local_stream(conn, id)) {
      // The peer may open another stream in its place.
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    std::shared_ptr<StreamState> s = c->find(id);
    if (!s) return 0;
    s->closed = true;
    if (s->peerStopped && !s->peerStopCode &&
        (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
      s->peerStopCode = code;
    }
    // Unread bytes stay readable, but the library no longer counts them:
    // their connection credit goes back now.
    c->creditConn(s->rxConnHeld);
    s->rxConnHeld = 0;
    c->releaseWindow(*s);
    for (auto& chunk : s->tx) c->ep->giveChunk(std::move(chunk));
    s->tx.clear();
    const std::uint64_t unacked = s->txHeld();
    s->txBase = s->txEnd;
    s->txCursor = 0;
    s->txCursorAt = s->txEnd;
    if (unacked > 0) c->releaseTx(s, unacked);
    c->streams.erase(id);
    c->signal(s);
    return 0;
  });
}

int onStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                  void*) noexcept {
  return guarded([&]() -> int {
    ConnCore* c = core(ud);
    const LoopRelock lock(*c->ep);
    std::shared_ptr<StreamState> s = c->find(id);
    if (!s) return 0;
    s->rxResetCode = code;
    c->dropRx(*s);
    c->signal(s);
    return 0;
  });
}

int onExtendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) noexcept {
  return guarded([&]() -> int {
    ConnCore* c = core(ud);
    const LoopRelock lock(*c->ep);
    std::shared_ptr<StreamState> s = c->find(id);
    if (!s) return 0;
    if (s->peerBlocked) {
      s->peerBlocked = false;
      if (s->writersWaiting > 0) c->signal(s);  // its allowance is back
    }
    if (s->txSent < s->txEnd || (s->finWanted && !s->finSent)) c->queue(s);
    return 0;
  });
}

int onHandshakeCompleted(ngtcp2_conn*, void* ud) noexcept {
  return guarded([&]() -> int {
    ConnCore* c = core(ud);
    const LoopRelock lock(*c->ep);
    readHandshakeResult(*c);
    if (c->alpn.empty()) return NGTCP2_ERR_CALLBACK_FAILURE;  // ALPN is mandatory
    c->phase = ConnCore::Phase::kOpen;
    c->established = true;
    if (c->server) {
      c->ep->onHandshakeDone(c->shared_from_this());
    } else {
      c->cv.notify_all();
    }
    return 0;
  });
}

void onRand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) noexcept {
  randomFill(dest, len);
}

int onNewCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
             void* ud) noexcept {
  return guarded([&]() -> int {
    ConnCore* c = core(ud);
    const LoopRelock lock(*c->ep);
    randomFill(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->resetSecret,
                                                     sizeof c->ep->resetSecret, cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (c->server) c->ep->addCid(c->shared_from_this(), cid->data, cid->datalen);
    return 0;
  });
}

int onRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) noexcept {
  return guarded([&]() -> int {
    ConnCore* c = core(ud);
    const LoopRelock lock(*c->ep);
    if (c->server) c->ep->removeCid(cid->data, cid->datalen);
    return 0;
  });
}

ngtcp2_callbacks commonCallbacks() {
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = onHandshakeCompleted;
  cb.recv_stream_data = onRecvStreamData;
  cb.acked_stream_data_offset = onAcked;
  cb.stream_open = onStreamOpen;
  cb.stream_close = onStreamClose;
  cb.stream_reset = onStreamReset;
  cb.extend_max_stream_data = onExtendMaxStreamData;
  cb.rand = onRand;
  cb.get_new_connection_id = onNewCid;
  cb.remove_connection_id = onRemoveCid;
  return cb;
}

}  // namespace

void randomFill(std::uint8_t* p, std::size_t n) {
  // The library needs randomness for connection IDs and packet numbers; a
  // failing system generator leaves nothing sensible to do.
  if (n > 0 && gnutls_rnd(GNUTLS_RND_RANDOM, p, n) < 0) base::fatal("gnutls_rnd failed");
}

const ngtcp2_callbacks& clientCallbacks() {
  static const ngtcp2_callbacks cb = [] {
    ngtcp2_callbacks c = commonCallbacks();
    c.client_initial = ngtcp2_crypto_client_initial_cb;
    c.recv_retry = ngtcp2_crypto_recv_retry_cb;
    return c;
  }();
  return cb;
}

const ngtcp2_callbacks& serverCallbacks() {
  static const ngtcp2_callbacks cb = [] {
    ngtcp2_callbacks c = commonCallbacks();
    c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    return c;
  }();
  return cb;
}

// Flow control and memory, both roles (values in TransportConfig).
//
// Receiving. A connection's window shared by all streams lets the bytes
// parked in streams whose readers have stopped (a proxied service that
// never reads) use it up, and then nothing moves on any stream, the control
// stream included, until the connection times out. So the shared window is
// not what bounds memory here; the streams' own windows are:
// - Every stream's window is charged to the connection's receiveBudget
//   (ConnCore::rxCharged) from its start until no more bytes can come (FIN,
//   reset, stopReading, close). A stream starts small (streamWindow), and
//   maxIncomingStreams such starts take at most half the budget; a window
//   doubles only when its reader waited for bytes the window held back,
//   and only while the charged total stays within the budget. A stuck
//   reader therefore holds at most its own window, and all windows
//   together at most receiveBudget.
// - Connection credit goes back as bytes arrive within those windows, not
//   as they are read, so the connection window (receiveBudget) never runs
//   dry because of a stuck stream: whatever the other streams hold, the
//   control stream has connection credit and its own window, renewed as it
//   is read. That is the headroom no data stream can take from it.
// - As a backstop, if the windows were ever configured to promise more than
//   the budget, bytes beyond it keep their connection credit until they are
//   read (StreamState::rxConnHeld): memory stays within the budget plus one
//   connection window.
// The library's own window auto-tuning is off: it would grow windows
// without asking the budget.
//
// Sending. Bytes written stay in memory until acknowledged. A writer may
// hold its share of sendBudget among the streams that have bytes in
// flight, at least sendFloor and at most sendBuffer, and beyond sendFloor
// only while the connection as a whole holds less than sendBudget. A stream
// whose peer stops reading thus keeps at most its share (and adds nothing
// past the floor once the peer's window for it is found shut), every stream can
// always move sendFloor bytes (the control stream never starves), and the
// total stays within sendBudget + sendFloor per stream. Writers blocked on
// the connection's budget are all woken when a quarter of it frees.
//
// Other transport choices:
// - Cubic congestion control: the library's most exercised controller; it
//   fills a loopback or LAN path and backs off fairly on the internet.
// - No unidirectional streams: nothing here uses them, so the peer gets a
//   limit of 0.
// - Packet size. A path that leaves this machine starts at the library's
//   safe size and grows only as far as its discovery proves the path
//   carries. A loopback path's size is known exactly (the device's MTU),
//   so once the handshake is done its packets take up to kLoopbackPacket
//   bytes, within the largest datagram the peer announced, and no discovery
//   runs. Handshake packets keep the safe size either way: the peer's limit
//   is not known yet.
std::size_t openPacketSize(const sockaddr* addr, SocketLength len) {
  const std::size_t limit = loopbackDatagramLimit(addr, len);
  return limit > kMaxPacket ? std::min(limit, kLoopbackPacket) : kMaxPacket;
}

void fillSettings(ngtcp2_settings& s, const TransportConfig& tc, std::size_t openPacket) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  if (openPacket > kMaxPacket) {
    // The size each write's room allows (ConnCore::packetRoom), not one
    // the library shapes for an unknown path.
    s.no_tx_udp_payload_size_shaping = 1;
    s.max_tx_udp_payload_size = openPacket;
    s.no_pmtud = 1;
  }
  s.max_window = 0;  // no auto-tuning, see above
  s.max_stream_window = 0;
  s.handshake_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(tc.handshakeTimeout).count());
}

void fillParams(ngtcp2_transport_params& p, const TransportConfig& tc) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = tc.streamWindow;
  p.initial_max_stream_data_bidi_remote = tc.streamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = tc.receiveBudget;
  p.initial_max_streams_bidi = tc.maxIncomingStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(tc.idleTimeout).count());
  p.max_udp_payload_size = UdpSocket::kMaxDatagram;
}

}  // namespace corvane::quic::detail
