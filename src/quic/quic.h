// QUIC connections and bidirectional streams over UDP, TLS 1.3 only.
//
// Both roles: the agent dials (Connection::dial), the test relay listens
// (Listener). Each dialled connection, and each listener with all the
// connections it accepted, is driven by one loop thread that owns the UDP
// socket and is the only thread that touches the protocol state; the calls
// below may come from any thread and block the caller, never the loop.
//
//   auto conn = quic::Connection::dial(ctx, cfg);      // handshake done
//   auto s = (*conn)->openStream(ctx);
//   (*s)->setWriteDeadline(Clock::now() + 10s);
//   CORVANE_RETURN_IF_ERROR((*s)->write(bytes));
//   CORVANE_RETURN_IF_ERROR((*s)->finish());
//   (*conn)->close(0, "shutdown");
//
// Errors: every failure is a base::Error; the sentinels below let callers
// tell what happened (is(err, kStreamReset)); time-outs are marked so that
// base::isTimeout(err) holds. Application codes travel in the error text and
// through Stream::peerResetCode() / peerStopCode() and
// Connection::closeInfo().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace corvane::quic {

namespace detail {
class Endpoint;
class ConnCore;
struct StreamState;
}  // namespace detail

// The peer reset its sending direction (RESET_STREAM); a reader gets this.
inline constexpr base::Sentinel kStreamReset{"stream reset by peer"};
// The peer stopped reading (STOP_SENDING); a writer gets this.
inline constexpr base::Sentinel kStreamStopped{"stream stopped by peer"};
// This side already ended the direction (finish, reset or stopReading).
inline constexpr base::Sentinel kStreamShut{"stream direction already ended"};
// The peer closed the connection; closeInfo() has its code and reason.
inline constexpr base::Sentinel kPeerClosed{"connection closed by peer"};
// This side closed the connection.
inline constexpr base::Sentinel kLocalClosed{"connection closed"};
// Nothing heard from the peer for the idle timeout.
inline constexpr base::Sentinel kIdleTimeout{"connection idle timeout", true};
// The handshake did not finish within the handshake timeout.
inline constexpr base::Sentinel kHandshakeTimeout{"handshake timeout", true};
// The handshake failed (TLS alert, no common application protocol, ...).
inline constexpr base::Sentinel kHandshakeFailed{"handshake failed"};
// The peer's certificate was refused by the trust policy.
inline constexpr base::Sentinel kCertificateRejected{"server certificate rejected"};
// A stream's read or write deadline passed.
inline constexpr base::Sentinel kReadTimeout{"read deadline exceeded", true};
inline constexpr base::Sentinel kWriteTimeout{"write deadline exceeded", true};

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Flow control and limits, for either role. Memory is bounded per
// connection, whatever the peer and the readers do: the bytes received but
// not yet read stay within receiveBudget, the bytes written but not yet
// acknowledged within sendBudget plus sendFloor for each stream with bytes
// in flight (with the defaults and 1024 streams: 32 + 16 + 16 MiB). A reader
// that stops reading holds only its own stream's window, never the whole
// connection: every other stream, the control stream above all, keeps
// flowing. Congestion control is Cubic.
struct TransportConfig {
  // Close the connection after this long without a packet from the peer.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  // Send a PING when nothing was sent for this long (0: never).
  std::chrono::milliseconds keepAlive{0};
  // Give up a handshake that has not finished after this long.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  // Receive windows. Every stream starts with streamWindow; its window
  // doubles, up to maxStreamWindow, while its reader waits for bytes that
  // the window held back, and only as long as all windows together stay
  // within receiveBudget. The start is small so that maxIncomingStreams
  // streams together take at most half the budget: 1024 x 16 KiB = 16 MiB.
  std::uint64_t streamWindow = 16u << 10;
  std::uint64_t maxStreamWindow = 8u << 20;
  // Most bytes received but not yet read, over all streams; also the
  // connection's flow-control window.
  std::uint64_t receiveBudget = 32u << 20;
  // Streams the peer may have open at once; raised again as they close.
  std::uint64_t maxIncomingStreams = 1024;
  // A writer blocks while its stream has its share of sendBudget (at most
  // sendBuffer, at least sendFloor) written but not yet acknowledged, and,
  // beyond sendFloor, while the connection has sendBudget so.
  std::size_t sendBuffer = 4u << 20;
  std::size_t sendBudget = 16u << 20;
  std::size_t sendFloor = 16u << 10;
};

enum class TrustMode {
  kVerify,     // chain to the system roots or the extra CA PEM, name checked
  kPinSha256,  // only the SHA-256 of the leaf certificate's DER counts
  kInsecure,   // any certificate
};

struct DialConfig {
  std::string address;            // "host:port", "[v6]:port"
  std::string serverName;         // SNI and name check; empty: the host
  std::vector<std::string> alpn;  // offered in order; one must be chosen
  TrustMode trust = TrustMode::kVerify;
  std::string caPem;         // kVerify: extra trusted roots (PEM text)
  base::Sha256Digest pin{};  // kPinSha256
  TransportConfig transport;
};

// Certificate and key in PEM, for a listener.
struct Certificate {
  std::string certPem;
  std::string keyPem;
  std::vector<std::uint8_t> der;  // the leaf certificate
  base::Sha256Digest sha256{};    // of der
};

// A fresh self-signed ECDSA P-256 certificate valid for `names` (DNS names
// or IP addresses) for one year, with a random serial.
[[nodiscard]] base::Result<Certificate> generateSelfSigned(const std::vector<std::string>& names);

struct ListenConfig {
  std::string address = "127.0.0.1:0";
  std::vector<std::string> alpn;  // accepted protocols, server's preference
  Certificate certificate;        // certPem and keyPem are used
  TransportConfig transport;
  std::size_t acceptBacklog = 64;  // handshaken connections not yet accepted
};

// How a connection ended, when it has.
struct CloseInfo {
  bool byPeer = false;       // the peer sent CONNECTION_CLOSE
  bool application = false;  // an application close (not a transport error)
  std::uint64_t code = 0;
  std::string reason;
};

// The stream bytes a connection holds in memory right now.
struct BufferStats {
  std::uint64_t unread = 0;   // received, not yet read (at most receiveBudget)
  std::uint64_t unacked = 0;  // written, not yet acknowledged by the peer
  std::uint64_t held = 0;     // the memory of the buffers that hold both
};

class Stream final : public base::Reader, public base::Writer {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  [[nodiscard]] std::int64_t id() const { return id_; }

  // Deadlines for read()/write() without a context; nullopt: none. A passed
  // deadline fails the operation with kReadTimeout / kWriteTimeout and leaves
  // the stream usable (set a new deadline and call again).
  void setReadDeadline(std::optional<TimePoint> deadline);
  void setWriteDeadline(std::optional<TimePoint> deadline);

  // Reads up to buf.size() bytes, at least 1; kEOF after the peer's FIN,
  // kStreamReset after its RESET_STREAM (buffered data is dropped), the
  // connection's error once it has ended. Blocks until one of those, the
  // read deadline or ctx's end.
  [[nodiscard]] base::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  [[nodiscard]] base::Result<std::size_t> read(const base::Context& ctx,
                                               std::span<std::uint8_t> buf);

  // Queues all of data, blocking while the stream holds its share of the
  // connection's unacknowledged bytes (see TransportConfig).
  // On a time-out part of data may have been queued. kStreamStopped when the
  // peer stopped reading.
  [[nodiscard]] base::Status write(std::span<const std::uint8_t> data) override;
  [[nodiscard]] base::Status write(const base::Context& ctx, std::span<const std::uint8_t> data);

  // Takes arriving bytes, offered as consecutive pieces, without blocking:
  // returns how many of them it took from the start (0: none now, or
  // failed). One offer is meant for one gathering write.
  using Sink = std::function<std::size_t(base::BytePieces)>;
  // Lets the loop thread hand arriving bytes straight to sink while a
  // reader waits in read() for them, instead of waking the reader for each
  // batch; what the sink does not take wakes the reader as usual. For a
  // reader that delivers everything it reads to the same place before it
  // reads again, so that the sink's bytes and the reader's stay in order.
  // The sink runs under the connection's lock and must not call into the
  // stream. An empty sink removes it; once setSink returns, the old sink is
  // no longer running and is not called again.
  void setSink(Sink sink);

  // Ends the sending direction after the queued bytes (FIN). Does not wait.
  [[nodiscard]] base::Status finish();
  // Waits until everything written, FIN included, is acknowledged.
  [[nodiscard]] base::Status flush(const base::Context& ctx);
  // Abandons reading: STOP_SENDING with code; buffered bytes are dropped.
  void stopReading(std::uint64_t code);
  // Abandons writing: RESET_STREAM with code; unsent bytes are dropped.
  void reset(std::uint64_t code);

  // The peer's RESET_STREAM code, once one arrived.
  [[nodiscard]] std::optional<std::uint64_t> peerResetCode() const;
  // The peer's STOP_SENDING code, once known (the library reports it when
  // the stream has closed; until then only the fact that it stopped).
  [[nodiscard]] std::optional<std::uint64_t> peerStopCode() const;

 private:
  friend class Connection;
  Stream(std::shared_ptr<detail::Endpoint> ep, std::shared_ptr<detail::ConnCore> core,
         std::shared_ptr<detail::StreamState> st);

  std::shared_ptr<detail::Endpoint> ep_;  // keeps the loop alive
  std::shared_ptr<detail::ConnCore> core_;
  std::shared_ptr<detail::StreamState> st_;
  std::int64_t id_;
};

class Connection {
 public:
  ~Connection();  // closes with code 0 and an empty reason if still open
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves the address, binds a UDP socket and completes the handshake,
  // bounded by ctx and the handshake timeout.
  [[nodiscard]] static base::Result<std::shared_ptr<Connection>> dial(const base::Context& ctx,
                                                                      const DialConfig& cfg);

  // Opens a bidirectional stream, waiting while the peer's stream limit is
  // reached, until ctx ends or the connection does.
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> openStream(const base::Context& ctx);
  // The next bidirectional stream the peer opened.
  [[nodiscard]] base::Result<std::shared_ptr<Stream>> acceptStream(const base::Context& ctx);

  // Closes with an application code and reason (cut to 512 bytes); streams
  // fail with kLocalClosed. Returns at once; the loop honours the closing period.
  // Later calls do nothing.
  void close(std::uint64_t code, std::string_view reason);

  // The error the connection ended with; the empty error while it is open.
  [[nodiscard]] base::Error err() const;
  [[nodiscard]] std::optional<CloseInfo> closeInfo() const;
  // Waits until the connection has ended (true) or ctx ends first (false).
  bool waitClosed(const base::Context& ctx) const;

  [[nodiscard]] BufferStats buffered() const;

  // The negotiated application protocol, and the peer's leaf certificate.
  [[nodiscard]] std::string alpn() const;
  [[nodiscard]] std::vector<std::uint8_t> peerCertificate() const;
  [[nodiscard]] std::string remoteAddress() const;

 private:
  friend class Listener;
  Connection(std::shared_ptr<detail::Endpoint> ep, std::shared_ptr<detail::ConnCore> core);

  std::shared_ptr<detail::Endpoint> ep_;  // keeps the loop alive
  std::shared_ptr<detail::ConnCore> core_;
};

class Listener {
 public:
  ~Listener();  // closes every connection not yet handed out
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  [[nodiscard]] static base::Result<std::unique_ptr<Listener>> listen(const ListenConfig& cfg);

  // The bound address, e.g. "127.0.0.1:53211", and its port.
  [[nodiscard]] std::string address() const;
  [[nodiscard]] std::uint16_t port() const;

  // The next connection whose handshake completed.
  [[nodiscard]] base::Result<std::shared_ptr<Connection>> accept(const base::Context& ctx);

  // Stops accepting and closes the connections not yet accepted; accepted
  // ones keep running until closed. Idempotent.
  void close();

 private:
  explicit Listener(std::shared_ptr<detail::Endpoint> ep) : ep_(std::move(ep)) {}
  std::shared_ptr<detail::Endpoint> ep_;
};

}  // namespace corvane::quic
