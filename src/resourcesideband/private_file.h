// What the resource store needs from the operating system to write: owner-only
// directories and files, written beside their final name and renamed over
// it. It reads with base::os::readWholeFile.
// One file per platform (private_file_posix.cpp, private_file_windows.cpp);
// nothing else in the package touches the file system.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::resourcesideband::privatefile {

// Creates dir and its missing parents, each new one owner-only (0700).
[[nodiscard]] base::Status makeDirs(const std::string& dir);
// Creates a new owner-only file (0600) in dir, exclusively, named prefix
// followed by a random text; writes data, flushes it to stable storage and
// closes it. Returns its path. On failure nothing of it is left.
[[nodiscard]] base::Result<std::string> writeNew(const std::string& dir, std::string_view prefix,
                                                 std::string_view data);
// Renames from over to, replacing to.
[[nodiscard]] base::Status replace(const std::string& from, const std::string& to);
// Removes path; a missing file is no error.
void remove(const std::string& path);

}  // namespace corvane::resourcesideband::privatefile
