// Feeds arbitrary bytes, in arbitrary pieces, to the reading of a local
// tool's lines and checks them against a plain split at line feeds: every
// line within the bound comes back whole, every longer one is refused as too
// large and skipped, and input that ends inside a line ends the reading.
// Each line also goes through the request parser and both cancellation
// rules, which must never fail for any input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "ipc/request.h"

namespace {

namespace ipc = corvane::ipc;
namespace base = corvane::base;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ipc request fuzz: %s\n", what);
  std::abort();
}

// Hands the input out in pieces whose sizes come from a small seed.
class PieceReader final : public base::Reader {
 public:
  PieceReader(std::string_view data, std::uint8_t seed) : data_(data), seed_(seed) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (data_.empty()) return base::Error(base::kEOF);
    seed_ = static_cast<std::uint8_t>(seed_ * 37 + 11);
    const std::size_t want = std::min<std::size_t>({buf.size(), data_.size(), 1u + seed_ % 97u});
    std::copy_n(data_.data(), want, buf.data());
    data_.remove_prefix(want);
    return want;
  }

 private:
  std::string_view data_;
  std::uint8_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  // A long run of one byte reaches the size bound without a huge input.
  if ((seed & 0x80) != 0 && !input.empty()) {
    const std::size_t at = seed % (input.size());
    input.insert(at, ipc::kMaxLine - 1u + (seed & 3u), input[at] == '\n' ? 'x' : input[at]);
  }
  PieceReader source(input, seed);
  ipc::LineReader reader(source);
  std::string_view rest = input;
  for (;;) {
    auto line = reader.readBoundedLine();
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      if (line || !base::is(line.error(), base::kEOF)) fail("input ending inside a line");
      break;
    }
    const std::string_view want = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (want.size() > ipc::kMaxLine) {
      if (line || !base::is(line.error(), corvane::protocol::kMessageTooLarge)) {
        fail("an oversized line was not refused");
      }
      continue;
    }
    if (!line) fail("a line within the bound was refused");
    if (*line != want) fail("a line came back changed");
    [[maybe_unused]] auto request = ipc::parseRequest(*line);
    const std::string signal = ipc::execCancelSignal(line);
    if (signal.empty()) fail("an empty cancellation signal");
    [[maybe_unused]] const bool cancels = ipc::cancelsRequest(line, "file_cancel");
  }
  return 0;
}
