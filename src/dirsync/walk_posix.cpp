// The tree operations' file-system calls on POSIX systems: *at() calls on
// open directory descriptors, AT_SYMLINK_NOFOLLOW everywhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dirsync/walk_sys.h"
#include "file/rooted.h"

namespace corvane::dirsync::sys {

namespace {

int fdOf(base::NativeHandle h) { return static_cast<int>(h); }

bool plainElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

base::Result<std::vector<std::string>> listNames(base::NativeHandle dir, std::string_view path) {
  // A descriptor of its own: closedir() closes what fdopendir() was given.
  int fd;
  do {
    fd = ::openat(fdOf(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::osError("open", path, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::osError("open", path, err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return base::osError("readdir", path, err);
      return names;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

base::Result<Info> statAt(base::NativeHandle dir, std::string_view name, std::string_view path) {
  if (!plainElement(name)) return file::kUnsafePath;
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fdOf(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::osError("lstat", path, errno);
  }
  Info info;
  if (S_ISLNK(st.st_mode)) {
    info.kind = Kind::kLink;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = Kind::kDir;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = Kind::kFile;
    info.size = static_cast<std::int64_t>(st.st_size);
    info.mtimeMS = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
  }
  info.mode = static_cast<std::uint32_t>(st.st_mode) & 0777u;
  return info;
}

base::Status mkdirAt(base::NativeHandle dir, std::string_view name, std::uint32_t mode,
                     std::string_view path) {
  if (!plainElement(name)) return file::kUnsafePath;
  const std::string n(name);
  if (::mkdirat(fdOf(dir), n.c_str(), static_cast<mode_t>(mode & 07777u)) != 0) {
    return base::osError("mkdir", path, errno);
  }
  return base::ok();
}

base::Status removeAt(base::NativeHandle dir, std::string_view name, bool isDir,
                      std::string_view path) {
  if (!plainElement(name)) return file::kUnsafePath;
  const std::string n(name);
  // unlinkat never follows a link: it removes the name itself.
  if (::unlinkat(fdOf(dir), n.c_str(), isDir ? AT_REMOVEDIR : 0) != 0) {
    return base::osError("remove", path, errno);
  }
  return base::ok();
}

base::Status mkdirPath(std::string_view path, std::uint32_t mode) {
  const std::string p(path);
  if (p.find('\0') != std::string::npos) return file::kUnsafePath;
  if (::mkdir(p.c_str(), static_cast<mode_t>(mode & 07777u)) != 0) {
    return base::osError("mkdir", p, errno);
  }
  return base::ok();
}

}  // namespace corvane::dirsync::sys
