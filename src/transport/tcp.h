// TCP connections to services on this machine's loopback interface.
//
// The only place in the package that talks to the operating system's socket
// API; the proxy sees a connection through this small interface, so that
// tests can count or refuse connection attempts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace corvane::transport {

// Pieces that one tryWrite takes from at most: a sink's offer of a few
// stream buffers fits.
inline constexpr std::size_t kMaxWritePieces = 16;

// One connected TCP socket. read and write may run on two threads at once;
// closeWrite and abort may be called from any thread at any time.
class TcpConn {
 public:
  virtual ~TcpConn() = default;
  // Up to buf.size() bytes, at least 1; base::kEOF once the peer ended its
  // direction (or after abort); another error when the socket failed.
  [[nodiscard]] virtual base::Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // All of data, or an error.
  [[nodiscard]] virtual base::Status write(std::span<const std::uint8_t> data) = 0;
  // As much of the pieces, in order, as the socket takes now without
  // blocking, in one call, perhaps none; none as well when the socket
  // failed, which the next write reports. Takes from at most
  // kMaxWritePieces pieces. May run beside read, never beside write.
  [[nodiscard]] virtual std::size_t tryWrite(base::BytePieces pieces) = 0;
  [[nodiscard]] std::size_t tryWrite(std::span<const std::uint8_t> data) {
    const std::span<const std::uint8_t> one[] = {data};
    return tryWrite(base::BytePieces(one));
  }
  // Ends our sending direction: the service reads end of input.
  virtual void closeWrite() = 0;
  // Shuts both directions down, waking any read or write blocked in another
  // thread. The socket itself is released by the destructor.
  virtual void abort() = 0;
};

// Connects to 127.0.0.1:port, giving up after timeout or when ctx ends.
using TcpConnector = std::function<base::Result<std::unique_ptr<TcpConn>>(
    const base::Context& ctx, std::uint16_t port, std::chrono::milliseconds timeout)>;

// The real connector.
[[nodiscard]] base::Result<std::unique_ptr<TcpConn>> connectLoopback(
    const base::Context& ctx, std::uint16_t port, std::chrono::milliseconds timeout);

// Takes over a connected TCP socket in blocking mode that was made
// elsewhere (a local tool's accepted connection): a descriptor on POSIX, a
// SOCKET on Windows. The TcpConn closes it.
[[nodiscard]] std::unique_ptr<TcpConn> adoptSocket(std::uintptr_t socket);

}  // namespace corvane::transport
