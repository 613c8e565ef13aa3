// The parts of rooted file access that do not touch the file system.
#include <cstdio>
#include <memory>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/path.h"
#include "file/rooted.h"

namespace corvane::file {

std::vector<std::string> makeRoots(const std::vector<std::string>& configured,
                                   std::string_view home) {
  std::vector<std::string> roots;
  for (const std::string& r : configured) {
    if (auto abs = absolutePath(r); abs) roots.push_back(std::move(*abs));
  }
  if (roots.empty()) roots.push_back(base::cleanPath(home));
  return roots;
}

base::Result<Rooted> RootedPath(const std::vector<std::string>& roots, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || !base::isAbsolute(path)) {
    return kUnsafePath;
  }
  std::string cleaned = base::cleanPath(path);
  for (const std::string& r : roots) {
    std::string root = base::cleanPath(r);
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
  const std::size_t slash = path_.rfind('/');
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

bool Source::unchanged(std::string_view fingerprint) const {
  auto info = file_.stat();
  return info && fileFingerprint(*info) == fingerprint;
}

}  // namespace corvane::file
