// What the configuration needs from the operating system.
#pragma once

#include <string>

#include "base/result.h"

namespace corvane::config::platform {

// The user's roaming configuration directory.
[[nodiscard]] base::Result<std::string> userConfigDir();
// The host name, or "" when it cannot be read.
[[nodiscard]] std::string hostName();
// Creates dir and its missing parents with owner-only permissions.
[[nodiscard]] base::Status makeOwnerOnlyDirs(const std::string& dir);
// Writes data to path, creating or truncating it owner read/write only, sets
// those permissions again, and flushes it to the disk.
[[nodiscard]] base::Status writeOwnerOnlyFile(const std::string& path, std::string_view data);
// Renames from over to, replacing it.
[[nodiscard]] base::Status replaceFile(const std::string& from, const std::string& to);

}  // namespace corvane::config::platform
