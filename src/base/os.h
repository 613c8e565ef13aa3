// The operating-system pieces of package base, one file per platform
// (os_posix.cpp, os_windows.cpp). Nothing else in base calls the OS for
// these jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::base::os {

// Writes all of text to standard error: one write, continued only after a
// short or interrupted one. Other failures drop the rest; there is no better
// place to report them. Safe to call from any thread and while aborting.
void writeStderr(std::string_view text) noexcept;

// The offset of the local zone from UTC, in seconds, in force at the
// instant; 0 when the zone cannot be read.
[[nodiscard]] std::int32_t localOffsetSeconds(std::int64_t unixSeconds);

// Reads the file named by utf8Path (by that UTF-8 name on every platform)
// from its start to its end into buf, handing each piece read to fn; an
// error from fn ends the reading and is the result. Without the C++ stream
// library, whose locale machinery would make up a fifth of the agent's code.
[[nodiscard]] Status readFile(std::string_view utf8Path, std::span<std::uint8_t> buf,
                              const std::function<Status(std::span<const std::uint8_t>)>& fn);
// The whole content of that file. A missing file is kNotExist.
[[nodiscard]] Result<std::string> readWholeFile(std::string_view utf8Path);

}  // namespace corvane::base::os
