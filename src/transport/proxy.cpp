// The loopback port proxy: a relay-opened stream spliced to a local TCP port.
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/completion.h"
#include "transport/client.h"

namespace corvane::transport {

namespace {

// Per direction; enough to keep a local link busy without holding much
// memory per stream when hundreds are open.
constexpr std::size_t kCopyBuffer = 32 << 10;

// Copies both ways until both directions have ended or ctx ends, passing on
// each end of input as a half-close. Both copy threads have been joined when
// this returns.
void splice(const base::Context& ctx, quic::Stream& stream, TcpConn& tcp) {
  // Cancelling this wakes a copy blocked on the stream; abort() wakes one
  // blocked on the socket.
  const base::Context copies = ctx.withCancel();
  const base::Completion toTcpDone;
  const base::Completion toStreamDone;

  // The copy buffers are left uninitialised: an idle stream then keeps no
  // resident pages for them until bytes actually flow.
  const auto toTcp = [&] {
    const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
    const std::span<std::uint8_t> buf(storage.get(), kCopyBuffer);
    // While this thread waits for bytes, the QUIC loop writes what arrives
    // to the socket itself as long as the socket takes it: a busy proxy
    // then costs no thread wake-up per batch of bytes.
    stream.setSink([&tcp](base::BytePieces bytes) { return tcp.tryWrite(bytes); });
    for (;;) {
      auto n = stream.read(copies, buf);
      if (!n) break;
      if (!tcp.write(buf.first(*n))) break;
    }
    stream.setSink({});
    tcp.closeWrite();  // the service sees the end of the relay's input
    toTcpDone.raise();
  };
  const auto toStream = [&] {
    const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
    const std::span<std::uint8_t> buf(storage.get(), kCopyBuffer);
    for (;;) {
      auto n = tcp.read(buf);
      if (!n) break;
      if (!stream.write(copies, buf.first(*n))) break;
    }
    (void)stream.finish();  // the relay sees the end of the service's output
    toStreamDone.raise();
  };

  std::thread a;
  std::thread b;
  bool finished = false;
  try {
    a = std::thread(toTcp);
    b = std::thread(toStream);
    finished = toTcpDone.wait(ctx) && toStreamDone.wait(ctx);
  } catch (const std::system_error&) {
    finished = false;  // no thread for a copy: give the stream up
  }
  if (!finished) {
    copies.cancel();
    tcp.abort();
  }
  if (a.joinable()) a.join();
  if (b.joinable()) b.join();
}

}  // namespace

namespace detail {

std::string refusalAnswer(std::uint16_t port) {
  const std::string body = "connection to loopback port " + std::to_string(port) + " refused";
  return "HTTP/1.1 502 Error\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace detail

void Client::proxy(const base::Context& ctx, const StreamPtr& stream,
                   std::array<std::uint8_t, kProxyPrefixSize> prefix) {
  const auto port = static_cast<std::uint16_t>((prefix[1] << 8) | prefix[2]);
  if (port < proxyMin_ || port > proxyMax_) {
    (void)stream->finish();
    return;
  }
  auto tcp = options_.connectTcp(ctx, port, options_.connectTimeout);
  if (!tcp) {
    // The same answer whatever the port speaks and whatever the cause.
    const std::string answer = detail::refusalAnswer(port);
    if (stream->write(ctx, base::asBytes(answer))) (void)stream->finish();
    return;
  }
  // Proxied sessions may be idle for as long as they like.
  stream->setReadDeadline(std::nullopt);
  splice(ctx, *stream, **tcp);
  tcp->reset();
  (void)stream->finish();
}

}  // namespace corvane::transport
