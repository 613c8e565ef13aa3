#include "base/check.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace corvane::base {

void fatal(std::string_view message, std::source_location where) noexcept {
  // One write, so that the line is not interleaved with another thread's log
  // output; no allocation failure can stop us from aborting.
  try {
    std::string line = "fatal: ";
    line.append(message);
    line.append(" at ");
    line.append(where.file_name());
    line.push_back(':');
    line.append(std::to_string(where.line()));
    line.push_back('\n');
    [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
  } catch (...) {
    static constexpr char kShort[] = "fatal: (no memory for the message)\n";
    [[maybe_unused]] const ssize_t n = ::write(2, kShort, sizeof kShort - 1);
  }
  std::abort();
}

}  // namespace corvane::base
