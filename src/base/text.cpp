#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace corvane::base {

namespace {

// Code points first, first + stride, ... up to last map to themselves plus
// delta.
struct lowerRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

constexpr lowerRun kLowerRuns[] = {
#include "base/lower_table.inc"
};

static_assert(std::is_sorted(std::begin(kLowerRuns), std::end(kLowerRuns),
                             [](const lowerRun& a, const lowerRun& b) { return a.first < b.first; }));

// Decodes the well-formed UTF-8 sequence at the start of s: its code point
// and length, or length 0 when the first byte does not start one.
std::pair<char32_t, std::size_t> decode(std::string_view s) {
  const auto byte = [&s](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t c = 0;
  // The range allowed for the second byte rules out over-long forms,
  // surrogates and values above U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint8_t b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {0, 0};
    c = (c << 6) | (b & 0x3Fu);
  }
  return {c, len};
}

void encode(char32_t c, std::string& out) {
  const auto put = [&out](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
  const auto v = static_cast<std::uint32_t>(c);
  if (v < 0x80) {
    put(v);
  } else if (v < 0x800) {
    put(0xC0 | (v >> 6));
    put(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    put(0xE0 | (v >> 12));
    put(0x80 | ((v >> 6) & 0x3F));
    put(0x80 | (v & 0x3F));
  } else {
    put(0xF0 | (v >> 18));
    put(0x80 | ((v >> 12) & 0x3F));
    put(0x80 | ((v >> 6) & 0x3F));
    put(0x80 | (v & 0x3F));
  }
}

}  // namespace

char32_t simpleLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // The last run starting at or before c.
  const auto* it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                                    [](char32_t v, const lowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  const lowerRun& r = *std::prev(it);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta);
}

std::string lowerUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [c, len] = decode(s);
    if (len == 0) {
      out.push_back(s.front());  // not UTF-8: kept as it is
      s.remove_prefix(1);
      continue;
    }
    encode(simpleLower(c), out);
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace corvane::base
