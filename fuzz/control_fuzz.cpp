// Feeds arbitrary bytes to the control message decoder, in reads of varying
// sizes, and checks that every message it accepts is a real control message
// that encodes and decodes back to itself.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "protocol/protocol.h"

namespace {

using corvane::base::Result;
namespace protocol = corvane::protocol;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "control fuzz: %s\n", what);
  std::abort();
}

// Hands out the input in reads whose sizes follow a sequence seeded by the
// input, so lines straddle reads at many places.
class ChunkedReader : public corvane::base::Reader {
 public:
  ChunkedReader(std::span<const std::uint8_t> data, std::uint32_t seed)
      : data_(data), state_(seed) {}

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ == data_.size()) return corvane::base::kEOF;
    state_ = state_ * 1103515245u + 12345u;
    const std::size_t want = 1 + (state_ >> 16) % 200;
    const std::size_t n = std::min({want, buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::uint32_t state_;
};

void checkRoundTrip(const protocol::Message& m) {
  const auto* type = m.find("type") == m.end() ? nullptr : m.at("type").asString();
  if (type == nullptr || type->empty() || type->size() > protocol::kMaxTypeBytes) {
    fail("decoded a message without a valid type");
  }
  auto line = protocol::EncodeLine(m);
  if (!line) {
    // Escaping can make the text longer than the line it came from.
    if (corvane::base::is(line.error(), protocol::kMessageTooLarge)) return;
    fail("a decoded message does not encode");
  }
  ChunkedReader again(corvane::base::asBytes(*line), 7);
  protocol::Decoder decoder(again);
  auto back = decoder.Decode();
  if (!back) fail("an encoded message does not decode");
  if (*back != m) fail("a message changed on its way through the codec");
  auto end = decoder.Decode();
  if (end || end.error().sentinel() != &corvane::base::kEOF) fail("one line decoded twice");
  auto line2 = protocol::EncodeLine(*back);
  if (!line2 || *line2 != *line) fail("encoding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t seed = size == 0 ? 0 : data[0];
  ChunkedReader source({data, size}, seed);
  protocol::Decoder decoder(source);
  // Every decoded line uses up at least one byte, so this ends.
  for (std::size_t i = 0; i <= size; ++i) {
    auto m = decoder.Decode();
    if (!m) {
      if (m.error().ok() || m.error().text().empty()) fail("an error without a text");
      break;
    }
    checkRoundTrip(*m);
  }
  return 0;
}
