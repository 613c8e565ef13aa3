#include "ipc/broker.h"

#include <span>

#include "base/crypto.h"
#include "base/encoding.h"

namespace corvane::ipc {

namespace {

// Decodes one UTF-8 code point at s[i]; returns its length, 1 for a byte
// that does not start a valid sequence (which then counts as one character).
std::size_t codePointAt(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len = 0;
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  if (i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  return len;
}

}  // namespace

std::string pipeNameUser(std::string_view userName) {
  if (userName.empty()) return "current-user";
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < userName.size();) {
    char32_t cp = 0;
    i += codePointAt(userName, i, cp);
    // Only ASCII can survive, so lower-casing ASCII is all the folding the
    // kept characters need; anything else becomes '_' either way.
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-' ||
                      cp == '_' || cp == '.';
    if (keep) {
      out += static_cast<char>(cp);
    } else {
      out += '_';
      changed = true;
    }
  }
  if (changed) {
    const auto digest = base::sha256(userName);
    out += '-';
    out += base::hexEncode(std::span(digest).first(4));
  }
  return out;
}

}  // namespace corvane::ipc
