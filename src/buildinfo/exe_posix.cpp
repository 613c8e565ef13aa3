#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "buildinfo/exe.h"

namespace corvane::buildinfo {

base::Result<std::string> executablePath() {
  // /proc/self/exe names the file even when argv[0] was relative or a link.
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  if (static_cast<std::size_t>(n) >= buf.size()) return base::Error("executable path too long");
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace corvane::buildinfo
