#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/handle.h"
#include "base/path.h"
#include "resourcesideband/private_file.h"

namespace corvane::resourcesideband::privatefile {

namespace {

// Names taken by chance (or by someone else) are skipped; this many tries
// rule out bad luck without looping forever on a directory that refuses all.
constexpr int kCreateTries = 10000;

}  // namespace

base::Status makeDirs(const std::string& dir) {
  const std::string clean = base::cleanPath(dir);
  for (std::size_t pos = 1; pos <= clean.size(); ++pos) {
    if (pos != clean.size() && clean[pos] != '/') continue;
    const std::string prefix = clean.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::osError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
  return base::ok();
}

base::Result<std::string> writeNew(const std::string& dir, std::string_view prefix,
                                   std::string_view data) {
  std::string path;
  base::UniqueFd file;
  for (int i = 0; i < kCreateTries && !file; ++i) {
    std::uint8_t rnd[8];
    CORVANE_RETURN_IF_ERROR(base::randomBytes(rnd));
    path = dir + "/" + std::string(prefix) + base::hexEncode(rnd);
    file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) return base::osError("open", path, errno);
  }
  if (!file) return base::osError("open", path, EEXIST);
  base::Status st;
  std::size_t done = 0;
  while (done < data.size() && st) {
    const ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = base::osError("write", path, errno);
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (st && ::fsync(file.get()) != 0) st = base::osError("sync", path, errno);
  if (::close(file.release()) != 0 && st) st = base::osError("close", path, errno);
  if (!st) {
    ::unlink(path.c_str());
    return st.error();
  }
  return path;
}

base::Status replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::osError("rename", from, errno);
  return base::ok();
}

void remove(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace corvane::resourcesideband::privatefile
