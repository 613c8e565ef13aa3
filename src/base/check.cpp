#include "base/check.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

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
    [[maybe_unused]] const ssize_t n = ::write(2, text.data(), text.size());
  } catch (...) {
    static constexpr char kShort[] = "fatal: (no memory for the message)\n";
    [[maybe_unused]] const ssize_t n = ::write(2, kShort, sizeof kShort - 1);
  }
  std::abort();
}

}  // namespace corvane::base
