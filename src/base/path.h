// Lexical path cleaning (no file-system access).
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// The shortest path equal to p by lexical processing, with '/' separators:
// repeated separators become one, "." elements go, ".." removes the element
// before it (and is dropped at the root of an absolute path), trailing
// separators go. The empty path cleans to ".".
//   "/a/b/../c/" -> "/a/c"   "a//b/./" -> "a/b"   "/../x" -> "/x"   "" -> "."
[[nodiscard]] std::string cleanPath(std::string_view p);

}  // namespace corvane::base
