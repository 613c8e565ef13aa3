#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "dirservice/fs.h"

namespace corvane::dirservice::fs {

namespace {

std::size_t bufferSize(int name) {
  const long size = ::sysconf(name);
  return size > 0 ? static_cast<std::size_t>(size) : 16384;
}

std::string userName(uid_t uid) {
  std::vector<char> buf(bufferSize(_SC_GETPW_R_SIZE_MAX));
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  std::vector<char> buf(bufferSize(_SC_GETGR_R_SIZE_MAX));
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->gr_name != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

base::Result<Stat> lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::osError("lstat", path, errno);
  Stat out;
  if (S_ISLNK(st.st_mode)) {
    out.kind = Kind::kLink;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = Kind::kDirectory;
  }
  out.size = static_cast<std::int64_t>(st.st_size);
  out.perm = static_cast<std::uint32_t>(st.st_mode) & 0777u;
  out.mtimeSec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out.mtimeNanos = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  out.owner = userName(st.st_uid);
  out.group = groupName(st.st_gid);
  return out;
}

base::Result<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return base::osError("readlink", path, errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

base::Result<std::string> resolve(const std::string& path) {
  const std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return base::osError("lstat", path, errno);
  return std::string(resolved.get());
}

base::Result<std::vector<std::string>> readDir(const std::string& path) {
  const DirPtr dir(::opendir(path.c_str()));
  if (!dir) return base::osError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return base::osError("readdirent", path, errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace corvane::dirservice::fs
