// The operating-system pieces of package base, one file per platform
// (os_posix.cpp, os_windows.cpp). Nothing else in base calls the OS for
// these jobs.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::base::os {

// Writes all of text to standard error: one write, continued only after a
// short or interrupted one. Other failures drop the rest; there is no better
// place to report them. Safe to call from any thread and while aborting.
void writeStderr(std::string_view text) noexcept;

// The offset of the local zone from UTC, in seconds, in force at the
// instant; 0 when the zone cannot be read.
[[nodiscard]] std::int32_t localOffsetSeconds(std::int64_t unixSeconds);

}  // namespace corvane::base::os
