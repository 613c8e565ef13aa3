#include "base/path.h"

#include <cstddef>

namespace corvane::base {

std::filesystem::path fsPath(std::string_view utf8) noexcept {
  try {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
  } catch (...) {  // not UTF-8, or no memory
    return {};
  }
}

std::string utf8Text(const std::filesystem::path& p) noexcept {
  try {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
  } catch (...) {
    return {};
  }
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  const std::size_t n = p.size();

  // out holds the result so far; dotdot is the length of its prefix that
  // ".." may not remove (the root, or leading ".." of a relative path).
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }

  while (r < n) {
    if (p[r] == '/') {
      ++r;  // empty element
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;  // "."
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;  // ".."
      if (out.size() > dotdot) {
        // Drop the last element.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps its leading "..".
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A real element: add a separator when needed, then copy it.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }

  if (out.empty()) return ".";
  return out;
}

std::optional<std::string> relativePath(std::string_view base, std::string_view target) {
  const auto b = splitAbsolute(base);
  const auto t = splitAbsolute(target);
  if (!b || !t || !sameVolume(b->volume, t->volume)) return std::nullopt;
  std::size_t common = 0;
  while (common < b->elements.size() && common < t->elements.size() &&
         sameName(b->elements[common], t->elements[common])) {
    ++common;
  }
  std::string rel;
  for (std::size_t i = common; i < b->elements.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (std::size_t i = common; i < t->elements.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += t->elements[i];
  }
  if (rel.empty()) return ".";
  return rel;
}

bool within(std::string_view base, std::string_view target) {
  const auto rel = relativePath(base, target);
  return rel && *rel != ".." && !rel->starts_with("../");
}

}  // namespace corvane::base
