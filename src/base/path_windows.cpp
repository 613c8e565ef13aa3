// Path syntax and comparison with Windows rules: a volume (a drive
// letter or a \\server\share) starts an absolute path, either slash
// separates, and volumes and names compare without letter case.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/path.h"
#include "base/win32.h"

namespace corvane::base {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the volume at the start of p: 2 for "C:", the whole
// "\\server\share" for a UNC path, 0 for none. Device paths ("\\?\",
// "\\.\") have none: they are not paths a peer may use.
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') return 2;
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    std::size_t i = 2;
    while (i < p.size() && !isSeparator(p[i])) ++i;
    const std::string_view server = p.substr(2, i - 2);
    if (server.empty() || server == "?" || server == "." || i >= p.size()) return 0;
    ++i;
    const std::size_t shareStart = i;
    while (i < p.size() && !isSeparator(p[i])) ++i;
    if (i == shareStart) return 0;
    return i;
  }
  return 0;
}

}  // namespace

bool sameVolume(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (isSeparator(x) && isSeparator(y)) || lowerAscii(x) == lowerAscii(y);
         });
}

namespace {

// The elements after the volume; none for a root.
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && isSeparator(p[i])) ++i;
    const std::size_t start = i;
    while (i < p.size() && !isSeparator(p[i])) ++i;
    if (i > start) out.push_back(p.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool isAbsolute(std::string_view p) {
  const std::size_t v = volumeLength(p);
  if (v == 0) return false;
  if (v == 2) return p.size() >= 3 && isSeparator(p[2]);
  return true;  // a share is always followed by its root
}

bool sameName(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto wa = widen(a);
  const auto wb = widen(b);
  if (!wa || !wb) return false;
  // Ordinal comparison without case: what NTFS does with its upcase table.
  return ::CompareStringOrdinal(wa->data(), static_cast<int>(wa->size()), wb->data(),
                                static_cast<int>(wb->size()), TRUE) == CSTR_EQUAL;
}

std::optional<AbsoluteParts> splitAbsolute(std::string_view p) {
  if (!isAbsolute(p)) return std::nullopt;
  const std::size_t v = volumeLength(p);
  return AbsoluteParts{p.substr(0, v), elements(p.substr(v))};
}

std::string cleanPlatformPath(std::string_view p) {
  const std::size_t v = volumeLength(p);
  std::string volume(p.substr(0, v));
  std::replace(volume.begin(), volume.end(), '/', '\\');
  const std::string_view rest = p.substr(v);
  const bool rooted = v > 2 || (!rest.empty() && isSeparator(rest.front()));
  std::vector<std::string_view> parts;
  for (const std::string_view e : elements(rest)) {
    if (e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);  // a relative path keeps its leading ".."
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (out.empty()) return ".";
  if (out == volume) out += '.';
  return out;
}

std::string lastElement(std::string_view cleaned) {
  const std::size_t volume = volumeLength(cleaned);
  std::size_t end = cleaned.size();
  while (end > volume && isSeparator(cleaned[end - 1])) --end;
  std::size_t start = end;
  while (start > volume && !isSeparator(cleaned[start - 1])) --start;
  if (start == end) return std::string(cleaned);
  return std::string(cleaned.substr(start, end - start));
}

Result<std::string> absolutePath(std::string_view p) {
  if (isAbsolute(p)) return cleanPlatformPath(p);
  CORVANE_ASSIGN_OR_RETURN(const std::wstring wide, widen(p.empty() ? "." : p));
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return lastWindowsError("abs " + std::string(p));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  const std::string full = narrow(buf);
  // A device name ("CON", "NUL") becomes a device path, which is no path.
  if (!isAbsolute(full)) return Error("abs " + std::string(p) + ": not a file path");
  return cleanPlatformPath(full);
}

}  // namespace corvane::base
