#include "base/encoding.h"

#include <cstddef>
#include <cstdio>

#include "base/crypto.h"

namespace corvane::base {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeBase64Table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kBase64Table = makeBase64Table();

constexpr std::uint8_t hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return kInvalid;
}

Error base64Error(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// "U+0067 'g'"; the character itself only when it is printable, as a byte
// taken for the code point of the same value (so 0xE9 shows as 'é').
Error hexInvalidByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(b));
  std::string text = std::string("encoding/hex: invalid byte: ") + code;
  const bool printable = (b >= 0x20 && b < 0x7f) || (b > 0xa0 && b != 0xad);
  if (printable) {
    text += " '";
    if (b < 0x80) {
      text += static_cast<char>(b);
    } else {  // two-byte UTF-8 form of U+0080..U+00FF
      text += static_cast<char>(0xc0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3f));
    }
    text += '\'';
  }
  return Error(std::move(text));
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

// Parses 36 characters in the 8-4-4-4-12 form; lowerOnly refuses 'A'..'F'.
bool parseCanonicalInto(std::string_view s, bool lowerOnly, Uuid& out) {
  if (s.size() != 36) return false;
  std::size_t k = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      ++i;
      continue;
    }
    const char hi = s[i];
    const char lo = s[i + 1];
    if (lowerOnly && ((hi >= 'A' && hi <= 'F') || (lo >= 'A' && lo <= 'F'))) return false;
    const std::uint8_t a = hexValue(hi);
    const std::uint8_t b = hexValue(lo);
    if (a == kInvalid || b == kInvalid) return false;
    out.bytes[k++] = static_cast<std::uint8_t>(a << 4 | b);
    i += 2;
  }
  return true;
}

bool parseCompactInto(std::string_view s, Uuid& out) {
  if (s.size() != 32) return false;
  for (std::size_t k = 0; k < 16; ++k) {
    const std::uint8_t a = hexValue(s[2 * k]);
    const std::uint8_t b = hexValue(s[2 * k + 1]);
    if (a == kInvalid || b == kInvalid) return false;
    out.bytes[k] = static_cast<std::uint8_t>(a << 4 | b);
  }
  return true;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 |
                            std::uint32_t{data[i + 2]};
    out += kBase64Alphabet[v >> 18 & 0x3f];
    out += kBase64Alphabet[v >> 12 & 0x3f];
    out += kBase64Alphabet[v >> 6 & 0x3f];
    out += kBase64Alphabet[v & 0x3f];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out += kBase64Alphabet[v >> 18 & 0x3f];
  out += kBase64Alphabet[v >> 12 & 0x3f];
  out += rest == 2 ? kBase64Alphabet[v >> 6 & 0x3f] : '=';
  out += '=';
  return out;
}

// Offsets reported, all counted in the text as given (line breaks included):
// a byte outside the alphabet, or '=' as the first or second symbol of a
// quantum: that byte. A quantum cut short by the end of input: its first
// byte. "xx=" not followed by '=': the byte in its place, or the length of
// the text when it ends there. Anything after the padding: that byte.
// Non-zero bits below the last decoded byte: the symbol that holds them.
Result<Bytes> base64Decode(std::string_view text, Base64Options opts) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto skipBreaks = [&] {
    if (!opts.skipLineBreaks) return;
    while (i < n && isLineBreak(text[i])) ++i;
  };

  while (true) {
    std::uint8_t sym[4] = {};
    std::size_t pos[4] = {};
    std::size_t count = 0;  // data symbols in this quantum
    bool padded = false;
    while (count < 4) {
      skipBreaks();
      if (i == n) {
        if (count == 0) return out;
        return base64Error(pos[0]);  // quantum without its padding
      }
      const char c = text[i];
      const std::uint8_t v = kBase64Table[static_cast<unsigned char>(c)];
      if (v != kInvalid) {
        sym[count] = v;
        pos[count] = i;
        ++count;
        ++i;
        continue;
      }
      if (c != '=' || count < 2) return base64Error(i);
      ++i;
      if (count == 2) {  // "xx" needs "=="
        skipBreaks();
        if (i == n) return base64Error(n);
        if (text[i] != '=') return base64Error(i);
        ++i;
      }
      padded = true;
      break;
    }

    const std::uint32_t v = std::uint32_t{sym[0]} << 18 | std::uint32_t{sym[1]} << 12 |
                            std::uint32_t{sym[2]} << 6 | std::uint32_t{sym[3]};
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (count >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (count == 4) out.push_back(static_cast<std::uint8_t>(v));
    if (!padded) continue;

    // Strict: the bits after the last whole byte must be zero.
    if ((count == 2 && (sym[1] & 0x0f) != 0) || (count == 3 && (sym[2] & 0x03) != 0)) {
      return base64Error(pos[count - 1]);
    }
    skipBreaks();
    if (i != n) return base64Error(i);  // data after the padding
    return out;
  }
}

std::string hexEncode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0f];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const std::uint8_t a = hexValue(text[i]);
    if (a == kInvalid) return hexInvalidByte(text[i]);
    const std::uint8_t b = hexValue(text[i + 1]);
    if (b == kInvalid) return hexInvalidByte(text[i + 1]);
    out.push_back(static_cast<std::uint8_t>(a << 4 | b));
  }
  if (i < text.size()) {
    // A bad last character is reported before the odd length.
    if (hexValue(text[i]) == kInvalid) return hexInvalidByte(text[i]);
    return Error(std::string("encoding/hex: odd length hex string"));
  }
  return out;
}

Result<Uuid> Uuid::parse(std::string_view text) {
  static constexpr std::string_view kUrnPrefix = "urn:uuid:";
  Uuid u;
  bool good = false;
  switch (text.size()) {
    case 36:
      good = parseCanonicalInto(text, false, u);
      break;
    case 38:
      good = text.front() == '{' && text.back() == '}' &&
             parseCanonicalInto(text.substr(1, 36), false, u);
      break;
    case 36 + kUrnPrefix.size():
      good = equalFoldAscii(text.substr(0, kUrnPrefix.size()), kUrnPrefix) &&
             parseCanonicalInto(text.substr(kUrnPrefix.size()), false, u);
      break;
    case 32:
      good = parseCompactInto(text, u);
      break;
    default:
      break;
  }
  if (!good) return Error(std::string("invalid UUID"));
  return u;
}

Result<Uuid> Uuid::parseCanonical(std::string_view text) {
  Uuid u;
  if (!parseCanonicalInto(text, true, u)) return Error(std::string("invalid UUID"));
  return u;
}

Result<Uuid> Uuid::random() {
  Uuid u;
  CORVANE_RETURN_IF_ERROR(randomBytes(u.bytes));
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // variant 10
  return u;
}

std::string Uuid::text() const {
  std::string out;
  out.reserve(36);
  for (std::size_t k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    out += kHexDigits[bytes[k] >> 4];
    out += kHexDigits[bytes[k] & 0x0f];
  }
  return out;
}

bool Uuid::isZero() const {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace corvane::base
