#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/handle.h"
#include "base/path.h"
#include "config/overrides.h"
#include "config/platform.h"

namespace corvane::config::platform {

namespace {

base::Error sysError(std::string_view op, const std::string& path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += std::strerror(err);
  return base::Error(std::move(msg));
}

}  // namespace

base::Result<std::string> userConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return base::Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return std::string(home) + "/.config";
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

base::Status makeOwnerOnlyDirs(const std::string& dir) {
  const std::string clean = base::cleanPath(dir);
  // Create each missing element from the top; existing ones keep their mode.
  for (std::size_t pos = 1; pos <= clean.size(); ++pos) {
    if (pos != clean.size() && clean[pos] != '/') continue;
    const std::string prefix = clean.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) return sysError("mkdir", prefix, ENOTDIR);
    return sysError("mkdir", prefix, err);
  }
  return base::ok();
}

base::Status writeOwnerOnlyFile(const std::string& path, std::string_view data) {
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) return sysError("open", path, errno);
  const int fd = file.get();
  base::Status st;
  std::size_t done = 0;
  while (done < data.size() && st) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = sysError("write", path, errno);
    else done += static_cast<std::size_t>(n);
  }
  // The mode given to open is masked by the umask and ignored for an existing
  // file: set it explicitly.
  if (st && ::fchmod(fd, 0600) != 0) st = sysError("chmod", path, errno);
  // Flushed before the rename, so a crash cannot leave an empty file in place.
  if (st && ::fsync(fd) != 0) st = sysError("sync", path, errno);
  if (::close(file.release()) != 0 && st) st = sysError("close", path, errno);
  return st;
}

base::Status replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from, errno);
  return base::ok();
}

}  // namespace corvane::config::platform

namespace corvane::config {

// On POSIX an absolute root is an absolute path.
bool isAbsoluteRoot(std::string_view path) { return !path.empty() && path[0] == '/'; }
std::string cleanRoot(std::string_view path) { return base::cleanPath(path); }

}  // namespace corvane::config
