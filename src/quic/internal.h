// Internal state shared by the loop (endpoint.cpp), the connections
// (conn.cpp), the library callbacks (callbacks.cpp), the TLS glue (tls.cpp)
// and the public handles (api.cpp); the operating system is reached only
// through udp.h. Not part of the package's interface.
//
// Threads and locks: every field below marked "mu" is guarded by the owning
// Endpoint's mu. Only the loop thread calls the protocol library. It holds
// mu while it works on shared state, and gives it up around socket I/O and
// around the library's packet work (decrypting the packets of a datagram,
// encrypting a packet or a run of one stream's packets), which is most of
// its time in a bulk transfer: stream readers and writers copy their bytes
// meanwhile instead of waiting for the cryptography. Library callbacks that
// run inside that work take mu back for what they touch (LoopRelock). The
// library's own state is touched by the loop thread alone, so it needs no
// lock; what readers need of it is copied into ConnCore under mu
// (smoothedRtt). Service threads take mu briefly to move bytes and post
// tasks. Condition variables are waited on with mu.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/handle.h"
#include "base/result.h"
#include "quic/quic.h"
#include "quic/udp.h"

namespace corvane::quic::detail {

struct NgConnFree {
  void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
};
using NgConnPtr = std::unique_ptr<ngtcp2_conn, NgConnFree>;

struct SessionFree {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};
using SessionPtr = std::unique_ptr<gnutls_session_int, SessionFree>;

struct CredFree {
  void operator()(gnutls_certificate_credentials_st* c) const {
    gnutls_certificate_free_credentials(c);
  }
};
using CredPtr = std::shared_ptr<gnutls_certificate_credentials_st>;
[[nodiscard]] inline CredPtr wrapCred(gnutls_certificate_credentials_t c) {
  return CredPtr(c, CredFree{});
}

// Room for one outgoing packet during the handshake, and on any path that
// leaves this machine, whose size the library's discovery then finds: the
// library's default largest payload, which Ethernet paths carry.
inline constexpr std::size_t kMaxPacket = 1452;
// Largest packet on a loopback path once the handshake is done (and the
// peer has told how large a datagram it takes). Per-packet work (header,
// encryption call, acknowledgement, bookkeeping, the kernel's cost per
// datagram) falls with the packet count: a bulk stream over loopback runs
// about 1.5 times as fast as at 1452 bytes. At 16000, four packets still
// fill one segmented send, and a lost packet costs little to send again.
inline constexpr std::size_t kLoopbackPacket = 16000;
// The largest packet for a connection to addr, once open.
[[nodiscard]] std::size_t openPacketSize(const sockaddr* addr, SocketLength len);

// The library's clock: nanoseconds of the steady clock.
[[nodiscard]] ngtcp2_tstamp now();
// Fills p with n random bytes; stops the process when the system has none.
void randomFill(std::uint8_t* p, std::size_t n);

// "gnutls_x: <library text>"
[[nodiscard]] base::Error tlsError(std::string_view what, int rc);

// Size of the pooled buffers that hold stream bytes.
inline constexpr std::size_t kChunkSize = 64 << 10;

struct StreamState {
  explicit StreamState(std::int64_t i) : id(i) {}
  const std::int64_t id;
  base::CondVar cv;  // readers and writers of this stream

  // Receiving (mu).
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rxFrontPos = 0;                // bytes of rx.front() already read
  std::uint64_t rxDelivered = 0;             // bytes the library handed us
  std::uint64_t rxRead = 0;                  // bytes the reader took
  std::uint64_t rxCredited = 0;              // bytes whose stream credit went back
  std::uint64_t rxWindow = 0;                // the stream's window: credit beyond rxCredited
  std::uint64_t rxEpochRead = 0;             // rxRead when the window's last half-turn began
  ngtcp2_tstamp rxEpochAt = 0;               // and when
  bool rxEpochWaited = false;                // the reader waited for bytes since
  std::uint64_t rxCharged = 0;               // of ConnCore::rxCharged, until reading ends
  std::uint64_t rxConnHeld = 0;              // unread bytes whose connection credit is held
  bool rxFin = false;                        // the peer's FIN arrived (all data in rx)
  std::optional<std::uint64_t> rxResetCode;  // the peer's RESET_STREAM
  bool rxStopped = false;                    // we stopped reading
  std::optional<TimePoint> readDeadline;
  std::uint64_t readDeadlineGen = 0;  // bumped when the deadline changes

  // Sending (mu). Chunks stay alive until acknowledged or the stream closes:
  // the library keeps pointers into them for retransmission.
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t txBase = 0;  // stream offset of tx.front()
  std::uint64_t txSent = 0;  // offset handed to the library
  std::uint64_t txEnd = 0;   // offset after the last queued byte
  std::size_t txCursor = 0;  // loop: index in tx of the chunk at or before txSent
  std::uint64_t txCursorAt = 0;  // and that chunk's stream offset
  bool finWanted = false;
  bool finSent = false;
  std::optional<std::uint64_t> txResetCode;  // we reset
  bool peerStopped = false;                  // the peer's STOP_SENDING was noticed
  std::optional<std::uint64_t> peerStopCode;
  int writersWaiting = 0;
  bool txCopying = false;      // a writer copies bytes with mu released (Stream::write)
  bool budgetWaiting = false;  // in ConnCore::budgetWaiters
  bool peerBlocked = false;    // out of the peer's stream credit until it sends more
  bool queued = false;         // in ConnCore::sendq
  bool light = false;          // queued with a short message (ConnCore::lightQueued)
  std::optional<TimePoint> writeDeadline;
  std::uint64_t writeDeadlineGen = 0;

  bool closed = false;           // the library forgot the stream
  bool handleGone = false;       // no Stream object refers to it
  bool notifyPending = false;    // in Endpoint's notify list
  bool lazyPending = false;      // in Endpoint's lazy wake list
  std::size_t rxUnsignaled = 0;  // bytes arrived since a reader was woken
  ngtcp2_tstamp lazySince = 0;   // when the lazy wake list took the stream
  // How fast bytes arrive, in spans of kRateSpan: bytes within the current
  // span (begun at rxRateAt) and within the span before it, if it was the
  // one just before.
  ngtcp2_tstamp rxRateAt = 0;
  std::uint64_t rxRateBytes = 0;
  std::uint64_t rxRatePrev = 0;
  bool rxHeldFull = false;  // a held reader's window half filled meanwhile: grow it
  // Where the loop puts arriving bytes itself while a reader waits with
  // nothing in hand (Stream::setSink), and the connection it needs for that.
  Stream::Sink sink;
  std::weak_ptr<ConnCore> owner;
  int readersWaiting = 0;    // readers blocked in read() for bytes
  bool sinkPending = false;  // in Endpoint's sink list

  // Counts len bytes arriving at t for the stream's rate.
  void noteArrival(ngtcp2_tstamp t, std::uint64_t len);
  // True while bytes arrive fast enough (kBulkRate) that a reader's wake-up
  // may wait for more of them.
  [[nodiscard]] bool bulk(ngtcp2_tstamp t) const;
  // Bytes the peer may still send before the stream's window is full.
  [[nodiscard]] std::uint64_t rxRoom() const {
    const std::uint64_t limit = rxCredited + rxWindow;
    return limit > rxDelivered ? limit - rxDelivered : 0;
  }

  // The loop may hand the bytes to the sink instead of waking a reader.
  [[nodiscard]] bool sinkable() const {
    return sink && readersWaiting > 0 && writersWaiting == 0 && !rx.empty() && !rxResetCode &&
           !rxStopped;
  }

  [[nodiscard]] bool readEnded() const { return rxStopped || rxResetCode || (rxFin && rx.empty()); }
  [[nodiscard]] std::uint64_t txHeld() const { return txEnd - txBase; }
  [[nodiscard]] bool writeEnded() const { return finWanted || txResetCode || peerStopped; }
};

struct OpenRequest {
  bool done = false;
  bool abandoned = false;
  std::shared_ptr<StreamState> stream;
  base::Error err;
};

class Endpoint;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  enum class Phase { kHandshake, kOpen, kClosing, kDraining, kGone };

  ConnCore(Endpoint* ep, bool server, const TransportConfig& tc);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  Endpoint* const ep;
  const bool server;
  const TransportConfig tc;

  ngtcp2_crypto_conn_ref connRef{};
  CredPtr cred;  // before tls: the session refers to it
  SessionPtr tls;
  NgConnPtr conn;  // after tls: destroyed first
  ngtcp2_path_storage ps{};

  // Trust (client).
  TrustMode trust = TrustMode::kVerify;
  base::Sha256Digest pin{};
  base::Error verifyErr;  // set by the verify hook when it refuses
  std::vector<std::string> alpnWanted;

  // mu from here on.
  Phase phase = Phase::kHandshake;
  bool established = false;  // the handshake completed
  base::Error err;           // why it ended; empty while open
  std::optional<CloseInfo> closeInfo;
  std::string alpn;
  std::vector<std::uint8_t> peerCert;
  sockaddr_storage remoteAddr{};    // the peer's address as first seen
  ngtcp2_duration smoothedRtt = 0;  // the library's estimate, copied by the loop
  ngtcp2_tstamp packetTs = 0;       // loop thread: the time of the packet being read
  base::CondVar cv;   // handshake, accept, open, end
  // Once open, the largest packet (openPacketSize).
  std::size_t openPacket = kMaxPacket;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> acceptQ;
  std::deque<std::shared_ptr<OpenRequest>> openQ;
  std::deque<std::shared_ptr<StreamState>> sendq;  // streams with bytes or FIN to send
  std::size_t lightQueued = 0;                     // of them, queued with a short message
  const StreamState* burstOf = nullptr;            // loop: whose run of bytes is going out
  std::uint64_t burstSent = 0;                     // loop: bytes of that run so far
  bool probeWriters = false;                       // a packet arrived: check blocked writers
  int writersWaiting = 0;                          // writers and flushers blocked on any stream

  // Memory budgets (see "Flow control and memory" in endpoint.cpp).
  std::uint64_t rxBuffered = 0;  // bytes received, not yet read, not dropped
  std::uint64_t rxCharged = 0;   // receive windows of the streams still receiving
  std::uint64_t txHeld = 0;      // bytes written, not yet acknowledged
  std::size_t txActive = 0;      // streams with txHeld() > 0
  std::vector<std::shared_ptr<StreamState>> budgetWaiters;  // writers out of sendBudget
  // What s may hold unacknowledged: its share of sendBudget among the
  // streams sending, at least sendFloor, at most sendBuffer.
  [[nodiscard]] std::uint64_t sendAllowance(const StreamState& s) const;
  // Room for s to queue more bytes now (0: the writer waits); `budgetOut`
  // tells whether the connection's budget, not the stream's share, is short.
  [[nodiscard]] std::uint64_t sendRoom(const StreamState& s, bool* budgetOut) const;
  void addTx(StreamState& s, std::uint64_t n);
  void releaseTx(const std::shared_ptr<StreamState>& s, std::uint64_t n);
  // Wakes the writers waiting on the budget once a quarter of it is free.
  void releaseBudget();
  // The stream's receive window no longer counts: no more bytes can come.
  void releaseWindow(StreamState& s);
  // Frees the unread bytes' buffers and accounting without calling the
  // library (any thread, mu held); returns their held connection credit.
  std::uint64_t forgetRx(StreamState& s);
  // The reader of s took n of its buffered bytes: frees them and gives
  // flow-control credit back (and grows the window) as due; `waited` tells
  // that the reader had to wait for them. Any thread, mu held.
  void consumeRx(const std::shared_ptr<StreamState>& s, std::size_t n, bool waited);

  std::optional<std::pair<std::uint64_t, std::string>> closeRequest;
  std::vector<std::uint8_t> closePkt;  // resent while closing
  ngtcp2_tstamp periodEnd = 0;         // end of the closing or draining period
  bool accepted = false;               // server: handed to Listener::accept
  bool resendClose = false;            // a packet arrived while closing
  ngtcp2_tstamp lastProbe = 0;

  // Outgoing packets of the current pass, back to back in out[0, outUsed).
  // Loop thread only.
  std::vector<std::uint8_t> out;
  std::size_t outUsed = 0;
  std::vector<std::size_t> outSizes;
  bool budgetHit = false;
  std::uint8_t* packetSlot(std::size_t room);  // room for one more packet of up to room bytes
  // How large a packet may be now.
  [[nodiscard]] std::size_t packetRoom() const {
    return phase == Phase::kOpen ? openPacket : kMaxPacket;
  }
  void commitPacket(std::size_t n);
  void appendPacket(const std::uint8_t* p, std::size_t n);
  // Wakes the stream's waiters once the loop has released mu.
  void signal(const std::shared_ptr<StreamState>& s);

  // Ends the connection: records err, fails waiters, wakes everyone.
  void end(base::Error e);
  void wakeAll();
  void creditConn(std::uint64_t n);
  void dropRx(StreamState& s);  // discards unread bytes and credits them

  // Library entry points, loop thread only.
  // Reads the packets of a datagram, `segment` bytes each (the last may be
  // shorter).
  void onPackets(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len,
                 std::size_t segment);
  void onReadFailure(int rv);
  void onExpiry(ngtcp2_tstamp ts);
  void writePass(std::size_t budget);
  void processOpens();
  // A writer is about to wait: check for a peer's STOP_SENDING soon, since
  // it may have arrived before anyone waited. Call with mu held.
  void armProbe();
  // When the loop must next attend to this connection.
  [[nodiscard]] ngtcp2_tstamp nextTimer() const;
  void writeClose(const ngtcp2_connection_close_error& ccerr);
  void markShut(const std::shared_ptr<StreamState>& s);
  void queue(const std::shared_ptr<StreamState>& s);  // mu held; wakes the loop
  void unqueue(StreamState& s);                       // s leaves sendq
  void failWithLibError(int rv);

  std::shared_ptr<StreamState> addStream(std::int64_t id);
  [[nodiscard]] std::shared_ptr<StreamState> find(std::int64_t id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
};

// One UDP socket, one loop thread, and the connections on it: one for a
// dialled connection, any number for a listener.
class Endpoint {
 public:
  Endpoint(UdpSocket sock, bool server);
  // Closes what is open, lets the closing periods of established
  // connections run (at most 1 s), stops and joins the loop.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  [[nodiscard]] base::Status start();
  // Runs fn on the loop thread with mu held. Call with mu held.
  void postLocked(std::function<void()> fn);

  std::mutex mu;
  // Loop thread only: its hold on mu while it runs a pass, and whether it
  // has given mu up for the library's packet work (LoopUnlock).
  std::unique_lock<std::mutex>* loopLock = nullptr;
  bool loopUnlocked = false;
  const bool server;
  UdpSocket sock;
  sockaddr_storage localAddr{};
  SocketLength localLen = 0;
  bool connected = false;  // client socket: connect()ed, send without address

  // Server (mu).
  ListenConfig listenCfg;
  CredPtr serverCred;
  bool accepting = true;
  std::deque<std::shared_ptr<ConnCore>> acceptQ;
  base::CondVar acceptCv;
  std::uint8_t resetSecret[32]{};

  std::vector<std::shared_ptr<ConnCore>> conns;                      // mu
  // By connection ID, looked up by a packet's bytes without a copy (mu).
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, std::shared_ptr<ConnCore>, CidHash, std::equal_to<>> byCid;

  // Buffers for stream bytes, reused so that a bulk transfer does not hand
  // memory back and forth to the allocator (mu).
  [[nodiscard]] std::vector<std::uint8_t> takeChunk();
  void giveChunk(std::vector<std::uint8_t>&& v);
  std::vector<std::vector<std::uint8_t>> chunkPool;
  std::vector<std::shared_ptr<StreamState>> notifyQ;  // mu
  std::vector<std::shared_ptr<StreamState>> lazyQ;    // mu: readers to wake later
  std::vector<std::shared_ptr<StreamState>> sinkQ;    // mu: bytes for a sink
  // Hands the bytes of the streams in sinkQ to their sinks, waking a reader
  // where a sink takes less than it is offered. Loop thread, under mu.
  void drainSinks();
  // Wakes the readers of lazyQ whose wait is over, at ts; *timeoutNs is
  // how long the loop would sleep (0: it goes on at once), shortened to
  // the end of the longest wait kept. Loop thread, under mu.
  void wakeLazy(ngtcp2_tstamp ts, int* timeoutNs);
  ngtcp2_tstamp lastLazyWake = 0;                     // loop thread
  // Queues s's waiters for a wake-up once the loop releases mu, or its
  // bytes for its sink.
  void signalLocked(const std::shared_ptr<StreamState>& s);
  // Queues s's waiters for a wake-up, sink or not.
  void notifyLocked(const std::shared_ptr<StreamState>& s);

  void addCid(const std::shared_ptr<ConnCore>& c, const std::uint8_t* id, std::size_t len);
  void removeCid(const std::uint8_t* id, std::size_t len);
  void onHandshakeDone(const std::shared_ptr<ConnCore>& c);
  // Wakes the loop (never blocks). Call with mu held.
  void wakeLocked();

 private:
  void run(const std::stop_token& stop);
  // The packets of one datagram, `segment` bytes each, to their connections.
  void dispatch(const sockaddr* from, SocketLength fromLen, const std::uint8_t* data,
                std::size_t len, std::size_t segment);
  void acceptNew(const sockaddr* from, SocketLength fromLen, const std::uint8_t* data,
                 std::size_t len);
  void sendOut(ConnCore& c);
  void reap(ngtcp2_tstamp ts);

  Waker waker_;
  std::vector<std::function<void()>> tasks_;  // mu
  bool wakePending_ = false;                  // mu
  std::jthread thread_;
};

// Gives mu up for the library's packet work; the loop thread, holding mu.
class LoopUnlock {
 public:
  explicit LoopUnlock(Endpoint& ep) : ep_(ep) {
    ep_.loopLock->unlock();
    ep_.loopUnlocked = true;
  }
  ~LoopUnlock() {
    ep_.loopLock->lock();
    ep_.loopUnlocked = false;
  }
  LoopUnlock(const LoopUnlock&) = delete;
  LoopUnlock& operator=(const LoopUnlock&) = delete;

 private:
  Endpoint& ep_;
};

// Takes mu back inside a library callback if the loop gave it up for the
// call that runs the callback; a callback from a call made under mu finds
// it held.
class LoopRelock {
 public:
  explicit LoopRelock(Endpoint& ep) : ep_(ep), took_(ep.loopUnlocked) {
    if (took_) {
      ep_.loopLock->lock();
      ep_.loopUnlocked = false;
    }
  }
  ~LoopRelock() {
    if (took_) {
      ep_.loopLock->unlock();
      ep_.loopUnlocked = true;
    }
  }
  LoopRelock(const LoopRelock&) = delete;
  LoopRelock& operator=(const LoopRelock&) = delete;

 private:
  Endpoint& ep_;
  bool took_;
};

// TLS set-up (tls.cpp).
[[nodiscard]] base::Status setupClientTls(ConnCore& c, const DialConfig& cfg,
                                          const std::string& serverName);
[[nodiscard]] base::Status setupServerTls(ConnCore& c, const CredPtr& cred,
                                          const std::vector<std::string>& alpn);
[[nodiscard]] base::Result<CredPtr> serverCredentials(const Certificate& cert);
// After the handshake: the chosen protocol and the peer's leaf certificate.
void readHandshakeResult(ConnCore& c);
// Why chain verification refused the peer; the empty error if it did not.
[[nodiscard]] base::Error chainFailure(ConnCore& c);

// Transport parameters and settings both roles use (callbacks.cpp).
// openPacket: the connection's openPacketSize.
void fillSettings(ngtcp2_settings& s, const TransportConfig& tc, std::size_t openPacket);
void fillParams(ngtcp2_transport_params& p, const TransportConfig& tc);
[[nodiscard]] const ngtcp2_callbacks& clientCallbacks();
[[nodiscard]] const ngtcp2_callbacks& serverCallbacks();

}  // namespace corvane::quic::detail
