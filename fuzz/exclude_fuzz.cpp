// Feeds arbitrary exclude lists and paths to the matcher: every line but the
// last is a pattern, the last line is the path; the first byte says whether
// the path is a directory. Checks that the matcher refuses what the grammar
// refuses, never crashes, and answers a long "**" pattern without an
// exponential search.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dirsync/match.h"

namespace {

namespace dirsync = corvane::dirsync;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "exclude fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool isDir = (data[0] & 1u) != 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) {
      lines.emplace_back(in.substr(at));
      break;
    }
    lines.emplace_back(in.substr(at, nl - at));
    at = nl + 1;
  }
  const std::string path = lines.back();
  lines.pop_back();
  bool valid = lines.size() <= dirsync::kMaxPatterns;
  for (const std::string& p : lines) {
    auto c = dirsync::compilePattern(p);
    if (!c) continue;
    if (p.empty() || p.size() > dirsync::kMaxPatternBytes) fail("a pattern out of bounds passed");
    if (c->segments.empty()) fail("a pattern without elements");
    for (const std::string& s : c->segments) {
      if (s.empty()) fail("an empty element");
    }
  }
  for (const std::string& p : lines) valid = valid && static_cast<bool>(dirsync::compilePattern(p));
  auto m = dirsync::NewMatcher(lines);
  if (static_cast<bool>(m) != valid) fail("NewMatcher disagrees with compilePattern");
  if (!m) return 0;
  const bool excluded = m->Match(path, isDir);
  if (path.empty() && excluded) fail("the empty path was excluded");
  if (lines.empty() && excluded) fail("no pattern excluded a path");
  return 0;
}
