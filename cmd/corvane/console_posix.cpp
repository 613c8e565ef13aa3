#include <unistd.h>

#include <cerrno>

#include "console.h"

namespace corvane::cli {

namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed pipe: nobody reads any more
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void binaryStdout() {}

bool startsWithDrive(std::string_view) { return false; }

void writeOut(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }
void writeErr(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }

}  // namespace corvane::cli
