// Feeds arbitrary bytes to the sideband frame reader, in reads of varying
// sizes, and checks that every frame it accepts writes and reads back as the
// same frame.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "resourcesideband/frame.h"

namespace {

using corvane::base::Result;
namespace rs = corvane::resourcesideband;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame fuzz: %s\n", what);
  std::abort();
}

class ChunkedReader : public corvane::base::Reader {
 public:
  ChunkedReader(std::span<const std::uint8_t> data, std::uint32_t seed)
      : data_(data), state_(seed) {}

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ == data_.size()) return corvane::base::kEOF;
    state_ = state_ * 1103515245u + 12345u;
    const std::size_t want = 1 + (state_ >> 16) % 300;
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

void checkRoundTrip(const rs::Frame& f) {
  if (f.Op.empty()) fail("accepted a frame without an op");
  auto text = rs::encodeFrame(f);
  if (!text) {
    // Escaping can make the text longer than the line it came from.
    if (corvane::base::is(text.error(), rs::kFrameLimit)) return;
    fail("an accepted frame does not encode");
  }
  auto back = rs::parseFrame(*text + "\n");
  if (!back) fail("an encoded frame does not read back");
  if (!(*back == f)) fail("a frame changed on its way through the codec");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t seed = size == 0 ? 0 : data[0];
  ChunkedReader source({data, size}, seed);
  rs::FrameReader reader(source);
  // Every frame read uses up at least one byte, so this ends.
  for (std::size_t i = 0; i <= size; ++i) {
    auto f = rs::readFrame(reader);
    if (!f) {
      if (f.error().ok() || f.error().text().empty()) fail("an error without a text");
      break;
    }
    checkRoundTrip(*f);
  }
  (void)rs::validSurrogates(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
