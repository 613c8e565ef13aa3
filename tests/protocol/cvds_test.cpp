#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/protocol.h"

namespace corvane::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

base::Uuid requestID() {
  auto id = base::Uuid::parseCanonical("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  if (!id) ADD_FAILURE() << id.error().text();
  return id.value_or(base::Uuid{});
}

CVDSHeader validHeader() {
  CVDSHeader h;
  h.Kind = kCVDSKindFile;
  h.Direction = kCVDSDirectionPush;
  h.Flags = kCVDSFlags;
  h.RequestID = requestID();
  h.Offset = 0;
  h.Length = 5;
  return h;
}

// The wire form of validHeader(), written out byte by byte.
const Bytes kValidWire = {
    'C',  'V',  'D',  'S',  1,    16,   1,    1,     // 0-7
    0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,  // 8-15
    0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0,  // 16-23
    0,    0,    0,    0,    0,    0,    0,    0,     // 24-31
    0,    0,    0,    0,    0,    0,    0,    5,     // 32-39
    0,    0,    0,    0,    0,    0,    0,    0,     // 40-47
};

TEST(CVDSHeaderTest, MarshalLayout) {
  auto wire = validHeader().MarshalBinary();
  ASSERT_TRUE(wire.has_value()) << wire.error().text();
  EXPECT_EQ(Bytes(wire->begin(), wire->end()), kValidWire);
  EXPECT_EQ((*wire)[39], 5);
}

TEST(CVDSHeaderTest, IntegersAreBigEndian) {
  CVDSHeader h = validHeader();
  h.Direction = kCVDSDirectionPull;
  h.Length = 0x0102030405060708;
  auto wire = h.MarshalBinary();
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(Bytes(wire->begin() + 32, wire->begin() + 40), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ((*wire)[6], kCVDSDirectionPull);
}

TEST(CVDSHeaderTest, RoundTrip) {
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{5}, ~std::uint64_t{0}}) {
    for (std::uint8_t direction : {kCVDSDirectionPush, kCVDSDirectionPull}) {
      SCOPED_TRACE(length);
      CVDSHeader h = validHeader();
      h.Length = length;
      h.Direction = direction;
      auto wire = h.MarshalBinary();
      ASSERT_TRUE(wire.has_value());
      auto back = ParseCVDSHeader(*wire);
      ASSERT_TRUE(back.has_value()) << back.error().text();
      EXPECT_EQ(*back, h);
      EXPECT_EQ(back->RequestID.text(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    }
  }
}

struct ParseCase {
  const char* name;
  std::function<void(Bytes&)> change;  // applied to kValidWire
  const base::Sentinel* want;
};

TEST(CVDSHeaderTest, ParseErrors) {
  const std::vector<ParseCase> cases = {
      {"47 bytes", [](Bytes& b) { b.pop_back(); }, &kCVDSBadSize},
      {"49 bytes", [](Bytes& b) { b.push_back(0); }, &kCVDSBadSize},
      {"empty", [](Bytes& b) { b.clear(); }, &kCVDSBadSize},
      {"short and bad magic",
       [](Bytes& b) {
         b.pop_back();
         b[0] = 'X';
       },
       &kCVDSBadSize},
      {"first magic byte", [](Bytes& b) { b[0] = 'c'; }, &kCVDSBadMagic},
      {"last magic byte", [](Bytes& b) { b[3] = 'X'; }, &kCVDSBadMagic},
      {"version 0", [](Bytes& b) { b[4] = 0; }, &kCVDSBadMagic},
      {"version 2", [](Bytes& b) { b[4] = 2; }, &kCVDSBadMagic},
      {"bad version and reserved",
       [](Bytes& b) {
         b[4] = 2;
         b[47] = 1;
       },
       &kCVDSBadMagic},
      {"reserved and kind",
       [](Bytes& b) {
         b[40] = 1;
         b[5] = 0;
       },
       &kCVDSBadReserved},
      {"kind 15", [](Bytes& b) { b[5] = 15; }, &kCVDSBadKind},
      {"kind and direction",
       [](Bytes& b) {
         b[5] = 17;
         b[6] = 3;
       },
       &kCVDSBadKind},
      {"direction 0", [](Bytes& b) { b[6] = 0; }, &kCVDSBadDirection},
      {"direction 3 and flags 0",
       [](Bytes& b) {
         b[6] = 3;
         b[7] = 0;
       },
       &kCVDSBadDirection},
      {"flags 0", [](Bytes& b) { b[7] = 0; }, &kCVDSBadFlags},
      {"flags 3", [](Bytes& b) { b[7] = 3; }, &kCVDSBadFlags},
      {"flags and request id",
       [](Bytes& b) {
         b[7] = 2;
         std::fill(b.begin() + 8, b.begin() + 24, 0);
       },
       &kCVDSBadFlags},
      {"zero request id", [](Bytes& b) { std::fill(b.begin() + 8, b.begin() + 24, 0); },
       &kCVDSBadRequestID},
      {"zero request id and offset",
       [](Bytes& b) {
         std::fill(b.begin() + 8, b.begin() + 24, 0);
         b[31] = 1;
       },
       &kCVDSBadRequestID},
      {"offset 1", [](Bytes& b) { b[31] = 1; }, &kCVDSBadOffset},
      {"offset high byte", [](Bytes& b) { b[24] = 0x80; }, &kCVDSBadOffset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = kValidWire;
    c.change(b);
    auto got = ParseCVDSHeader(b);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().sentinel(), c.want);
    EXPECT_EQ(got.error().text(), c.want->text);
  }
}

TEST(CVDSHeaderTest, EveryReservedByteIsChecked) {
  for (std::size_t i = 40; i < kCVDSHeaderSize; ++i) {
    SCOPED_TRACE(i);
    Bytes b = kValidWire;
    b[i] = 0x01;
    auto got = ParseCVDSHeader(b);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "non-zero CVDS reserved field");
  }
}

struct ValidateCase {
  const char* name;
  std::function<void(CVDSHeader&)> change;  // applied to validHeader()
  const base::Sentinel* want;               // nullptr: valid
};

TEST(CVDSHeaderTest, ValidateAndMarshal) {
  const std::vector<ValidateCase> cases = {
      {"valid push", [](CVDSHeader&) {}, nullptr},
      {"valid pull", [](CVDSHeader& h) { h.Direction = kCVDSDirectionPull; }, nullptr},
      {"length 0", [](CVDSHeader& h) { h.Length = 0; }, nullptr},
      {"kind 0", [](CVDSHeader& h) { h.Kind = 0; }, &kCVDSBadKind},
      {"everything wrong",
       [](CVDSHeader& h) {
         h = CVDSHeader{};
         h.Offset = 9;
       },
       &kCVDSBadKind},
      {"direction 255", [](CVDSHeader& h) { h.Direction = 255; }, &kCVDSBadDirection},
      {"flags 0", [](CVDSHeader& h) { h.Flags = 0; }, &kCVDSBadFlags},
      {"zero request id", [](CVDSHeader& h) { h.RequestID = base::Uuid{}; }, &kCVDSBadRequestID},
      {"offset 1", [](CVDSHeader& h) { h.Offset = 1; }, &kCVDSBadOffset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CVDSHeader h = validHeader();
    c.change(h);
    base::Status valid = h.Validate();
    auto wire = h.MarshalBinary();
    if (c.want == nullptr) {
      EXPECT_TRUE(valid.has_value()) << valid.error().text();
      EXPECT_TRUE(wire.has_value());
      continue;
    }
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().sentinel(), c.want);
    EXPECT_EQ(valid.error().text(), c.want->text);
    // Nothing is produced for an invalid header, and the reason is the same.
    ASSERT_FALSE(wire.has_value());
    EXPECT_EQ(wire.error().sentinel(), c.want);
  }
}

}  // namespace
}  // namespace corvane::protocol
