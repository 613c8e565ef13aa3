// The sideband's byte streams and the TLS server over them.
//
// A controller's TLS byte stream reaches the agent cut into chunks, each
// carried base64-encoded in a "cr1_tls" control message on the agent's
// control stream. A tunnel turns those messages back into a byte stream
// (feed, Read) and sends its own bytes the same way (Write). A TLS 1.3
// server session runs over it, with client certificates required and
// verified against the resource store's authority alone.
//
// Threads: feed and Close never wait (the supervisor's receive loop feeds);
// one reader and one writer may work at once (the TLS layer reads on the
// serving task while the writer task writes); deadlines may be set from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/result.h"
#include "protocol/protocol.h"
#include "resourcesideband/identity.h"

struct gnutls_session_int;

namespace corvane::resourcesideband {

// The application protocol of the sideband, the only one the server offers.
inline constexpr std::string_view kProtocol = "controller-resource.v1";
// The control message type that carries tunnel bytes.
inline constexpr std::string_view kTunnelType = "cr1_tls";
// One chunk carries at most this many bytes (its base64 text 21,848
// characters), so a "cr1_tls" message stays small on the control stream.
inline constexpr std::size_t kMaxChunk = 16384;
inline constexpr std::size_t kMaxChunkText = 21848;
// Chunks received and not yet read; more closes the tunnel instead of
// stalling the receive loop.
inline constexpr std::size_t kTunnelQueue = 64;

// The one error of a passed deadline: a time-out, and temporary.
inline constexpr base::Sentinel kTunnelDeadline{"resource tunnel deadline exceeded", true};
// Writing on a closed tunnel.
inline constexpr base::Sentinel kClosedPipe{"io: read/write on closed pipe"};

// A tunnel address: the network name and the address text.
struct TunnelAddr {
  std::string network;
  std::string text;
  [[nodiscard]] const std::string& String() const { return text; }
};

class tunnel {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Now = std::function<TimePoint()>;

  // now is the clock of the deadlines (empty: Clock::now; tests pass their
  // own, which a waiting reader reads again every kClockCheck).
  tunnel(std::string sid, protocol::Sender send, Now now = {});
  tunnel(const tunnel&) = delete;
  tunnel& operator=(const tunnel&) = delete;

  // Takes one "data" text: canonical base64 of 1 to 16,384 bytes. False
  // (refused) for anything else, on a closed tunnel, and when 64 chunks are
  // already waiting, which also closes the tunnel. Never waits.
  [[nodiscard]] bool feed(std::string_view text);

  // Reads what the controller sent: at least one byte, base::kEOF once the
  // tunnel is closed, kTunnelDeadline when the read deadline passes first.
  [[nodiscard]] base::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Sends the bytes in "cr1_tls" messages of at most 16,384 bytes each.
  // Returns how many bytes went out, with kClosedPipe once the tunnel is
  // closed, kTunnelDeadline when the write deadline has passed before a
  // chunk, or the sender's error (which closes the tunnel).
  struct WriteResult {
    std::size_t n = 0;
    base::Error err;
  };
  [[nodiscard]] WriteResult Write(std::span<const std::uint8_t> data);
  // Closes the tunnel once; readers and waiters wake. Always succeeds.
  base::Status Close();
  [[nodiscard]] bool closed() const;
  // Called once when the tunnel closes (the peer's writer wakes on it).
  void setOnClose(std::function<void()> fn);

  [[nodiscard]] TunnelAddr LocalAddr() const { return {"relay-sideband", "resource-local"}; }
  [[nodiscard]] TunnelAddr RemoteAddr() const { return {"relay-sideband", "resource-peer"}; }
  // Deadlines; nullopt means none. SetDeadline sets both.
  void SetDeadline(std::optional<TimePoint> t);
  void SetReadDeadline(std::optional<TimePoint> t);
  void SetWriteDeadline(std::optional<TimePoint> t);

  // Waits until bytes can be read or the tunnel is closed (true), or until
  // timeout passes (false). For the TLS layer's time-outs.
  [[nodiscard]] bool waitReadable(std::optional<std::chrono::milliseconds> timeout);

  [[nodiscard]] const std::string& sid() const { return sid_; }
  // The time on the deadlines' clock.
  [[nodiscard]] TimePoint now() const { return now_ ? now_() : Clock::now(); }

  // How often a reader waiting for a deadline on a clock of its own reads
  // that clock again.
  static constexpr std::chrono::milliseconds kClockCheck{50};

 private:
  const std::string sid_;
  const protocol::Sender send_;
  const Now now_;

  mutable std::mutex mu_;  // guards input_, closed_, onClose_
  std::condition_variable cv_;
  std::deque<base::Bytes> input_;
  bool closed_ = false;
  std::function<void()> onClose_;

  std::mutex readMu_;  // one reader at a time; guards remainder_
  base::Bytes remainder_;
  std::size_t remainderPos_ = 0;
  std::mutex writeMu_;  // one writer at a time

  mutable std::mutex deadlineMu_;  // guards the deadlines; never held with mu_ waiting
  std::optional<TimePoint> readDeadline_;
  std::optional<TimePoint> writeDeadline_;
};

// A TLS 1.3 server session over a tunnel, with the sideband's settings: the
// store's server certificate, client certificates required and verified
// against the authority alone (client-authentication usage included), no
// session tickets, ALPN "controller-resource.v1" only.
class TLSServer {
 public:
  // The tunnel must outlive the session.
  static base::Result<std::unique_ptr<TLSServer>> New(std::shared_ptr<TLSCredentials> creds,
                                                      std::shared_ptr<tunnel> t);
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  // Runs the handshake within limit (also setting the tunnel's deadlines
  // that far ahead, and clearing them after). Then checks the protocol and
  // the client certificate. Returns the fingerprint of the client's leaf
  // certificate.
  [[nodiscard]] base::Result<std::string> Handshake(std::chrono::milliseconds limit);

  // Record I/O; one reader and one writer may run at once.
  [[nodiscard]] base::Reader& reader() { return reader_; }
  [[nodiscard]] base::Writer& writer() { return writer_; }

 private:
  TLSServer(std::shared_ptr<TLSCredentials> creds, std::shared_ptr<tunnel> t);

  class RecordReader : public base::Reader {
   public:
    explicit RecordReader(TLSServer& s) : s_(s) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

   private:
    TLSServer& s_;
  };
  class RecordWriter : public base::Writer {
   public:
    explicit RecordWriter(TLSServer& s) : s_(s) {}
    base::Status write(std::span<const std::uint8_t> data) override;

   private:
    TLSServer& s_;
  };

  // GnuTLS transport callbacks.
  static ssize_t push(void* self, const void* data, std::size_t size) noexcept;
  static ssize_t pull(void* self, void* data, std::size_t size) noexcept;
  static int pullTimeout(void* self, unsigned ms) noexcept;

  std::shared_ptr<TLSCredentials> creds_;
  std::shared_ptr<tunnel> tunnel_;
  gnutls_session_int* session_ = nullptr;
  RecordReader reader_{*this};
  RecordWriter writer_{*this};
  base::Error readErr_;   // why the last pull failed (serving task only)
  base::Error writeErr_;  // why the last push failed (writer only)
};

}  // namespace corvane::resourcesideband
