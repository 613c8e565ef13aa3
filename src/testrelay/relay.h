// A relay server on loopback, for tests and the development relay.
//
// It plays the far end of the agent's only network link: a QUIC listener with
// a freshly generated self-signed certificate, whose SHA-256 fingerprint the
// agent is pinned to. Each agent that connects becomes an AgentSession: the
// first stream the agent opens is its control stream of newline-delimited
// JSON messages; the session reads it on a background task and queues the
// messages for receive(), answers heartbeats when asked to, and opens proxy
// and data streams toward the agent.
//
//   auto relay = testrelay::Relay::start({.answerHeartbeats = true});
//   cfg.Server = (*relay)->address();
//   cfg.CertFingerprint = (*relay)->fingerprint();
//   ... start the agent ...
//   auto agent = (*relay)->acceptAgent(ctx.withTimeout(10s));
//   auto hello = (*agent)->receiveType(ctx.withTimeout(10s), "hello");
//   auto s = (*agent)->openProxyStream(ctx, 8080);   // prefix already sent
//   (*agent)->close(0, "bye");
//
// Every blocking call takes a Context: give it a deadline, so that a fault
// fails the test instead of hanging it. Errors are the QUIC layer's and the
// codec's, unchanged (is(err, quic::kPeerClosed), is(err, base::kEOF), ...).
//
// Ownership: a Relay owns its listener; an AgentSession owns its connection
// and its reader task, and joins the task in close() and its destructor. A
// session may outlive the Relay that accepted it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "protocol/protocol.h"
#include "quic/quic.h"

namespace corvane::testrelay {


// QUIC settings for the relay's connections: the QUIC layer's defaults with
// the agent's idle timeout (300 s), so a quiet test never loses its
// connection by itself.
[[nodiscard]] quic::TransportConfig defaultTransport();

struct RelayOptions {
  // Where to listen; port 0 picks a free one (read it back with port()).
  std::string address = "127.0.0.1:0";
  // Accepted application protocols; set another to see the agent refuse.
  std::vector<std::string> alpn = {std::string(protocol::kAlpn)};
  // Answer each "latency_ping" with {"type":"latency_pong","ts":<its ts>}
  // from the reader task, without queueing the ping for receive().
  bool answerHeartbeats = false;
  // Messages held for receive(); when full, the reader stops reading the
  // control stream until a message is taken (flow control reaches the agent,
  // and heartbeats behind the full queue wait to be answered).
  std::size_t queueCapacity = 1024;
  // QUIC settings of every connection.
  quic::TransportConfig transport = defaultTransport();
};


// One connected agent.
//
// The control stream is the first stream the agent opens (stream 0). QUIC
// announces a stream only with its first bytes, so the session learns of it
// when the agent first writes on it (normally its "hello"); send() waits for
// it under its context, receive() simply waits for messages. Streams of the
// agent whose bytes arrive earlier are kept for acceptStream().
//
// Every member may be called from any thread; sends are serialised so each
// message stays one line on the stream.
class AgentSession {
 public:
  ~AgentSession();  // close(protocol::kCodeShutdown, "relay shutdown") if still open
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  // The next control message from the agent (heartbeats excluded when they
  // are answered automatically). After the last queued message: the error
  // that ended the control stream (base::kEOF when the agent finished it,
  // the connection's error when it closed, the codec's error for a bad
  // line), or ctx's error when ctx ends first.
  [[nodiscard]] base::Result<protocol::Message> receive(const base::Context& ctx);
  // The next message whose "type" is `type`. Messages of other types are
  // kept in skipped() (and logged at debug level) instead of being lost.
  [[nodiscard]] base::Result<protocol::Message> receiveType(const base::Context& ctx,
                                                            std::string_view type);
  // Messages passed over by receiveType, oldest first; takes them out.
  [[nodiscard]] std::vector<protocol::Message> takeSkipped();

  // Writes one message on the control stream (waiting for the stream to be
  // known). The overload without a context allows 10 s, as the agent does.
  [[nodiscard]] base::Status send(const protocol::Message& message);
  [[nodiscard]] base::Status send(const base::Context& ctx, const protocol::Message& message);
  // Writes raw bytes on the control stream, e.g. a malformed line.
  [[nodiscard]] base::Status sendRaw(const base::Context& ctx, std::string_view bytes);

  // Opens a stream toward the agent and writes the proxy prefix
  // [1, port high byte, port low byte]; the rest is the test's payload.
  [[nodiscard]] base::Result<std::shared_ptr<quic::Stream>> openProxyStream(
      const base::Context& ctx, std::uint16_t port);
  // Opens a stream toward the agent and writes the 48-byte data stream
  // header (MarshalBinary's error when the header is not valid).
  [[nodiscard]] base::Result<std::shared_ptr<quic::Stream>> openDataStream(
      const base::Context& ctx, const protocol::CVDSHeader& header);
  // Opens a stream toward the agent and writes nothing.
  [[nodiscard]] base::Result<std::shared_ptr<quic::Stream>> openStream(const base::Context& ctx);
  // The next stream the agent opened after its control stream (its data
  // streams).
  [[nodiscard]] base::Result<std::shared_ptr<quic::Stream>> acceptStream(const base::Context& ctx);

  // Closes the connection with an application code and reason and stops the
  // reader task. Idempotent; the first call's code wins.
  void close(std::uint64_t code, std::string_view reason);
  // How the connection ended: nullopt while open. byPeer tells whether the
  // agent closed it (its code and reason) or this side did.
  [[nodiscard]] std::optional<quic::CloseInfo> closeInfo() const;
  // Waits until the connection has ended and returns closeInfo(); the
  // connection's error when it ended without a close (idle timeout, transport
  // failure); ctx's error when ctx ends first.
  [[nodiscard]] base::Result<quic::CloseInfo> waitClosed(const base::Context& ctx) const;

  // Heartbeats answered so far by the reader task.
  [[nodiscard]] std::uint64_t heartbeatsAnswered() const;

  // For unusual cases: the connection, and the control stream once known
  // (waits for it; e.g. to reset it or finish it).
  [[nodiscard]] const std::shared_ptr<quic::Connection>& connection() const { return conn_; }
  [[nodiscard]] base::Result<std::shared_ptr<quic::Stream>> controlStream(
      const base::Context& ctx);

 private:
  friend class Relay;
  AgentSession(std::shared_ptr<quic::Connection> conn, bool answerHeartbeats,
               std::size_t queueCapacity);

  void readLoop();
  // Queues a message, waiting for room while the session runs.
  bool enqueue(protocol::Message message);
  void endQueue(base::Error err);
  base::Status writeLine(const base::Context& ctx, std::string_view line);

  const std::shared_ptr<quic::Connection> conn_;
  const bool answerHeartbeats_;
  const std::size_t queueCapacity_;
  const base::Context life_;  // cancelled by close(); bounds the reader task

  // Lock order: closeMu_, then mu_. writeMu_ is never held with either.
  mutable std::mutex mu_;
  base::CondVar cv_;
  std::shared_ptr<quic::Stream> control_;    // guarded by mu_; set once
  std::deque<std::shared_ptr<quic::Stream>> early_;  // guarded by mu_; seen before control_
  base::Error controlErr_;                    // guarded by mu_; no control stream will come
  std::deque<protocol::Message> queue_;       // guarded by mu_
  base::Error endErr_;                        // guarded by mu_; set when reading ended
  std::vector<protocol::Message> skipped_;    // guarded by mu_
  std::uint64_t heartbeats_ = 0;              // guarded by mu_
  bool closed_ = false;                       // guarded by mu_

  std::mutex writeMu_;  // one line at a time on the control stream
  std::mutex closeMu_;  // serialises close() and the join
  std::jthread reader_;
};

class Relay {
 public:
  // Generates a certificate for "127.0.0.1" and "localhost" and listens.
  [[nodiscard]] static base::Result<std::unique_ptr<Relay>> start(RelayOptions options = {});
  ~Relay();  // stops listening; sessions already accepted keep running
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The bound address ("127.0.0.1:53211") and port.
  [[nodiscard]] std::string address() const;
  [[nodiscard]] std::uint16_t port() const;
  // The SHA-256 of the certificate's DER: 64 lowercase hexadecimal digits.
  [[nodiscard]] std::string fingerprint() const;
  // The certificate in PEM, to write a CA file that trusts this relay.
  [[nodiscard]] const std::string& certificatePem() const { return cert_.certPem; }
  [[nodiscard]] const quic::Certificate& certificate() const { return cert_; }

  // The next agent whose handshake completed. See AgentSession for when its
  // control stream is known.
  [[nodiscard]] base::Result<std::unique_ptr<AgentSession>> acceptAgent(const base::Context& ctx);

  // Stops accepting; connections not yet accepted are closed. Idempotent.
  void close();

 private:
  Relay(RelayOptions options, quic::Certificate cert, std::unique_ptr<quic::Listener> listener);

  RelayOptions options_;
  quic::Certificate cert_;
  std::unique_ptr<quic::Listener> listener_;
};

}  // namespace corvane::testrelay
