// What base builds on its operating-system pieces, the same on every
// platform.
#include "base/os.h"

#include <array>

namespace corvane::base::os {

Result<std::string> readWholeFile(std::string_view utf8Path) {
  std::string out;
  std::array<std::uint8_t, 16384> buf;
  CORVANE_RETURN_IF_ERROR(readFile(utf8Path, buf, [&out](std::span<const std::uint8_t> piece) {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return ok();
  }));
  return out;
}

}  // namespace corvane::base::os
