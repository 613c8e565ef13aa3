// The user the agent runs as. One narrow seam, implemented once per platform
// (user_posix.cpp, user_windows.cpp). Any thread may call these.
#pragma once

#include <string>

#include "base/result.h"

namespace corvane::base {

// The home directory of the user the agent runs as: $HOME when set, else the
// password database entry of the process's user id (Windows: the profile
// directory).
[[nodiscard]] Result<std::string> userHomeDir();

}  // namespace corvane::base
