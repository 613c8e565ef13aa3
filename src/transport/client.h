// The relay connection: the agent's only network link.
//
// One QUIC connection (TLS 1.3, ALPN "corvane-agent") dialled out to the
// relay, with one agent-opened bidirectional control stream that carries
// control messages both ways, one JSON object per line. Streams the relay
// opens are sorted by their first bytes:
//
//   01 pp pp         loopback proxy stream to TCP port pppp (big-endian)
//   'C' 'V' 'D' 'S'  data stream, handed to the data handler
//
// anything else, or nothing within the prefix time limit, is refused with
// code 257 in both directions. The agent also opens streams of its own
// (OpenStream) to send file bytes.
//
//   auto c = transport::Client::Dial(ctx, {.server = "relay:443"});
//   CORVANE_RETURN_IF_ERROR((*c)->Send(hello));
//   auto msg = (*c)->Receive();
//   (*c)->Close();
//
// Threads: Send, OpenStream, SetDataHandler and Close from any thread; Receive
// from one reader at a time. Each relay-opened stream is served on a thread of
// its own, and a proxy stream on two more while it copies.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/tasks.h"
#include "protocol/protocol.h"
#include "quic/quic.h"
#include "transport/tcp.h"

namespace corvane::transport {



// The ports the proxy may connect to; privileged ports are never reached.
inline constexpr std::uint16_t kProxyMinPort = 1024;
inline constexpr std::uint16_t kProxyMaxPort = 65535;

// First bytes of relay-opened streams.
inline constexpr std::uint8_t kProxyPrefixByte = 1;
inline constexpr std::size_t kProxyPrefixSize = 3;
inline constexpr std::size_t kDataPrefixSize = 4;

// A relay-opened stream that begins with neither prefix.
inline constexpr base::Sentinel kUnknownStreamHeader{"unknown server stream header"};

// TLS setting errors.
inline constexpr base::Sentinel kNoCACertificates{"CA file contains no certificates"};
inline constexpr base::Sentinel kBadFingerprint{"fingerprint must be SHA-256 hex"};

// The configuration's connection settings.
struct DialOptions {
  std::string server{};           // "host:port" (UDP), "[v6]:port"
  bool insecure = false;          // accept any certificate
  std::string caFile{};           // extra trusted roots, PEM
  std::string certFingerprint{};  // SHA-256 of the relay's leaf certificate, hex
};

// Time limits and seams; the defaults are the production values, tests
// shorten them.
struct ClientOptions {
  // A control message that cannot be written in this time fails Send.
  std::chrono::milliseconds sendTimeout{std::chrono::seconds(10)};
  // The relay must send something on the control stream this often (its
  // answers to our 5 s heartbeat normally do); Receive fails otherwise.
  std::chrono::milliseconds receiveTimeout{std::chrono::seconds(20)};
  // A relay-opened stream must show its prefix within this time.
  std::chrono::milliseconds prefixTimeout{std::chrono::seconds(5)};
  // The proxy gives up connecting to a loopback port after this long.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(5)};
  // How the proxy reaches loopback ports.
  TcpConnector connectTcp = connectLoopback;
  // QUIC settings from the relay protocol; tests may shorten them.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(300)};
  std::chrono::milliseconds keepAlive{std::chrono::seconds(30)};
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
};

using StreamPtr = std::shared_ptr<quic::Stream>;

// Receives a data stream and its first four bytes ("CVDS"); called on the
// stream's own thread, owns the stream (read deadline included) from then on,
// and returns when the stream is finished.
using DataHandler = std::function<void(StreamPtr stream, std::array<std::uint8_t, 4> prefix)>;

class Client {
 public:
  // Dials the relay and opens the control stream, both bounded by ctx. The
  // stream tasks run under a context derived from ctx. Errors: the TLS
  // settings' ("CA file contains no certificates", "fingerprint must be
  // SHA-256 hex", the CA file's read error), before any traffic; then the
  // QUIC dial's (resolution, handshake, time-out, "server certificate
  // fingerprint mismatch", "server sent no certificate", a rejected chain);
  // then the control stream's, after closing with 256.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx,
                                                                  const DialOptions& dial,
                                                                  ClientOptions options = {});

  // Close().
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes one control message whole; fails after sendTimeout.
  [[nodiscard]] base::Status Send(const protocol::Message& message);
  [[nodiscard]] base::Status Send(const base::json::Value& message);
  // The next control message; fails when the relay was silent for
  // receiveTimeout, or with the codec's or the transport's error.
  [[nodiscard]] base::Result<protocol::Message> Receive();
  // A new stream to the relay, waiting while its stream limit is reached.
  [[nodiscard]] base::Result<StreamPtr> OpenStream(const base::Context& ctx);
  // Installs (or replaces, or with nullptr removes) the data handler.
  void SetDataHandler(DataHandler handler);
  // Cancels the stream tasks, closes the connection with 0 "shutdown" and
  // waits until every stream task has ended. Later calls do nothing. Must not
  // be called from a data handler.
  void Close();

  // The connection, for its close information.
  [[nodiscard]] const quic::Connection& connection() const { return *conn_; }

 private:
  Client(std::shared_ptr<quic::Connection> conn, StreamPtr control, base::Context streams,
         ClientOptions options);

  void acceptStreams();
  void demux(const StreamPtr& stream);
  void proxy(const base::Context& ctx, const StreamPtr& stream,
             std::array<std::uint8_t, kProxyPrefixSize> prefix);

  const ClientOptions options_;
  std::shared_ptr<quic::Connection> conn_;
  StreamPtr control_;
  protocol::Decoder dec_;
  std::mutex writeMu_;
  base::Context streams_;  // cancelled by Close
  base::TaskGroup tasks_;  // stream tasks, joined by Close
  const std::uint16_t proxyMin_ = kProxyMinPort;
  const std::uint16_t proxyMax_ = kProxyMaxPort;
  std::shared_mutex handlerMu_;
  DataHandler dataHandler_;
  std::once_flag closeOnce_;
};

namespace detail {
// The QUIC dial settings for the configuration's trust policy, in order of
// precedence: a pinned fingerprint (only the leaf's SHA-256 counts, no chain
// check); else the insecure flag (any certificate); else the system roots
// plus the CA file's certificates, when one is given; else the system roots.
// The server name is the address's host. Transport settings are left at
// their defaults.
[[nodiscard]] base::Result<quic::DialConfig> tlsConfig(const DialOptions& dial);

// What a proxy stream receives when its port cannot be connected to:
// "HTTP/1.1 502 Error", a Content-Length header and the body
// "connection to loopback port <port> refused".
[[nodiscard]] std::string refusalAnswer(std::uint16_t port);
}  // namespace detail

}  // namespace corvane::transport
