// Rooted file access on POSIX systems: every remote path is resolved below
// its root with openat(O_NOFOLLOW), one element at a time, and everything
// after that happens relative to the directory handle reached.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/path.h"
#include "file/rooted.h"

namespace corvane::file {

namespace {

int fdOf(const base::UniqueNativeHandle& h) { return static_cast<int>(h.get()); }

using base::UniqueFd;

// Attempts at a free temporary name before giving up; with 32 random bits a
// clash is already rare.
constexpr int kTempAttempts = 10000;

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Splits a cleaned absolute path into its directory and final name.
std::pair<std::string, std::string> splitLast(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  if (slash == 0) return {"/", p.substr(1)};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

std::vector<std::string> relElements(std::string_view rel) {
  std::vector<std::string> out;
  if (rel == ".") return out;
  std::size_t i = 0;
  while (i <= rel.size()) {
    const std::size_t slash = rel.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    if (end > i) out.emplace_back(rel.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

int openDirFollowing(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One plain element of a path: never empty, ".", ".." or holding a '/'.
bool plainElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The directory holding a path of the agent's own user, links followed.
base::Result<UniqueFd> openParent(const std::string& dirPath) {
  UniqueFd dir(openDirFollowing(dirPath));
  if (!dir) return osError("open", dirPath, errno);
  return dir;
}

UniqueFd toFd(base::UniqueNativeHandle h) { return UniqueFd(static_cast<int>(h.release())); }

// Opens name inside dir for reading when it is a regular file, not a link.
base::Result<Source> openSourceAt(const UniqueFd& dir, const std::string& name,
                                  const std::string& path) {
  CORVANE_ASSIGN_OR_RETURN(File file, openFileAt(dir.get(), name, path));
  return Source(path, std::move(file));
}

}  // namespace

base::Result<base::UniqueNativeHandle> openDirectory(std::string_view path) {
  const std::string p(path);
  if (p.find('\0') != std::string::npos) return kUnsafePath;
  const int fd = openDirFollowing(p);
  if (fd < 0) return osError("open", p, errno);
  return base::UniqueNativeHandle(fd);
}

base::Result<base::UniqueNativeHandle> openDirectoryAt(base::NativeHandle dir,
                                                       std::string_view name,
                                                       std::string_view path) {
  if (!plainElement(name)) return kUnsafePath;
  const std::string n(name);
  const int dfd = static_cast<int>(dir);
  int fd;
  do {
    fd = ::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP ||
        (err == ENOTDIR && ::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode))) {
      return kUnsafePath;
    }
    return osError("open", path, err);
  }
  return base::UniqueNativeHandle(fd);
}

base::Result<base::UniqueNativeHandle> openBelow(const std::string& root,
                                                 const std::vector<std::string>& elems) {
  CORVANE_ASSIGN_OR_RETURN(base::UniqueNativeHandle dir, openDirectory(root));
  std::string reached = root;
  for (const std::string& e : elems) {
    reached = joinPath(reached, e);
    CORVANE_ASSIGN_OR_RETURN(base::UniqueNativeHandle next,
                             openDirectoryAt(dir.get(), e, reached));
    dir = std::move(next);
  }
  return dir;
}

base::Result<File> openFileAt(base::NativeHandle dir, std::string_view name,
                              std::string_view path) {
  if (!plainElement(name)) return kUnsafePath;
  const std::string n(name);
  const int dfd = static_cast<int>(dir);
  struct stat before {};
  if (::fstatat(dfd, n.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) {
    return kUnsafePath;
  }
  // O_NONBLOCK: a FIFO swapped in after the check must not block the open.
  int fd;
  do {
    fd = ::openat(dfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return kUnsafePath;
    return osError("open", path, errno);
  }
  UniqueFd owned(fd);
  struct stat after {};
  if (::fstat(fd, &after) != 0) return osError("stat", path, errno);
  if (!S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return kUnsafePath;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(base::UniqueNativeHandle(owned.release()));
}

// Builds targets; a friend of Target.
struct TargetMaker {
  static base::Result<std::unique_ptr<Target>> create(UniqueFd dir, const std::string& dirPath,
                                                      const std::string& name,
                                                      const std::string& path, bool overwrite) {
    if (name.empty() || name == "." || name == "..") return kUnsafePath;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return kUnsafePath;
      if (!overwrite) return osError("open", path, EEXIST);
    }
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
      std::uint32_t random = 0;
      CORVANE_RETURN_IF_ERROR(base::randomBytes(
          std::span(reinterpret_cast<std::uint8_t*>(&random), sizeof random)));
      std::string tmp = tempName(name, random);
      int fd;
      do {
        fd = ::openat(dir.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return osError("open", joinPath(dirPath, tmp), errno);
      }
      File file{base::UniqueNativeHandle(fd)};
      struct stat created {};
      if (::fstat(fd, &created) != 0) {
        const int err = errno;
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return osError("stat", joinPath(dirPath, tmp), err);
      }
      std::unique_ptr<Target> t(new Target());
      t->path_ = path;
      t->tmpPath_ = joinPath(dirPath, tmp);
      t->overwrite_ = overwrite;
      t->dir_ = base::UniqueNativeHandle(dir.release());
      t->targetName_ = name;
      t->tmpName_ = std::move(tmp);
      t->tmpDev_ = static_cast<std::uint64_t>(created.st_dev);
      t->tmpIno_ = static_cast<std::uint64_t>(created.st_ino);
      t->file_ = std::move(file);
      return t;
    }
    return osError("open", joinPath(dirPath, tempName(name, 0)), EEXIST);
  }
};

namespace {

// Whether name in dir is the regular file dev/ino, looked at without
// following a link.
bool holds(int dir, const std::string& name, std::uint64_t dev, std::uint64_t ino) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == dev &&
         static_cast<std::uint64_t>(st.st_ino) == ino;
}

}  // namespace

// ---- File ----------------------------------------------------------------

bool File::isOpen() const { return h_.valid(); }

base::Result<std::size_t> File::read(std::span<std::uint8_t> buf) {
  if (!h_) return base::Error(base::kClosed);
  for (;;) {
    const ssize_t n = ::read(fdOf(h_), buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return base::Error(base::kEOF);
    if (errno != EINTR) return osError("read", "", errno);
  }
}

base::Status File::write(std::span<const std::uint8_t> data) {
  if (!h_) return base::Error(base::kClosed);
  while (!data.empty()) {
    const ssize_t n = ::write(fdOf(h_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", "", errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return base::ok();
}

base::Status File::rewind() {
  if (!h_) return base::Error(base::kClosed);
  if (::lseek(fdOf(h_), 0, SEEK_SET) < 0) return osError("seek", "", errno);
  return base::ok();
}

base::Result<FileInfo> File::stat() const {
  if (!h_) return base::Error(base::kClosed);
  struct stat st {};
  if (::fstat(fdOf(h_), &st) != 0) return osError("stat", "", errno);
  FileInfo info;
  info.size = static_cast<std::int64_t>(st.st_size);
  info.mtimeNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                    static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  info.mode = static_cast<std::uint32_t>(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  return info;
}

base::Status File::sync() {
  if (!h_) return base::Error(base::kClosed);
  if (::fsync(fdOf(h_)) != 0) return osError("sync", "", errno);
  return base::ok();
}

void File::startWriteback(std::uint64_t offset, std::uint64_t len) {
#ifdef SYNC_FILE_RANGE_WRITE
  if (!h_) return;
  // Only starts the writes; the sync() at the commit still waits for them.
  (void)::sync_file_range(fdOf(h_), static_cast<off_t>(offset), static_cast<off_t>(len),
                          SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)len;
#endif
}

base::Status File::setMode(std::uint32_t mode) {
  if (!h_) return base::Error(base::kClosed);
  if (::fchmod(fdOf(h_), static_cast<mode_t>(mode & 07777u)) != 0) {
    return osError("chmod", "", errno);
  }
  return base::ok();
}

base::Status File::setTimes(std::chrono::system_clock::time_point t) {
  if (!h_) return base::Error(base::kClosed);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = static_cast<long>(rem);
  ts[1] = ts[0];
  if (::futimens(fdOf(h_), ts) != 0) return osError("chtimes", "", errno);
  return base::ok();
}

void File::close() { h_.reset(); }

// ---- Sources -------------------------------------------------------------

base::Result<Source> openSecureSource(const std::vector<std::string>& roots,
                                      std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return kUnsafePath;
  CORVANE_ASSIGN_OR_RETURN(const std::string abs, absolutePath(path));
  auto rooted = RootedPath(roots, abs);
  if (!rooted) return rooted.error();
  std::vector<std::string> elems = relElements(rooted->rel);
  // The root itself is a directory, never a file to send.
  if (elems.empty()) return kUnsafePath;
  const std::string name = elems.back();
  elems.pop_back();
  // A directory that cannot be reached is as good as missing.
  auto dir = openBelow(rooted->root, elems);
  if (!dir) return kUnsafePath;
  return openSourceAt(toFd(std::move(*dir)), name, rooted->path);
}

base::Result<Source> openLocalSource(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return kUnsafePath;
  CORVANE_ASSIGN_OR_RETURN(const std::string abs, absolutePath(path));
  const auto [dirPath, name] = splitLast(abs);
  auto dir = openParent(dirPath);
  if (!dir) return kUnsafePath;
  return openSourceAt(*dir, name, abs);
}

// ---- Targets -------------------------------------------------------------

base::Result<std::unique_ptr<Target>> createSecureTarget(const std::vector<std::string>& roots,
                                                         std::string_view path, bool overwrite) {
  if (path.empty() || path.find('\0') != std::string_view::npos || !base::isAbsolute(path)) {
    return kUnsafePath;
  }
  const std::string cleaned = base::cleanPath(path);
  for (const std::string& r : roots) {
    if (relativePath(base::cleanPath(r), cleaned) == ".") return kUnsafePath;
  }
  auto rooted = RootedPath(roots, cleaned);
  if (!rooted) return rooted.error();
  std::vector<std::string> elems = relElements(rooted->rel);
  const std::string name = elems.back();
  elems.pop_back();
  CORVANE_ASSIGN_OR_RETURN(base::UniqueNativeHandle dir, openBelow(rooted->root, elems));
  const std::string dirPath = splitLast(rooted->path).first;
  return TargetMaker::create(toFd(std::move(dir)), dirPath, name, rooted->path, overwrite);
}

base::Result<std::unique_ptr<Target>> createLocalSecureTarget(std::string_view path,
                                                              bool overwrite) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return kUnsafePath;
  CORVANE_ASSIGN_OR_RETURN(const std::string abs, absolutePath(path));
  const auto [dirPath, name] = splitLast(abs);
  if (name.empty()) return kUnsafePath;
  CORVANE_ASSIGN_OR_RETURN(UniqueFd dir, openParent(dirPath));
  return TargetMaker::create(std::move(dir), dirPath, name, abs, overwrite);
}

Target::~Target() { abort(); }

base::Status Target::write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (state_ != State::kWriting) return base::Error(base::kClosed);
  CORVANE_RETURN_IF_ERROR(file_.write(data));
  written_ += data.size();
  // The commit flushes the whole file to the disk. Starting the writes as
  // the bytes come lets the disk work while the transfer goes on, instead
  // of leaving all of it for the end (a second or more per GiB).
  if (written_ - writeback_ >= kWritebackStep) {
    file_.startWriteback(writeback_, written_ - writeback_);
    writeback_ = written_;
  }
  return base::ok();
}

base::Status Target::finish(std::uint32_t mode, std::chrono::system_clock::time_point mtime) {
  std::lock_guard lock(mu_);
  if (state_ != State::kWriting) return base::Error(base::kClosed);
  CORVANE_RETURN_IF_ERROR(file_.sync());
  CORVANE_RETURN_IF_ERROR(file_.setMode(mode));
  CORVANE_RETURN_IF_ERROR(file_.setTimes(mtime));
  CORVANE_RETURN_IF_ERROR(file_.sync());
  file_.close();
  state_ = State::kFinished;
  return base::ok();
}

base::Status Target::commit() {
  std::lock_guard lock(mu_);
  if (state_ != State::kFinished) return base::Error(base::kClosed);
  // Whoever may write the directory may put a link or another file in the
  // place of the temporary name; that is not what was received.
  if (!holds(fdOf(dir_), tmpName_, tmpDev_, tmpIno_)) return kUnsafePath;
  if (overwrite_) {
    if (::renameat(fdOf(dir_), tmpName_.c_str(), fdOf(dir_), targetName_.c_str()) != 0) {
      return osError("rename", tmpPath_ + " " + path_, errno);
    }
    // A swap right between the check and the rename is caught here: the
    // transfer fails instead of reporting a file it did not write.
    if (!holds(fdOf(dir_), targetName_, tmpDev_, tmpIno_)) {
      state_ = State::kAborted;
      dir_.reset();
      return kUnsafePath;
    }
  } else {
    // A hard link never replaces: a file that appeared at the final path in
    // the meantime stays as it is.
    if (::linkat(fdOf(dir_), tmpName_.c_str(), fdOf(dir_), targetName_.c_str(), 0) != 0) {
      return osError("link", tmpPath_ + " " + path_, errno);
    }
    if (!holds(fdOf(dir_), targetName_, tmpDev_, tmpIno_)) return kUnsafePath;
    // The final file is in place; a failed removal leaves the state as it is,
    // so abort() tries the temporary name once more.
    if (::unlinkat(fdOf(dir_), tmpName_.c_str(), 0) != 0) {
      return osError("remove", tmpPath_, errno);
    }
  }
  state_ = State::kCommitted;
  dir_.reset();
  return base::ok();
}

std::size_t Target::removeLeftovers() {
  std::lock_guard lock(mu_);
  if (state_ != State::kWriting || !dir_) return 0;
  // A descriptor of its own for the listing, so dir_ keeps its position.
  int fd;
  do {
    fd = ::openat(fdOf(dir_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != tmpName_ && isTempNameOf(name, targetName_)) stale.emplace_back(name);
  }
  ::closedir(d);
  std::size_t removed = 0;
  for (const std::string& name : stale) {
    struct stat st {};
    if (::fstatat(fdOf(dir_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(fdOf(dir_), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

void Target::abort() {
  std::lock_guard lock(mu_);
  if (state_ == State::kCommitted || state_ == State::kAborted) return;
  file_.close();
  if (dir_) ::unlinkat(fdOf(dir_), tmpName_.c_str(), 0);
  dir_.reset();
  state_ = State::kAborted;
}

}  // namespace corvane::file
