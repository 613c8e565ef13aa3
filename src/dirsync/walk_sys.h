// The file-system calls of the tree operations, one narrow seam per
// platform (walk_posix.cpp, walk_windows.cpp). Every name is one element
// looked up relative to an open directory handle, and no call follows a
// link. Opening directories and files below a handle is file's rooted
// access (file/rooted.h), shared with file transfers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/handle.h"
#include "base/result.h"

namespace corvane::dirsync::sys {

enum class Kind : std::uint8_t { kDir, kFile, kLink, kSpecial };

struct Info {
  Kind kind = Kind::kSpecial;
  std::int64_t size = 0;
  std::int64_t mtimeMS = 0;  // sub-millisecond part dropped
  std::uint32_t mode = 0;    // permission bits, octal 777 at most
};

// The names in the open directory dir, "." and ".." left out, in no
// particular order. `path` names dir in error texts.
[[nodiscard]] base::Result<std::vector<std::string>> listNames(base::NativeHandle dir,
                                                               std::string_view path);
// Describes name inside dir without following a link. A missing name is
// base::kNotExist; a name that is not one plain element is file::kUnsafePath.
[[nodiscard]] base::Result<Info> statAt(base::NativeHandle dir, std::string_view name,
                                        std::string_view path);
// Creates the directory name inside dir with mode (07777 at most). An
// existing entry of any kind is base::kExist.
[[nodiscard]] base::Status mkdirAt(base::NativeHandle dir, std::string_view name,
                                   std::uint32_t mode, std::string_view path);
// Removes name inside dir, itself and never what it links to: the file (or
// link) when isDir is false, the empty directory when true. A directory that
// is not empty is base::kExist.
[[nodiscard]] base::Status removeAt(base::NativeHandle dir, std::string_view name, bool isDir,
                                    std::string_view path);
// Creates the directory at path as given (its parent must exist). An
// existing entry is base::kExist.
[[nodiscard]] base::Status mkdirPath(std::string_view path, std::uint32_t mode);

}  // namespace corvane::dirsync::sys
