// Loopback TCP over Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "base/handle.h"
#include "base/win32.h"
#include "transport/tcp.h"
#include "transport/winsock.h"

namespace corvane::transport {

namespace winsock {

base::Status start() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data{};
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (result != 0) return error("WSAStartup", result);
  return base::ok();
}

base::Error error(std::string_view what, int code) {
  return base::windowsError(what, static_cast<unsigned long>(code));
}

}  // namespace winsock

namespace {

using winsock::UniqueSocket;

class WindowsTcpConn final : public TcpConn {
 public:
  explicit WindowsTcpConn(UniqueSocket s) : s_(std::move(s)) {}

  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    const int len = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
    for (;;) {
      const int n = ::recv(s_.get(), reinterpret_cast<char*>(buf.data()), len, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return base::Error(base::kEOF);
      const int err = ::WSAGetLastError();
      // After abort() the socket is shut down: the end of the stream.
      if (err == WSAESHUTDOWN || err == WSAECONNABORTED) return base::Error(base::kEOF);
      if (err != WSAEWOULDBLOCK) return winsock::error("read tcp", err);
      waitReady(POLLRDNORM);  // began during a tryWrite
    }
  }

  base::Status write(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      const int len = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
      const int n = ::send(s_.get(), reinterpret_cast<const char*>(data.data()), len, 0);
      if (n == SOCKET_ERROR) {
        const int err = ::WSAGetLastError();
        if (err != WSAEWOULDBLOCK) return winsock::error("write tcp", err);
        waitReady(POLLWRNORM);  // blocking mode could not be restored
        continue;
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return base::ok();
  }

  // Winsock has no flag that keeps one send from blocking: the socket is in
  // non-blocking mode for this send alone. A read that begins meanwhile on
  // the other thread finds WSAEWOULDBLOCK and waits for the socket instead.
  std::size_t tryWrite(base::BytePieces pieces) override {
    WSABUF bufs[kMaxWritePieces];
    DWORD count = 0;
    for (const auto& p : pieces.first(std::min(pieces.size(), kMaxWritePieces))) {
      bufs[count].len = static_cast<ULONG>(std::min<std::size_t>(p.size(), 1 << 30));
      bufs[count].buf = reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(p.data()));
      ++count;
      if (bufs[count - 1].len < p.size()) break;  // the rest goes with the next call
    }
    u_long mode = 1;
    if (::ioctlsocket(s_.get(), static_cast<long>(FIONBIO), &mode) != 0) return 0;
    DWORD sent = 0;
    const int rc = ::WSASend(s_.get(), bufs, count, &sent, 0, nullptr, nullptr);
    mode = 0;
    (void)::ioctlsocket(s_.get(), static_cast<long>(FIONBIO), &mode);
    return rc == SOCKET_ERROR ? 0 : static_cast<std::size_t>(sent);
  }

  void closeWrite() override { (void)::shutdown(s_.get(), SD_SEND); }

  // shutdown, not closesocket: closing a socket another thread is blocked
  // on does not wake it on every Windows version, and the handle value could
  // be reused meanwhile.
  void abort() override {
    aborted_ = true;
    (void)::shutdown(s_.get(), SD_BOTH);
  }

 private:
  // Until the socket is ready for `events`, failed or aborted. The wait is
  // cut into short slices so that an abort() that the poll does not report
  // still ends it.
  void waitReady(SHORT events) {
    while (!aborted_) {
      WSAPOLLFD p{s_.get(), events, 0};
      if (::WSAPoll(&p, 1, 50) != 0) return;
    }
  }

  UniqueSocket s_;
  std::atomic<bool> aborted_{false};
};

DWORD waitMillis(std::chrono::steady_clock::time_point t) {
  const auto left = t - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

base::Result<std::unique_ptr<TcpConn>> connectLoopback(const base::Context& ctx,
                                                       std::uint16_t port,
                                                       std::chrono::milliseconds timeout) {
  if (base::Error e = ctx.err()) return e;
  CORVANE_RETURN_IF_ERROR(winsock::start());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (const auto d = ctx.deadline()) deadline = std::min(deadline, *d);

  // Not inheritable: a shell started meanwhile must not hold the connection.
  UniqueSocket s(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s) return winsock::error("socket", ::WSAGetLastError());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string what = "dial tcp 127.0.0.1:" + std::to_string(port);

  // The connect completes into an event, so that the wait can also end on
  // cancellation of ctx (a second event) or the deadline.
  base::UniqueWinHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  base::UniqueWinHandle cancelled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected || !cancelled) return base::lastWindowsError("CreateEvent");
  if (::WSAEventSelect(s.get(), connected.get(), FD_CONNECT) != 0) {
    return winsock::error("WSAEventSelect", ::WSAGetLastError());
  }
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return winsock::error(what, err);
    HANDLE cancelEvent = cancelled.get();
    const base::Context::OnEnd onStop(ctx, [cancelEvent] { ::SetEvent(cancelEvent); });
    const HANDLE events[2] = {connected.get(), cancelled.get()};
    const DWORD r = ::WaitForMultipleObjects(2, events, FALSE, waitMillis(deadline));
    if (r == WAIT_OBJECT_0 + 1 || ctx.done()) {
      return ctx.err() ? ctx.err() : base::Error(base::kCanceled);
    }
    if (r == WAIT_TIMEOUT) {
      if (base::Error e = ctx.err()) return e;
      return base::Error::withText(base::kDeadlineExceeded, what + ": i/o timeout");
    }
    if (r != WAIT_OBJECT_0) return base::lastWindowsError("WaitForMultipleObjects");
    WSANETWORKEVENTS ne{};
    if (::WSAEnumNetworkEvents(s.get(), connected.get(), &ne) != 0) {
      return winsock::error(what, ::WSAGetLastError());
    }
    if ((ne.lNetworkEvents & FD_CONNECT) != 0 && ne.iErrorCode[FD_CONNECT_BIT] != 0) {
      return winsock::error(what, ne.iErrorCode[FD_CONNECT_BIT]);
    }
  }

  // The copy tasks block in recv and send; abort() wakes them. Blocking mode
  // needs the event selection cleared first.
  if (::WSAEventSelect(s.get(), nullptr, 0) != 0) {
    return winsock::error("WSAEventSelect", ::WSAGetLastError());
  }
  u_long nonBlocking = 0;
  if (::ioctlsocket(s.get(), static_cast<long>(FIONBIO), &nonBlocking) != 0) {
    return winsock::error("ioctlsocket", ::WSAGetLastError());
  }
  // Interactive protocols (terminals, RPC) go through the proxy: no Nagle
  // delay on small writes.
  const BOOL one = TRUE;
  (void)::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof one);
  return std::unique_ptr<TcpConn>(std::make_unique<WindowsTcpConn>(std::move(s)));
}

std::unique_ptr<TcpConn> adoptSocket(std::uintptr_t socket) {
  return std::make_unique<WindowsTcpConn>(UniqueSocket(static_cast<SOCKET>(socket)));
}

}  // namespace corvane::transport
