// Winsock pieces for the Windows socket files: the transport's own
// connections and a local tool's listener (the development relay's). Only
// Windows builds include it; tcp_windows.cpp implements it.
#pragma once

#include <winsock2.h>

#include <string_view>

#include "base/error.h"
#include "base/handle.h"
#include "base/result.h"

namespace corvane::transport::winsock {

struct SocketTraits {
  static SOCKET invalid() { return INVALID_SOCKET; }
  static void free(SOCKET s) { ::closesocket(s); }
};
using UniqueSocket = base::ScopedHandle<SocketTraits>;

// Starts Winsock once for the process; it stays up until the process exits.
[[nodiscard]] base::Status start();

// "<what>: <message>" for a Winsock error code.
[[nodiscard]] base::Error error(std::string_view what, int code);

}  // namespace corvane::transport::winsock
