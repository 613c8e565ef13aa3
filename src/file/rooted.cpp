// The parts of rooted file access that do not touch the file system.
#include <cstdio>
#include <memory>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/path.h"
#include "file/rooted.h"
#include "file/rooted_platform.h"

namespace corvane::file {

namespace {

// The elements of a cleaned path after its volume; none for a root.
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && isPathSeparator(p[i])) ++i;
    const std::size_t start = i;
    while (i < p.size() && !isPathSeparator(p[i])) ++i;
    if (i > start) out.push_back(p.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string lastElement(std::string_view cleaned) {
  const std::size_t volume = pathVolume(cleaned).size();
  std::size_t end = cleaned.size();
  while (end > volume && isPathSeparator(cleaned[end - 1])) --end;
  std::size_t start = end;
  while (start > volume && !isPathSeparator(cleaned[start - 1])) --start;
  if (start == end) return std::string(cleaned);
  return std::string(cleaned.substr(start, end - start));
}

std::optional<std::string> relativePath(std::string_view base, std::string_view target) {
  if (!isAbsolutePath(base) || !isAbsolutePath(target)) return std::nullopt;
  const std::string_view baseVolume = pathVolume(base);
  const std::string_view targetVolume = pathVolume(target);
  if (!sameVolume(baseVolume, targetVolume)) return std::nullopt;
  const auto b = elements(base.substr(baseVolume.size()));
  const auto t = elements(target.substr(targetVolume.size()));
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && sameName(b[common], t[common])) ++common;
  std::string rel;
  for (std::size_t i = common; i < b.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (std::size_t i = common; i < t.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += t[i];
  }
  if (rel.empty()) return ".";
  return rel;
}

bool within(std::string_view base, std::string_view target) {
  const auto rel = relativePath(base, target);
  return rel && *rel != ".." && !rel->starts_with("../");
}

std::vector<std::string> makeRoots(const std::vector<std::string>& configured,
                                   std::string_view home) {
  std::vector<std::string> roots;
  for (const std::string& r : configured) {
    if (auto abs = absolutePath(r); abs) roots.push_back(std::move(*abs));
  }
  if (roots.empty()) roots.push_back(cleanPlatformPath(home));
  return roots;
}

base::Result<Rooted> RootedPath(const std::vector<std::string>& roots, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || !isAbsolutePath(path)) {
    return kUnsafePath;
  }
  std::string cleaned = cleanPlatformPath(path);
  for (const std::string& r : roots) {
    std::string root = cleanPlatformPath(r);
    const auto rel = relativePath(root, cleaned);
    if (!rel || *rel == ".." || rel->starts_with("../")) continue;
    return Rooted{std::move(root), std::move(cleaned), *rel};
  }
  return kUnsafePath;
}

std::string fileFingerprint(const FileInfo& info) {
  return std::to_string(info.size) + ":" + std::to_string(info.mtimeNanos) + ":" +
         std::to_string(info.mode);
}

base::Result<std::string> hashOpenFile(File& file) {
  CORVANE_RETURN_IF_ERROR(file.rewind());
  base::Sha256 h;
  const auto buf = std::make_unique<std::uint8_t[]>(kHashBlock);
  for (;;) {
    auto n = file.read(std::span(buf.get(), kHashBlock));
    if (!n) {
      if (base::is(n.error(), base::kEOF)) break;
      return n.error();
    }
    h.update(std::span<const std::uint8_t>(buf.get(), *n));
  }
  CORVANE_RETURN_IF_ERROR(file.rewind());
  const base::Sha256Digest d = h.finish();
  return base::hexEncode(d);
}

std::string tempName(std::string_view name, std::uint32_t random) {
  return "." + std::string(name) + ".corvcp-" + std::to_string(random);
}

Source::Source(std::string path, File file) : path_(std::move(path)), file_(std::move(file)) {
  std::size_t slash = path_.size();
  while (slash > 0 && !isPathSeparator(path_[slash - 1])) --slash;
  name_ = path_.substr(slash);
}

bool Source::unchanged(std::string_view fingerprint) const {
  auto info = file_.stat();
  return info && fileFingerprint(*info) == fingerprint;
}

}  // namespace corvane::file
