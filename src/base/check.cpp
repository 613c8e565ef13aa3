#include "base/check.h"

#include <cstdlib>
#include <string>

#include "base/os.h"

namespace corvane::base {

void fatal(std::string_view message, const char* file, int line) noexcept {
  // One write, so that the line is not interleaved with another thread's log
  // output; no allocation failure can stop us from aborting.
  try {
    std::string text = "fatal: ";
    text.append(message);
    text.append(" at ");
    text.append(file);
    text.push_back(':');
    text.append(std::to_string(line));
    text.push_back('\n');
    os::writeStderr(text);
  } catch (...) {
    static constexpr char kShort[] = "fatal: (no memory for the message)\n";
    os::writeStderr(std::string_view(kShort, sizeof kShort - 1));
  }
  std::abort();
}

}  // namespace corvane::base
