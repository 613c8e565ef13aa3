#include "base/address.h"

namespace corvane::base {

namespace {

Error addrError(std::string_view address, std::string_view what) {
  std::string msg = "address ";
  msg += address;
  msg += ": ";
  msg += what;
  return Error(std::move(msg));
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return addrError(address, "missing port in address");
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  if (!address.empty() && address[0] == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos) return addrError(address, "missing ']' in address");
    if (end + 1 == address.size()) return addrError(address, "missing port in address");
    if (end + 1 != colon) {
      // Either "]" is followed by something other than the last colon, or
      // there are more colons after it.
      if (address[end + 1] == ':') return addrError(address, "too many colons in address");
      return addrError(address, "missing port in address");
    }
    host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return addrError(address, "too many colons in address");
    }
  }
  if (address.find('[', j) != std::string_view::npos) {
    return addrError(address, "unexpected '[' in address");
  }
  if (address.find(']', k) != std::string_view::npos) {
    return addrError(address, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace corvane::base
