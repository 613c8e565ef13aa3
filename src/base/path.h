// Lexical path cleaning (no file-system access).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::base {

// The shortest path equal to p by lexical processing, with '/' separators:
// repeated separators become one, "." elements go, ".." removes the element
// before it (and is dropped at the root of an absolute path), trailing
// separators go. The empty path cleans to ".".
//   "/a/b/../c/" -> "/a/c"   "a//b/./" -> "a/b"   "/../x" -> "/x"   "" -> "."
[[nodiscard]] std::string cleanPath(std::string_view p);

// The platform's path rules (path_posix.cpp, path_windows.cpp).

// True when p is absolute on this platform.
[[nodiscard]] bool isAbsolute(std::string_view p);

// True when two path elements name the same entry. The one place where names
// are compared: exact bytes here; a case-folding file system compares them
// here without case.
[[nodiscard]] bool sameName(std::string_view a, std::string_view b);

// The relative path from base to target, both absolute and cleaned, formed
// element by element: "." when equal, "a/b" below, "../x" beside. nullopt
// when either is not absolute.
[[nodiscard]] std::optional<std::string> relativePath(std::string_view base,
                                                      std::string_view target);

// True when target (absolute, cleaned) is base or lies below it. Compares
// whole elements: /data/x is within /data, /database/x is not.
[[nodiscard]] bool within(std::string_view base, std::string_view target);

// p made absolute against the working directory and cleaned lexically.
[[nodiscard]] Result<std::string> absolutePath(std::string_view p);

}  // namespace corvane::base
