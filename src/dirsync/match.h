// Exclude patterns of a sync: both ends build the same Matcher from the
// request's list, and the walk leaves out every path it excludes, so an
// excluded path is never transferred or deleted.
//
// A pattern is matched against whole '/'-separated relative paths:
//   *.log    every entry whose last element ends in ".log", at any depth
//   /build   only the top-level "build"
//   cache/   every directory named "cache", no file of that name
//   a/**     every "a" at any depth and everything below it
// "**" as a whole element stands for any number of elements (none
// included); in other elements "*" matches any run of characters and "?"
// exactly one (characters are Unicode code points); every other character
// matches itself, "[" and "\" included. Letter case matters.
//
// Sans-I/O; a built Matcher is immutable and may be shared between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace corvane::dirsync {

// Every refused pattern or pattern list.
inline constexpr base::Sentinel kInvalidPattern{"invalid exclude pattern"};

// Patterns one request may carry.
inline constexpr std::size_t kMaxPatterns = 64;
// The longest pattern, in bytes.
inline constexpr std::size_t kMaxPatternBytes = 256;

struct pattern {
  std::vector<std::string> segments;  // "**" stands for any number of elements
  bool dirOnly = false;               // applies to directories only
  std::string raw;                    // as written
};

// 1 to 256 bytes without NUL; one trailing "/" makes it directory-only, one
// leading "/" anchors it at the sync root (otherwise it may match at any
// depth); no empty element. kInvalidPattern otherwise.
[[nodiscard]] base::Result<pattern> compilePattern(std::string_view text);

class Matcher {
 public:
  Matcher() = default;  // excludes nothing

  // True when some pattern excludes the relative path. Directory-only
  // patterns apply only when isDir.
  [[nodiscard]] bool Match(std::string_view path, bool isDir) const;
  [[nodiscard]] const std::vector<pattern>& patterns() const { return patterns_; }

 private:
  friend base::Result<Matcher> NewMatcher(const std::vector<std::string>& texts);
  std::vector<pattern> patterns_;
};

// Compiles every pattern; more than kMaxPatterns or any invalid one is
// kInvalidPattern.
[[nodiscard]] base::Result<Matcher> NewMatcher(const std::vector<std::string>& texts);

// Whether a pattern element matches one path element ("*" and "?" over code
// points; an element without either compares bytes).
[[nodiscard]] bool matchSegment(std::string_view pat, std::string_view name);

}  // namespace corvane::dirsync
