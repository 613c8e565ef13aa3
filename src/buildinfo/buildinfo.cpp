#include "buildinfo/buildinfo.h"

#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/os.h"
#include "base/path.h"
#include "buildinfo/exe.h"
#include "buildinfo_stamp.h"  // generated at build time

namespace corvane::buildinfo {

namespace {

#define CORVANE_STR_(x) #x
#define CORVANE_STR(x) CORVANE_STR_(x)
#if defined(__clang__)
constexpr std::string_view kToolchain = "clang++ " CORVANE_STR(__clang_major__) "." CORVANE_STR(
    __clang_minor__) "." CORVANE_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr std::string_view kToolchain =
    "g++ " CORVANE_STR(__GNUC__) "." CORVANE_STR(__GNUC_MINOR__) "." CORVANE_STR(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
constexpr std::string_view kToolchain = "msvc " CORVANE_STR(_MSC_FULL_VER);
#else
constexpr std::string_view kToolchain = "unknown";
#endif

std::string hashExecutable() {
  auto path = executablePath();
  if (!path) return "unavailable";
  std::string resolved = *path;
  std::error_code ec;
  if (auto real = std::filesystem::canonical(base::fsPath(*path), ec); !ec) {
    resolved = base::utf8Text(real);
  }
  base::Sha256 h;
  std::vector<std::uint8_t> buf(1 << 20);
  const base::Status read =
      base::os::readFile(resolved, buf, [&h](std::span<const std::uint8_t> piece) {
        h.update(piece);
        return base::ok();
      });
  if (!read) return "unavailable";
  const auto digest = h.finish();
  return base::hexEncode(digest);
}

Parts current() {
  return Parts{kStampRevision, kStampCommitted, kStampDirty, kToolchain, SelfSHA256()};
}

}  // namespace

std::string formatShort(const Parts& p) {
  std::string parts;
  if (!p.revision.empty()) {
    parts = "git ";
    parts += p.revision.substr(0, 7);
    if (p.dirty) parts += " dirty";
    parts += ", ";
  }
  parts += p.toolchain;
  parts += ", ";
  parts += kOS;
  parts += '/';
  parts += kArch;
  std::string out(kVersion);
  out += " (";
  out += parts;
  out += ") sha256=";
  out += p.selfHash.substr(0, 16);
  return out;
}

std::string formatFull(const Parts& p) {
  std::string out = formatShort(p);
  if (!p.committed.empty()) {
    out += "\ncommitted ";
    out += p.committed;
  }
  out += "\nsha256    ";
  out += p.selfHash;
  return out;
}

const std::string& SelfSHA256() {
  static const std::string hash = hashExecutable();
  return hash;
}

const std::string& Short() {
  static const std::string s = formatShort(current());
  return s;
}

const std::string& Full() {
  static const std::string s = formatFull(current());
  return s;
}

const std::string& Revision() {
  static const std::string s(kStampRevision);
  return s;
}

const std::string& Committed() {
  static const std::string s(kStampCommitted);
  return s;
}

bool Dirty() { return kStampDirty; }

std::string_view Toolchain() { return kToolchain; }

}  // namespace corvane::buildinfo
