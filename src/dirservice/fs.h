// What directory browsing asks of the file system: one narrow seam,
// implemented once per platform (fs_posix.cpp). Nothing else in the package
// touches the file system.
//
// Errors carry the platform's text and, where it applies, the identity
// base::kNotExist or base::kPermission. Any thread may call these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::dirservice::fs {

enum class Kind { kDirectory, kLink, kOther };

// One item, described without following a final link.
struct Stat {
  Kind kind = Kind::kOther;
  std::int64_t size = 0;     // bytes, of the item itself
  std::uint32_t perm = 0;    // the nine permission bits (0777)
  std::int64_t mtimeSec = 0;  // modification time since the Unix epoch
  std::int32_t mtimeNanos = 0;
  std::string owner;  // user name, or the numeric id when it has no name
  std::string group;  // group name, likewise
};

[[nodiscard]] base::Result<Stat> lstat(const std::string& path);
// The target text of a symbolic link.
[[nodiscard]] base::Result<std::string> readLink(const std::string& path);
// The absolute path with every symbolic link resolved; the item must exist.
[[nodiscard]] base::Result<std::string> resolve(const std::string& path);
// The names in a directory, "." and ".." excluded, in no particular order.
[[nodiscard]] base::Result<std::vector<std::string>> readDir(const std::string& path);

}  // namespace corvane::dirservice::fs
