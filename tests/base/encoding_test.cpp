#include "base/encoding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace corvane::base {
namespace {

std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(Base64Test, KnownVectorsRoundTrip) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64Encode(c.plain), c.encoded);
    auto decoded = base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(str(*decoded), c.plain);
  }
}

TEST(Base64Test, EveryByteValueAndLengthRoundTrips) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t len = 0; len <= all.size(); len += 7) {
    SCOPED_TRACE(len);
    std::span<const std::uint8_t> part(all.data(), len);
    auto decoded = base64Decode(base64Encode(part));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, Bytes(part.begin(), part.end()));
  }
}

TEST(Base64Test, StrictDecoding) {
  struct Case {
    const char* name;
    std::string text;
    bool skipLineBreaks;
    std::string want;     // decoded text when ok
    int badOffset = -1;   // expected error offset, -1 for success
  };
  const Case cases[] = {
      {"missing padding", "Zg", false, "", 0},
      {"missing padding in second quantum", "Zm9vYg", false, "", 4},
      {"missing padding of three", "Zm9", false, "", 0},
      {"lone symbol", "Zm9vY", false, "", 4},
      {"half padding at end", "Zg=", false, "", 3},
      {"half padding then garbage", "Zg=x", false, "", 3},
      {"padding as first symbol", "=Zg=", false, "", 0},
      {"padding as second symbol", "Z===", false, "", 1},
      {"padding after full quantum", "Zm9v=", false, "", 4},
      {"extra padding", "Zm8==", false, "", 4},
      {"data after padding", "Zg==Zg==", false, "", 4},
      {"stray bits, one byte", "Zh==", false, "", 1},
      {"stray bits, two bytes", "Zm9=", false, "", 2},
      {"character outside alphabet", "Zm9v!A==", false, "", 4},
      {"URL alphabet refused", "Zm-v", false, "", 2},
      {"high byte", "\xffZg==", false, "", 0},
      {"space", "Zm9v Zg==", false, "", 4},
      {"line break refused by default", "Zm9\nv", false, "", 3},
      {"trailing line break refused by default", "Zg==\n", false, "", 4},
      {"line breaks skipped", "Zm9\r\nvYg==", true, "foob", -1},
      {"line breaks everywhere", "\nZm\n9vY\ng=\r\n=\n", true, "foob", -1},
      {"only line breaks", "\r\n\r\n", true, "", -1},
      {"offset counts skipped breaks", "Zm9v\n!", true, "", 5},
      {"cut quantum after breaks", "\n\nZm9vYg\n", true, "", 6},
      {"half padding then breaks to end", "Zg=\n\n", true, "", 5},
      {"garbage after padding and break", "Zg==\nA", true, "", 5},
      {"carriage return alone skipped", "Zm\r9v", true, "foo", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base64Decode(c.text, {.skipLineBreaks = c.skipLineBreaks});
    if (c.badOffset < 0) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(str(*r), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(),
                "illegal base64 data at input byte " + std::to_string(c.badOffset));
    }
  }
}

TEST(HexTest, EncodeLowercaseDecodeEitherCase) {
  const Bytes data = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x0a};
  EXPECT_EQ(hexEncode(data), "deadbeef000a");
  EXPECT_EQ(hexEncode({}), "");
  for (const char* text : {"deadbeef000a", "DEADBEEF000A", "DeAdBeEf000A"}) {
    SCOPED_TRACE(text);
    auto r = hexDecode(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, data);
  }
  auto empty = hexDecode("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(HexTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      // A bad character wins over the odd length.
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz00", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {std::string("\0a", 2), "encoding/hex: invalid byte: U+0000"},
      {"\x7f" "a", "encoding/hex: invalid byte: U+007F"},
      {"\x85" "a", "encoding/hex: invalid byte: U+0085"},
      {"\xe9" "a", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = hexDecode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

constexpr const char* kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UuidTest, ParseForms) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"6BA7B8109DAD11D180B400C04FD430C8", true},
      {"", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},     // short
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c88", false},   // long
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", false},    // bad separator
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", false},    // hyphen misplaced
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},    // not hex
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", false},  // wrong brackets
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"{6ba7b8109dad11d180b400c04fd430c8}", false},
      {"urn:uid:x6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"urn:uuid:6ba7b8109dad11d180b400c04fd430c8", false},
      {"6ba7b8109dad11d180b400c04fd430cz", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Uuid::parse(c.text);
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->text(), kCanonical);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "invalid UUID");
    }
  }
}

TEST(UuidTest, ParseCanonicalOnlyLowercase36) {
  auto r = Uuid::parseCanonical(kCanonical);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), kCanonical);
  EXPECT_EQ(r->bytes[0], 0x6b);
  EXPECT_EQ(r->bytes[15], 0xc8);
  for (const char* text : {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                           "6ba7b810-9dad-11d1-80b4-00c04fd430C8",
                           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                           "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "6ba7b8109dad11d180b400c04fd430c8", ""}) {
    SCOPED_TRACE(text);
    auto bad = Uuid::parseCanonical(text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid UUID");
  }
}

TEST(UuidTest, RandomIsVersion4Variant10AndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    auto u = Uuid::random();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->bytes[6] >> 4, 4);
    EXPECT_EQ(u->bytes[8] >> 6, 2);
    const std::string text = u->text();
    EXPECT_EQ(text[14], '4');
    auto back = Uuid::parseCanonical(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *u);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 32u);
}

TEST(UuidTest, IsZero) {
  EXPECT_TRUE(Uuid{}.isZero());
  EXPECT_EQ(Uuid{}.text(), "00000000-0000-0000-0000-000000000000");
  auto u = Uuid::parse(kCanonical);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->isZero());
}

}  // namespace
}  // namespace corvane::base
