// The parts of rooted file access that do not touch the file system.
#include <cstdio>
#include <limits>
#include <memory>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/path.h"
#include "base/sha256_pipe.h"
#include "file/rooted.h"

namespace corvane::file {

std::vector<std::string> makeRoots(const std::vector<std::string>& configured,
                                   std::string_view home) {
  std::vector<std::string> roots;
  for (const std::string& r : configured) {
    if (auto abs = absolutePath(r); abs) roots.push_back(std::move(*abs));
  }
  if (roots.empty()) roots.push_back(base::cleanPlatformPath(home));
  return roots;
}

base::Result<Rooted> RootedPath(const std::vector<std::string>& roots, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || !base::isAbsolute(path)) {
    return kUnsafePath;
  }
  std::string cleaned = base::cleanPlatformPath(path);
  for (const std::string& r : roots) {
    std::string root = base::cleanPlatformPath(r);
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
  // Reading the next block overlaps hashing this one.
  base::Sha256Pipe h;
  for (;;) {
    const std::span<std::uint8_t> room = h.room();
    auto n = file.read(room);
    if (!n) {
      if (base::is(n.error(), base::kEOF)) break;
      return n.error();
    }
    h.commit(*n);
  }
  CORVANE_RETURN_IF_ERROR(file.rewind());
  const base::Sha256Digest d = h.finish();
  return base::hexEncode(d);
}

namespace {

constexpr std::string_view kTempMark = ".corvcp-";
// The most decimal digits a 32-bit random number takes.
constexpr std::size_t kTempDigits = 10;
// A shortened name part ends in '~' and this many hexadecimal digits of the
// full name's SHA-256, so two long names that begin alike still differ.
constexpr std::size_t kTempHashDigits = 16;

// "." + the name part + ".corvcp-": the name part is the final name, cut
// and marked with its hash when the whole would pass kNameMax.
std::string tempPrefix(std::string_view name) {
  constexpr std::size_t kRoom = kNameMax - 1 - kTempMark.size() - kTempDigits;
  std::string out = ".";
  if (name.size() <= kRoom) {
    out += name;
  } else {
    std::size_t cut = kRoom - 1 - kTempHashDigits;
    // Never in the middle of a UTF-8 sequence: the name stays readable.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0u) == 0x80u) --cut;
    const base::Sha256Digest d = base::sha256(name);
    out += name.substr(0, cut);
    out += '~';
    out += base::hexEncode(d).substr(0, kTempHashDigits);
  }
  out += kTempMark;
  return out;
}

}  // namespace

std::string tempName(std::string_view name, std::uint32_t random) {
  return tempPrefix(name) + std::to_string(random);
}

bool isTempNameOf(std::string_view entry, std::string_view name) {
  const std::string prefix = tempPrefix(name);
  if (!entry.starts_with(prefix)) return false;
  const std::string_view digits = entry.substr(prefix.size());
  // Exactly what tempName writes: a 32-bit number in plain decimal.
  if (digits.empty() || digits.size() > kTempDigits) return false;
  if (digits.size() > 1 && digits.front() == '0') return false;
  std::uint64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v <= std::numeric_limits<std::uint32_t>::max();
}

Source::Source(std::string path, File file) : path_(std::move(path)), file_(std::move(file)) {
  name_ = base::lastElement(path_);
}

bool Source::unchanged(std::string_view fingerprint) const {
  auto info = file_.stat();
  return info && fileFingerprint(*info) == fingerprint;
}

}  // namespace corvane::file
