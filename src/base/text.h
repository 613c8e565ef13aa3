// Small text helpers over UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// Unicode's simple lower-case mapping of one code point ("É" to "é", "Σ" to
// "σ", "İ" to "i"); a code point without one maps to itself.
[[nodiscard]] char32_t simpleLower(char32_t c);

// s with every well-formed UTF-8 code point replaced by its simple lower-case
// mapping. Bytes that are not well-formed UTF-8 (a stray continuation byte,
// a cut sequence, an over-long form, a surrogate) are kept as they are, so
// any name can be compared this way. The result may be shorter than s
// ("İ" takes two bytes, "i" one) or longer ("Ⱥ" to "ⱥ").
[[nodiscard]] std::string lowerUTF8(std::string_view s);

}  // namespace corvane::base
