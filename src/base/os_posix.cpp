#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "base/handle.h"
#include "base/os.h"

namespace corvane::base::os {

void writeStderr(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::int32_t localOffsetSeconds(std::int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

Status readFile(std::string_view utf8Path, std::span<std::uint8_t> buf,
                const std::function<Status(std::span<const std::uint8_t>)>& fn) {
  const std::string path(utf8Path);
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return osError("open", path, errno);
  for (;;) {
    const ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("read", path, errno);
    if (n == 0) return ok();
    CORVANE_RETURN_IF_ERROR(fn(buf.first(static_cast<std::size_t>(n))));
  }
}

}  // namespace corvane::base::os
