// The path syntax that rooted.cpp takes from the platform file
// (rooted_posix.cpp, rooted_windows.cpp).
#pragma once

#include <string_view>

namespace corvane::file {

// True for a character that separates path elements.
[[nodiscard]] bool isPathSeparator(char c);
// The volume at the start of an absolute cleaned path: "" on POSIX; "C:" or
// "\\server\share" on Windows.
[[nodiscard]] std::string_view pathVolume(std::string_view p);
// True when two volumes are the same one.
[[nodiscard]] bool sameVolume(std::string_view a, std::string_view b);

}  // namespace corvane::file
