#include "base/check.h"

#include <cstdlib>
#include <string>

#include "base/os.h"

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
    os::writeStderr(line);
  } catch (...) {
    static constexpr char kShort[] = "fatal: (no memory for the message)\n";
    os::writeStderr(std::string_view(kShort, sizeof kShort - 1));
  }
  std::abort();
}

}  // namespace corvane::base
