// Network address text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::base {

// "host:port" split at the last colon, brackets around an IPv6 host. The
// port is not checked beyond being present; errors read
// "address <address>: <what>".
struct HostPort {
  std::string host;
  std::string port;
};
[[nodiscard]] Result<HostPort> splitHostPort(std::string_view address);

}  // namespace corvane::base
