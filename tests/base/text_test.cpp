#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::base {
namespace {

TEST(TextTest, SimpleLowerAcrossScripts) {
  struct Case {
    const char* name;
    char32_t in;
    char32_t want;
  };
  const Case kCases[] = {
      {"ASCII", U'Q', U'q'},
      {"Latin-1", U'\u00C9', U'\u00E9'},
      {"Latin-1 multiplication sign has none", U'\u00D7', U'\u00D7'},
      {"Latin Extended-A pair", U'\u0141', U'\u0142'},
      {"Latin Extended-B", U'\u01C5', U'\u01C6'},
      {"capital I with dot above becomes i", U'\u0130', U'i'},
      {"Greek", U'\u03A3', U'\u03C3'},
      {"Greek final sigma is already lower", U'\u03C2', U'\u03C2'},
      {"Cyrillic", U'\u0414', U'\u0434'},
      {"Cyrillic Io", U'\u0401', U'\u0451'},
      {"Armenian", U'\u0531', U'\u0561'},
      {"Georgian", U'\u10A0', U'\u2D00'},
      {"Cherokee", U'\u13A0', U'\uAB70'},
      {"Latin Extended Additional", U'\u1E00', U'\u1E01'},
      {"capital sharp s", U'\u1E9E', U'\u00DF'},
      {"Greek Extended", U'\u1F08', U'\u1F00'},
      {"Kelvin sign", U'\u212A', U'k'},
      {"Latin Extended-C", U'\u2C62', U'\u026B'},
      {"fullwidth", U'\uFF21', U'\uFF41'},
      {"Deseret", U'\U00010400', U'\U00010428'},
      {"Adlam", U'\U0001E900', U'\U0001E922'},
      {"lower case stays", U'\u00DF', U'\u00DF'},
      {"no case at all", U'\u4E2D', U'\u4E2D'},
      {"largest code point", U'\U0010FFFF', U'\U0010FFFF'},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(simpleLower(c.in), c.want);
  }
}

TEST(TextTest, SimpleLowerIsStableAndCoversTheWholeTable) {
  // Lowering twice changes nothing, and exactly the code points with a
  // simple lower-case mapping in Unicode 14 move.
  int moved = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const char32_t l = simpleLower(c);
    if (l != c) ++moved;
    ASSERT_EQ(simpleLower(l), l) << static_cast<std::uint32_t>(c);
  }
  EXPECT_EQ(moved, 1433);
}

TEST(TextTest, LowerUTF8KeepsWhatIsNotUTF8) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"empty", "", ""},
      {"ASCII", "Hello, World 42", "hello, world 42"},
      {"accented Latin", "\u00C9ZRA \u00D6l", "\u00E9zra \u00F6l"},
      {"Greek", "\u039F\u0394\u03A5\u03A3\u03A3\u0395\u03A5\u03A3",
       "\u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03C5\u03C3"},
      {"Cyrillic", "\u041C\u043E\u0441\u041A\u0412\u0410", "\u043C\u043E\u0441\u043A\u0432\u0430"},
      {"shorter: I with dot above", "\u0130stanbul", "istanbul"},
      {"longer: A with stroke", "\u023A", "\u2C65"},
      {"four bytes", "\U00010400x", "\U00010428x"},
      {"stray continuation byte", "A\x80" "B", "a\x80" "b"},
      {"lone lead byte at the end", "A\xC3", "a\xC3"},
      {"cut sequence", "\xE2\x82Z", "\xE2\x82z"},
      {"over-long slash", "\xC0\xAF" "A", "\xC0\xAF" "a"},
      {"over-long three bytes", "\xE0\x80\xAF", "\xE0\x80\xAF"},
      {"surrogate", "\xED\xA0\x80" "A", "\xED\xA0\x80" "a"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
      {"Latin-1 bytes", "\xC9t\xC9", "\xC9t\xC9"},
      {"byte FF", "\xFF\u00C9", "\xFF\u00E9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lowerUTF8(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane::base
