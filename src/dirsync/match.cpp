#include "dirsync/match.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::dirsync {

namespace {

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t slash = s.find('/', i);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, slash - i));
    i = slash + 1;
  }
}

// The code points of a UTF-8 text. A byte that starts no valid sequence
// stands for itself, so that any name can be matched.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    char32_t c = b;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      c = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      c = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      c = b & 0x07u;
    }
    bool valid = len == 1 || i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0u) != 0x80u) {
        valid = false;
      } else {
        c = (c << 6) | (cb & 0x3Fu);
      }
    }
    if (valid && len > 1) {
      // Overlong forms and surrogates are not characters; take the byte alone.
      const bool overlong = (len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF));
      const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
      if (overlong || surrogate) valid = false;
    }
    if (!valid) {
      out.push_back(0xDC00u + b);  // a value no valid sequence decodes to
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

// Glob over code points: '*' any run (none included), '?' exactly one.
bool glob(std::span<const char32_t> p, std::span<const char32_t> s) {
  std::size_t pi = 0;
  std::size_t si = 0;
  std::size_t starP = std::span<const char32_t>::extent;  // after the last '*'
  std::size_t starS = 0;
  bool star = false;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      while (pi < p.size() && p[pi] == U'*') ++pi;
      if (pi == p.size()) return true;  // a final '*' takes the rest
      star = true;
      starP = pi;
      starS = si;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (star) {
      // Let the last '*' take one more character and try again.
      pi = starP;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// Whether pattern elements pat[i..] match path elements path[j..], both used
// up. "**" stands for zero or more whole elements. Each (i, j) is decided
// once (memo: 0 unknown, 1 no, 2 yes), so a pattern full of "**" costs at
// most pattern length times path length element matches, never an
// exponential search.
class SegmentMatch {
 public:
  SegmentMatch(std::span<const std::string> pat, std::span<const std::string_view> path)
      : pat_(pat), path_(path), memo_((pat.size() + 1) * (path.size() + 1), 0) {}

  bool at(std::size_t i, std::size_t j) {
    if (i == pat_.size()) return j == path_.size();
    std::uint8_t& m = memo_[i * (path_.size() + 1) + j];
    if (m != 0) return m == 2;
    bool r;
    if (pat_[i] == "**") {
      // A run of "**" counts as one; one that ends the pattern takes the rest.
      std::size_t k = i + 1;
      while (k < pat_.size() && pat_[k] == "**") ++k;
      if (k == pat_.size()) {
        r = true;
      } else {
        // Stand for nothing here, or take one more element and try again.
        r = at(k, j) || (j < path_.size() && at(i, j + 1));
      }
    } else {
      r = j < path_.size() && matchSegment(pat_[i], path_[j]) && at(i + 1, j + 1);
    }
    m = r ? 2 : 1;
    return r;
  }

 private:
  std::span<const std::string> pat_;
  std::span<const std::string_view> path_;
  std::vector<std::uint8_t> memo_;
};

bool matchSegments(std::span<const std::string> pat, std::span<const std::string_view> path) {
  return SegmentMatch(pat, path).at(0, 0);
}

}  // namespace

bool matchSegment(std::string_view pat, std::string_view name) {
  if (pat.find_first_of("*?") == std::string_view::npos) return pat == name;
  const std::vector<char32_t> p = codePoints(pat);
  const std::vector<char32_t> s = codePoints(name);
  return glob(p, s);
}

base::Result<pattern> compilePattern(std::string_view text) {
  if (text.empty() || text.size() > kMaxPatternBytes ||
      text.find('\0') != std::string_view::npos) {
    return kInvalidPattern;
  }
  pattern p;
  p.raw = std::string(text);
  std::string_view rest = text;
  if (rest.ends_with('/')) {
    p.dirOnly = true;
    rest.remove_suffix(1);
  }
  bool anchored = false;
  if (rest.starts_with('/')) {
    anchored = true;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return kInvalidPattern;
  if (!anchored) p.segments.emplace_back("**");
  for (const std::string_view seg : splitSlash(rest)) {
    if (seg.empty()) return kInvalidPattern;
    p.segments.emplace_back(seg);
  }
  return p;
}

base::Result<Matcher> NewMatcher(const std::vector<std::string>& texts) {
  if (texts.size() > kMaxPatterns) return kInvalidPattern;
  Matcher m;
  m.patterns_.reserve(texts.size());
  for (const std::string& t : texts) {
    CORVANE_ASSIGN_OR_RETURN(pattern p, compilePattern(t));
    m.patterns_.push_back(std::move(p));
  }
  return m;
}

bool Matcher::Match(std::string_view path, bool isDir) const {
  if (patterns_.empty() || path.empty()) return false;
  const std::vector<std::string_view> parts = splitSlash(path);
  for (const pattern& p : patterns_) {
    if (p.dirOnly && !isDir) continue;
    if (matchSegments(p.segments, parts)) return true;
  }
  return false;
}

}  // namespace corvane::dirsync
