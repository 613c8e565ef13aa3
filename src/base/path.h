// Lexical path cleaning (no file-system access).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::base {

// The shortest path equal to p by lexical processing, with '/' separators:
// repeated separators become one, "." elements go, ".." removes the element
// before it (and is dropped at the root of an absolute path), trailing
// separators go. The empty path cleans to ".".
//   "/a/b/../c/" -> "/a/c"   "a//b/./" -> "a/b"   "/../x" -> "/x"   "" -> "."
[[nodiscard]] std::string cleanPath(std::string_view p);

// A file-system path from UTF-8 text, and a path's text in UTF-8. The
// narrow-string forms of std::filesystem use the system's code page on
// Windows, which mangles or refuses names outside it (a profile directory
// such as "C:\Users\Jürgen"); our paths are UTF-8 text everywhere.
// Text that cannot be converted (not UTF-8; on Windows, an unpaired
// surrogate) gives an empty path, or empty text.
[[nodiscard]] std::filesystem::path fsPath(std::string_view utf8) noexcept;
[[nodiscard]] std::string utf8Text(const std::filesystem::path& p) noexcept;

// The platform's path rules (path_posix.cpp, path_windows.cpp).

// True when p is absolute on this platform: "/a" on POSIX; "C:\a" (either
// slash, a drive letter of any case) or "\\server\share\a" on Windows, where
// device paths ("\\?\...", "\\.\...") are never absolute, so never inside a
// root.
[[nodiscard]] bool isAbsolute(std::string_view p);

// True when two path elements name the same entry. The one place where names
// are compared: exact bytes on POSIX; without letter case on Windows, as its
// file systems compare them.
[[nodiscard]] bool sameName(std::string_view a, std::string_view b);

// The relative path from base to target, both absolute and cleaned, formed
// element by element: "." when equal, "a/b" below, "../x" beside (always
// with '/'). nullopt when either is not absolute or, on Windows, when they
// lie on different volumes (drive letters and shares compare without case).
[[nodiscard]] std::optional<std::string> relativePath(std::string_view base,
                                                      std::string_view target);

// True when target (absolute, cleaned) is base or lies below it. Compares
// whole elements: /data/x is within /data, /database/x is not.
[[nodiscard]] bool within(std::string_view base, std::string_view target);

// p made absolute against the working directory and cleaned lexically.
[[nodiscard]] Result<std::string> absolutePath(std::string_view p);

// The parts of an absolute path by the platform's rules: its volume ("" on
// POSIX; "C:" or "\\server\share" on Windows) and its elements, separators
// and empty elements left out. nullopt when p is not absolute. The views
// point into p.
struct AbsoluteParts {
  std::string_view volume;
  std::vector<std::string_view> elements;
};
[[nodiscard]] std::optional<AbsoluteParts> splitAbsolute(std::string_view p);
// True when two volumes of splitAbsolute are the same one.
[[nodiscard]] bool sameVolume(std::string_view a, std::string_view b);

// p cleaned lexically by the platform's rules: cleanPath on POSIX; on
// Windows the volume ("C:", "\\server\share") stays and the rest is cleaned
// with either slash as a separator and written with backslashes.
[[nodiscard]] std::string cleanPlatformPath(std::string_view p);

// The last element of a cleaned absolute path; a root ("/", "C:\") is its
// own last element.
[[nodiscard]] std::string lastElement(std::string_view cleaned);

}  // namespace corvane::base
