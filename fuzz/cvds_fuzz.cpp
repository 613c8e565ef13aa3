// Parses arbitrary bytes as a data stream header; a header that parses must
// marshal back to exactly the same bytes. The first 48 bytes are also taken
// as raw field values, and whatever marshals must parse back to the same
// header.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "protocol/protocol.h"

namespace {

namespace protocol = corvane::protocol;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "cvds fuzz: %s\n", what);
  std::abort();
}

std::uint64_t big64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto parsed = protocol::ParseCVDSHeader(input);
  if (parsed) {
    if (size != protocol::kCVDSHeaderSize) fail("parsed a header of the wrong size");
    if (!parsed->Validate()) fail("parsed an invalid header");
    auto wire = parsed->MarshalBinary();
    if (!wire) fail("a parsed header does not marshal");
    if (std::memcmp(wire->data(), data, size) != 0) fail("marshalling changed the bytes");
  } else if (parsed.error().text().empty()) {
    fail("an error without a text");
  }

  if (size < protocol::kCVDSHeaderSize) return 0;
  // Only the low bits of the offset, so that a zero offset comes up often.
  protocol::CVDSHeader h;
  h.Kind = data[0];
  h.Direction = data[1];
  h.Flags = data[2];
  std::memcpy(h.RequestID.bytes.data(), data + 3, h.RequestID.bytes.size());
  h.Offset = (data[19] & 0x01u) != 0 ? big64(data + 20) : 0;
  h.Length = big64(data + 28);
  auto wire = h.MarshalBinary();
  if (wire.has_value() != h.Validate().has_value()) fail("marshal and validate disagree");
  if (wire) {
    auto back = protocol::ParseCVDSHeader(*wire);
    if (!back) fail("a marshalled header does not parse");
    if (!(*back == h)) fail("a header changed on its way through the wire form");
  }
  return 0;
}
