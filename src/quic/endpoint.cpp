// The loop thread, the connection state machine and the library callbacks.
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/check.h"
#include "quic/internal.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace corvane::quic::detail {

namespace {

// Connection IDs we issue; long enough to be unguessable, fixed so a server
// can find the ID in short-header packets.
constexpr std::size_t kCidLen = 18;
// Packets produced per connection before the loop sends them and looks at
// the socket again: large enough to amortise system calls, small enough to
// keep the lock short and to interleave receiving with sending.
constexpr std::size_t kWriteBudget = 64;
// Datagrams taken from the socket per system call. With receive offload
// (UDP_GRO) one of them may hold up to 64 KiB of same-sized packets.
constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kRecvBufSize = 65536;
// Largest datagram we accept (also announced as max_udp_payload_size): the
// library sends at most 1452-byte payloads, and Ethernet paths carry 1472.
constexpr std::size_t kMaxRecvPayload = 1472;
// Room for one outgoing packet; the library's default largest payload.
constexpr std::size_t kMaxPacket = 1452;
// One segmented send: the kernel takes at most 64 segments, and the whole
// must fit one UDP datagram's length field.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;
// Socket buffers: with the default 208 KiB, loopback bursts overflow and
// drop a large share of packets; 4 MiB carries a fast link's bursts.
constexpr int kSocketBuffer = 4 << 20;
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
// Bytes that wake a waiting reader at once; fewer wait for the loop to
// run out of work, or for kLazyWakeMax.
constexpr std::size_t kReadWake = 64 << 10;
constexpr ngtcp2_tstamp kLazyWakeMax = 1'000'000;  // 1 ms
// How often a writer blocked with everything in flight re-checks whether
// the peer stopped reading (the library has no event for that).
constexpr ngtcp2_tstamp kProbeInterval = 50'000'000;  // 50 ms

ConnCore* core(void* ud) { return static_cast<ConnCore*>(ud); }
bool isBidi(std::int64_t id) { return (id & 0x2) == 0; }

void randomFill(std::uint8_t* p, std::size_t n) {
  // The library needs randomness for connection IDs and packet numbers; a
  // failing system generator leaves nothing sensible to do.
  if (n > 0 && gnutls_rnd(GNUTLS_RND_RANDOM, p, n) < 0) base::fatal("gnutls_rnd failed");
}

// --- callbacks -------------------------------------------------------------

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
      // buffers instead of allocating one per packet.
      std::size_t done = 0;
      while (done < len) {
        if (s->rx.empty() || s->rx.back().size() == s->rx.back().capacity()) {
          s->rx.push_back(c->ep->takeChunk());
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
    // for less, when the loop is about to sleep (or within kLazyWakeMax), so
    // a bulk stream does not wake its reader for every packet.
    s->rxUnsignaled += len;
    if (s->rxFin || s->rxUnsignaled >= kReadWake) {
      s->rxUnsignaled = 0;
      c->signal(s);
    } else if (!s->lazyPending) {
      s->lazyPending = true;
      c->ep->lazyQ.push_back(s);
    }
    return 0;
  });
}

int onAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
            void*) noexcept {
  return guarded([&]() -> int {
    ConnCore* c = core(ud);
    std::shared_ptr<StreamState> s = c->find(id);
    if (!s) return 0;
    const std::uint64_t end = offset + len;
    std::uint64_t freed = 0;
    while (!s->tx.empty() && s->txBase + s->tx.front().size() <= end) {
      freed += s->tx.front().size();
      s->txBase += s->tx.front().size();
      c->ep->giveChunk(std::move(s->tx.front()));
      s->tx.pop_front();
    }
    if (freed > 0) c->releaseTx(s, freed);
    return 0;
  });
}

int onStreamOpen(ngtcp2_conn*, std::int64_t id, void* ud) noexcept {
  return guarded([&]() -> int {
    ConnCore* c = core(ud);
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

void setSocketBuffers(int fd) {
  for (int opt : {SO_SNDBUFFORCE, SO_RCVBUFFORCE}) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      // Without CAP_NET_ADMIN the plain options apply, capped by the system.
      const int plain = opt == SO_SNDBUFFORCE ? SO_SNDBUF : SO_RCVBUF;
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

void enableReceiveOffload(int fd) {
  // Same-flow packets arrive coalesced, one copy per burst instead of one
  // per packet. Kernels without it deliver packets one by one.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
}

}  // namespace

ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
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
void fillSettings(ngtcp2_settings& s, const TransportConfig& tc) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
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
  p.max_udp_payload_size = kMaxRecvPayload;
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

void ConnCore::creditConn(std::uint64_t n) {
  if (n > 0 && conn) ngtcp2_conn_extend_max_offset(conn.get(), n);
}

void ConnCore::dropRx(StreamState& s) { creditConn(forgetRx(s)); }

void ConnCore::queue(const std::shared_ptr<StreamState>& s) {
  if (s->queued || s->closed) return;
  s->queued = true;
  sendq.push_back(s);
  ep->wakeLocked();
}

void ConnCore::markShut(const std::shared_ptr<StreamState>& s) {
  if (!s->txResetCode) s->peerStopped = true;
  signal(s);
}

void ConnCore::signal(const std::shared_ptr<StreamState>& s) { ep->signalLocked(s); }

void Endpoint::signalLocked(const std::shared_ptr<StreamState>& s) {
  if (s->notifyPending) return;
  s->notifyPending = true;
  notifyQ.push_back(s);
}

std::uint8_t* ConnCore::packetSlot() {
  if (out.size() < outUsed + kMaxPacket) out.resize(outUsed + kMaxPacket * 16);
  return out.data() + outUsed;
}

void ConnCore::commitPacket(std::size_t n) {
  outUsed += n;
  outSizes.push_back(n);
}

void ConnCore::appendPacket(const std::uint8_t* p, std::size_t n) {
  std::memcpy(packetSlot(), p, n);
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

void ConnCore::onPacket(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
  if (phase == Phase::kClosing) {
    resendClose = true;
    return;
  }
  if (phase != Phase::kHandshake && phase != Phase::kOpen) return;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn.get(), &path, &pi, data, len, now());
  probeWriters = true;
  if (rv == 0) return;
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
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn.get(), &ps.path, &pi, packetSlot(),
                                                       kMaxPacket, &nd, 0, id, nullptr, 0, ts);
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

  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn.get()) / kMaxPacket;
  budget = std::min(budget, std::max<std::size_t>(quantum, 1));
  std::size_t written = 0;
  while (written < budget) {
    std::uint8_t* slot = packetSlot();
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
        s->queued = false;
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
        // The unsent bytes are at the end: find their first chunk from the
        // back, so the cost does not grow with the bytes awaiting acks.
        std::size_t i = s->tx.size();
        std::uint64_t pos = s->txEnd;
        while (i > 0 && pos > s->txSent) pos -= s->tx[--i].size();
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
      n = ngtcp2_conn_writev_stream(conn.get(), &ps.path, &pi, slot, kMaxPacket, &nd, flags, id,
                                    cnt > 0 ? vec : nullptr, cnt, ts);
      if (s && nd >= 0) {
        s->txSent += static_cast<std::uint64_t>(nd);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->txSent == s->txEnd) s->finSent = true;
        // Round robin: the next packet starts with the next stream.
        sendq.pop_front();
        if (s->txSent < s->txEnd || (s->finWanted && !s->finSent)) {
          sendq.push_back(s);
        } else {
          s->queued = false;
        }
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Out of stream credit: back in the queue on the peer's
        // MAX_STREAM_DATA (onExtendMaxStreamData).
        s->queued = false;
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
        s->queued = false;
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

// --- Endpoint ----------------------------------------------------------------

Endpoint::Endpoint(base::UniqueFd s, bool srv) : server(srv), sock(std::move(s)) {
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
  wakeFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd_) return base::Error(std::string("eventfd: ") + std::strerror(errno));
  setSocketBuffers(sock.get());
  enableReceiveOffload(sock.get());
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
  return base::ok();
}

void Endpoint::wakeLocked() {
  if (wakePending_ || !wakeFd_) return;
  wakePending_ = true;
  const std::uint64_t one = 1;
  // A non-blocking eventfd write: it cannot wait, so it is safe under mu.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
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

void Endpoint::acceptNew(const sockaddr* from, socklen_t fromLen, const std::uint8_t* data,
                         std::size_t len) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = std::make_shared<ConnCore>(this, true, listenCfg.transport);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randomFill(scid.data, kCidLen);
  ngtcp2_settings settings;
  fillSettings(settings, listenCfg.transport);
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
  c->onPacket(c->ps.path, data, len);
}

void Endpoint::dispatch(const sockaddr* from, socklen_t fromLen, const std::uint8_t* data,
                        std::size_t len) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&localAddr);
  path.local.addrlen = localLen;
  path.remote.addr = const_cast<sockaddr*>(from);
  path.remote.addrlen = fromLen;
  if (!server) {
    if (!conns.empty()) conns.front()->onPacket(path, data, len);
    return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = byCid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != byCid.end()) {
    it->second->onPacket(path, data, len);
    return;
  }
  if (accepting && vc.version != 0) acceptNew(from, fromLen, data, len);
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
  const socklen_t toLen = connected ? 0 : c.ps.path.remote.addrlen;
  std::size_t i = 0;
  std::size_t off = 0;
  static std::atomic<bool> gsoOff{false};
  while (i < c.outSizes.size()) {
    // Equal-sized packets go out in one segmented send; the last of a
    // group may be shorter.
    const std::size_t seg = c.outSizes[i];
    std::size_t j = i + 1;
    std::size_t total = seg;
    if (!gsoOff.load(std::memory_order_relaxed)) {
      const std::size_t maxSegs = std::min<std::size_t>(kMaxSegments, kMaxGsoBytes / seg);
      while (j < c.outSizes.size() && j - i < maxSegs && c.outSizes[j] == seg) {
        total += c.outSizes[j++];
      }
      if (j < c.outSizes.size() && j - i < maxSegs && c.outSizes[j] < seg) total += c.outSizes[j++];
    }
    iovec iov{c.out.data() + off, total};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = toLen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    if (j - i > 1) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segSize = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &segSize, sizeof segSize);
    }
    int attempts = 0;
    for (;;) {
      if (::sendmsg(sock.get(), &msg, 0) >= 0) break;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && attempts++ < 3) {
        pollfd p{sock.get(), POLLOUT, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      if ((errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EMSGSIZE) &&
          j - i > 1) {
        // No segmentation offload here: send one packet at a time from now.
        if (errno != EMSGSIZE) gsoOff.store(true, std::memory_order_relaxed);
        j = i + 1;
        total = seg;
        iov.iov_len = seg;
        msg.msg_control = nullptr;
        msg.msg_controllen = 0;
        continue;
      }
      break;  // lost; the peer's loss recovery covers it
    }
    off += total;
    i = j;
  }
  c.outUsed = 0;
  c.outSizes.clear();
}

void Endpoint::run(const std::stop_token& stop) {
  // Left uninitialised: only the pages that datagrams land in become
  // resident, and they go back when the loop has been idle (below).
  std::unique_ptr<std::uint8_t[]> bufs;
  std::vector<sockaddr_storage> addrs(kRecvBatch);
  std::vector<iovec> iovs(kRecvBatch);
  std::vector<mmsghdr> msgs(kRecvBatch);
  struct Control {
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))];
  };
  std::vector<Control> controls(kRecvBatch);
  std::vector<std::shared_ptr<ConnCore>> senders;
  std::vector<std::function<void()>> tasks;
  std::vector<std::shared_ptr<StreamState>> notify;
  ngtcp2_tstamp stopBy = 0;
  ngtcp2_tstamp lastDatagram = now();
  bool released = false;
  for (;;) {
    if (!bufs) bufs = std::make_unique_for_overwrite<std::uint8_t[]>(kRecvBatch * kRecvBufSize);
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      iovs[i] = {bufs.get() + i * kRecvBufSize, kRecvBufSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].buf;
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i].buf;
    }
    int got = ::recvmmsg(sock.get(), msgs.data(), static_cast<unsigned>(kRecvBatch), MSG_DONTWAIT,
                         nullptr);
    if (got < 0) got = 0;
    if (got > 0) {
      lastDatagram = now();
      released = false;
    }

    int timeoutNs = -1;
    const bool stopping = stop.stop_requested();
    if (stopping && stopBy == 0) stopBy = now() + kLingerMax;
    bool lingering = false;
    {
      std::unique_lock lock(mu);
      tasks.swap(tasks_);
      wakePending_ = false;
      for (auto& t : tasks) t();
      tasks.clear();
      for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        msghdr& h = msgs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;
        const std::size_t len = msgs[i].msg_len;
        std::size_t seg = len;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int gro = 0;
            std::memcpy(&gro, CMSG_DATA(cm), sizeof gro);
            if (gro > 0) seg = static_cast<std::size_t>(gro);
          }
        }
        const std::uint8_t* data = bufs.get() + i * kRecvBufSize;
        for (std::size_t off = 0; off < len; off += seg) {
          dispatch(reinterpret_cast<const sockaddr*>(&addrs[i]), h.msg_namelen, data + off,
                   std::min(seg, len - off));
        }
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
      for (auto& c : conns) earliest = std::min(earliest, c->nextTimer());
      if (!released) {
        if (ts - lastDatagram >= kIdleRelease) {
          chunkPool.clear();
          chunkPool.shrink_to_fit();
          bufs.reset();
          released = true;
        } else {
          earliest = std::min(earliest, lastDatagram + kIdleRelease);
        }
      }
      if (more || got == static_cast<int>(kRecvBatch) || !tasks_.empty()) {
        timeoutNs = 0;
      } else if (earliest != UINT64_MAX) {
        const ngtcp2_tstamp d = earliest > ts ? earliest - ts : 0;
        timeoutNs = static_cast<int>(std::min<ngtcp2_tstamp>(d, 1'000'000'000));
      } else {
        timeoutNs = 1'000'000'000;
      }
      if (!lazyQ.empty() && (timeoutNs != 0 || ts - lastLazyWake >= kLazyWakeMax)) {
        for (auto& s : lazyQ) {
          s->lazyPending = false;
          s->rxUnsignaled = 0;
          signalLocked(s);
        }
        lazyQ.clear();
        lastLazyWake = ts;
      }
      notify.swap(notifyQ);
      for (auto& s : notify) s->notifyPending = false;
    }
    // Waiters are woken after mu is released, so they do not wake only to
    // block on it.
    for (auto& s : notify) s->cv.notify_all();
    notify.clear();
    for (auto& c : senders) sendOut(*c);
    senders.clear();
    // Going away: connections in their closing period stay to answer the
    // peer with the close again, up to a bound.
    if (stopping && (!lingering || now() >= stopBy)) return;
    if (timeoutNs == 0) continue;
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    timespec tmo{0, timeoutNs};
    if (timeoutNs >= 1'000'000'000) tmo = {1, 0};
    ::ppoll(fds, 2, &tmo, nullptr);
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_.get(), &v, sizeof v);
    }
  }
}

}  // namespace corvane::quic::detail
