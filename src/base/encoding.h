// base64 (standard alphabet, padded), hexadecimal and UUID text forms.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::base {

using Bytes = std::vector<std::uint8_t>;

[[nodiscard]] std::string base64Encode(std::span<const std::uint8_t> data);
[[nodiscard]] inline std::string base64Encode(std::string_view data) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

struct Base64Options {
  // Skip '\r' and '\n' anywhere in the input (MIME-style line breaks).
  bool skipLineBreaks = false;
};
// Strict decoding: padding required, no stray bits in the last quantum, no
// characters outside the alphabet, nothing after the padding. Errors:
// "illegal base64 data at input byte %d" with the offset of the first bad
// byte, counted in the input as given (skipped line breaks included); for
// input that ends inside a quantum, the offset of that quantum's first byte,
// and for "xx=" at the very end, the length of the input.
[[nodiscard]] Result<Bytes> base64Decode(std::string_view text, Base64Options opts = {});

// Lowercase hexadecimal.
[[nodiscard]] std::string hexEncode(std::span<const std::uint8_t> data);
// Either letter case. Errors: "encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: U+0067 'g'".
[[nodiscard]] Result<Bytes> hexDecode(std::string_view text);

// A UUID as its 16 bytes, in the order of its canonical text.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepted text forms: the canonical 36-character form (either case),
  // the same in braces, "urn:uuid:" followed by it, and 32 hexadecimal digits
  // without hyphens. Error: "invalid UUID".
  [[nodiscard]] static Result<Uuid> parse(std::string_view text);
  // Only the lowercase canonical 36-character form (request identifiers).
  [[nodiscard]] static Result<Uuid> parseCanonical(std::string_view text);
  // A fresh version 4 (random) UUID.
  [[nodiscard]] static Result<Uuid> random();

  // Lowercase canonical text, 8-4-4-4-12.
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool isZero() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace corvane::base
