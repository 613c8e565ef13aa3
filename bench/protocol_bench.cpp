// Control message codec and data stream header throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/protocol.h"

namespace {

using corvane::base::Result;
using corvane::base::Status;
namespace json = corvane::base::json;
namespace protocol = corvane::protocol;

// A "file_offer" much like the relay sends, about 200 bytes on the wire.
protocol::Message typicalMessage() {
  return {
      {"type", "file_offer"},
      {"request_id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"direction", "push"},
      {"path", "C:\\Users\\operator\\Documents\\reports\\2026-q4.xlsx"},
      {"size", json::Value::number("184320")},
      {"sha256", std::string(64, 'a')},
      {"mode", json::Value::number("420")},
      {"mtime_ms", json::Value::number("1765694047123")},
  };
}

// A message whose line is 256 KiB, mostly one text member.
protocol::Message largeMessage() {
  protocol::Message m = {{"type", "exec_output"}, {"data", ""}};
  const std::size_t overhead = protocol::EncodeLine(m).value().size();
  m["data"] = std::string(256 * 1024 - overhead, 'x');
  return m;
}

// Serves the same line over and over, in reads as large as asked for.
class RepeatingReader : public corvane::base::Reader {
 public:
  explicit RepeatingReader(std::string line) : line_(std::move(line)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      const std::size_t n = std::min(buf.size() - done, line_.size() - pos_);
      std::memcpy(buf.data() + done, line_.data() + pos_, n);
      done += n;
      pos_ = (pos_ + n) % line_.size();
    }
    return done;
  }

 private:
  std::string line_;
  std::size_t pos_ = 0;
};

class DiscardWriter : public corvane::base::Writer {
 public:
  Status write(std::span<const std::uint8_t> data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

void decode(benchmark::State& state, const protocol::Message& m) {
  const std::string line = protocol::EncodeLine(m).value();
  RepeatingReader source(line);
  protocol::Decoder decoder(source);
  for (auto _ : state) {
    auto got = decoder.Decode();
    if (!got) {
      state.SkipWithError(got.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void encode(benchmark::State& state, const protocol::Message& m) {
  const std::size_t size = protocol::EncodeLine(m).value().size();
  DiscardWriter w;
  for (auto _ : state) {
    Status st = protocol::Encode(w, m);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_DecodeTypical(benchmark::State& state) { decode(state, typicalMessage()); }
void BM_DecodeLarge(benchmark::State& state) { decode(state, largeMessage()); }
void BM_EncodeTypical(benchmark::State& state) { encode(state, typicalMessage()); }
void BM_EncodeLarge(benchmark::State& state) { encode(state, largeMessage()); }

void BM_CVDSParse(benchmark::State& state) {
  protocol::CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = protocol::kCVDSDirectionPush;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID.bytes.fill(0x5a);
  h.Length = 184320;
  const auto wire = h.MarshalBinary().value();
  for (auto _ : state) {
    auto got = protocol::ParseCVDSHeader(wire);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(protocol::kCVDSHeaderSize));
}

BENCHMARK(BM_DecodeTypical);
BENCHMARK(BM_DecodeLarge);
BENCHMARK(BM_EncodeTypical);
BENCHMARK(BM_EncodeLarge);
BENCHMARK(BM_CVDSParse);

}  // namespace

BENCHMARK_MAIN();
