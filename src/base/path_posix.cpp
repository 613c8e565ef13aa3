// Path syntax and comparison with POSIX rules: absolute paths start
// with '/', names compare as bytes.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/path.h"

namespace corvane::base {

namespace {

// The elements of a path; none for "/".
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    if (i > start) out.push_back(p.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool isAbsolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

bool sameName(std::string_view a, std::string_view b) { return a == b; }

std::optional<AbsoluteParts> splitAbsolute(std::string_view p) {
  if (!isAbsolute(p)) return std::nullopt;
  return AbsoluteParts{{}, elements(p)};
}

bool sameVolume(std::string_view, std::string_view) { return true; }

Result<std::string> absolutePath(std::string_view p) {
  if (isAbsolute(p)) return cleanPath(p);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return osError("getwd", "", errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cleanPath(cwd + "/" + std::string(p));
}

std::string cleanPlatformPath(std::string_view p) { return cleanPath(p); }

std::string lastElement(std::string_view cleaned) {
  const std::size_t slash = cleaned.rfind('/');
  if (slash == std::string_view::npos || cleaned == "/") return std::string(cleaned);
  return std::string(cleaned.substr(slash + 1));
}

}  // namespace corvane::base
