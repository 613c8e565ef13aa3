// The console's listening socket on Windows: the listener reports incoming
// connections to an event, and accept waits on it together with an event
// that stop() sets.
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "base/handle.h"
#include "base/win32.h"
#include "listener.h"
#include "transport/winsock.h"

namespace corvane::devrelay {

namespace {

using transport::winsock::UniqueSocket;

class WindowsListener final : public LoopbackListener {
 public:
  WindowsListener(UniqueSocket s, std::uint16_t port, base::UniqueWinHandle incoming,
                  base::UniqueWinHandle stopped)
      : s_(std::move(s)),
        port_(port),
        incoming_(std::move(incoming)),
        stopped_(std::move(stopped)) {}

  std::uint16_t port() const override { return port_; }

  base::Result<std::unique_ptr<transport::TcpConn>> accept() override {
    for (;;) {
      if (::WaitForSingleObject(stopped_.get(), 0) == WAIT_OBJECT_0) {
        return base::Error(base::kClosed);
      }
      UniqueSocket c(::accept(s_.get(), nullptr, nullptr));
      if (c) {
        // The accepted socket inherits the listener's event selection and
        // with it non-blocking mode; the copy tasks want it blocking.
        u_long nonBlocking = 0;
        if (::WSAEventSelect(c.get(), nullptr, 0) != 0 ||
            ::ioctlsocket(c.get(), static_cast<long>(FIONBIO), &nonBlocking) != 0) {
          return transport::winsock::error("accept", ::WSAGetLastError());
        }
        (void)::SetHandleInformation(reinterpret_cast<HANDLE>(c.get()), HANDLE_FLAG_INHERIT, 0);
        return transport::adoptSocket(static_cast<std::uintptr_t>(c.release()));
      }
      const int err = ::WSAGetLastError();
      if (err != WSAEWOULDBLOCK && err != WSAECONNRESET)
        return transport::winsock::error("accept", err);
      // The stop event comes first, so that it wins over a connection.
      const HANDLE events[2] = {stopped_.get(), incoming_.get()};
      const DWORD r = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) return base::Error(base::kClosed);
      if (r != WAIT_OBJECT_0 + 1) return base::lastWindowsError("WaitForMultipleObjects");
      WSANETWORKEVENTS ne{};
      (void)::WSAEnumNetworkEvents(s_.get(), incoming_.get(), &ne);  // resets the event
    }
  }

  void stop() override { ::SetEvent(stopped_.get()); }

 private:
  const UniqueSocket s_;
  const std::uint16_t port_;
  const base::UniqueWinHandle incoming_;
  const base::UniqueWinHandle stopped_;
};

}  // namespace

base::Result<std::unique_ptr<LoopbackListener>> listenLoopback(std::uint16_t port) {
  CORVANE_RETURN_IF_ERROR(transport::winsock::start());
  // Not inheritable: a program started meanwhile must not hold the port.
  UniqueSocket s(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s) return transport::winsock::error("socket", ::WSAGetLastError());
  // Exclusive: on Windows SO_REUSEADDR would let a second listener take a
  // port in use; a port whose listener went away is free again anyway.
  const BOOL one = TRUE;
  (void)::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                     sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.get(), 64) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return transport::winsock::error("listen", ::WSAGetLastError());
  }
  base::UniqueWinHandle incoming(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  base::UniqueWinHandle stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!incoming || !stopped) return base::lastWindowsError("CreateEvent");
  if (::WSAEventSelect(s.get(), incoming.get(), FD_ACCEPT) != 0) {
    return transport::winsock::error("WSAEventSelect", ::WSAGetLastError());
  }
  return std::unique_ptr<LoopbackListener>(std::make_unique<WindowsListener>(
      std::move(s), ntohs(addr.sin_port), std::move(incoming), std::move(stopped)));
}

}  // namespace corvane::devrelay
