#include "protocol/protocol.h"

#include <cstring>
#include <utility>

namespace corvane::protocol {

namespace {

using base::Error;
using base::Result;
using base::Status;
namespace json = base::json;

// A source that keeps returning nothing (against its contract) must not spin
// the receive loop forever.
constexpr int kMaxEmptyReads = 100;

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The line for text, or kMessageTooLarge.
Result<std::string> finishLine(Result<std::string> text) {
  if (!text) return text.error();
  if (text->size() > kMaxMessageBytes) return Error(kMessageTooLarge);
  text->push_back('\n');
  return text;
}

Result<std::string> writeMessage(const Message& message) {
  // Written member by member so a Message need not be copied into a Value;
  // the map's order is the ascending key order peers expect.
  json::Writer w;
  w.beginObject();
  for (const auto& [key, value] : message) w.key(key).value(value);
  w.endObject();
  return std::move(w).finish();
}

Status writeLine(base::Writer& w, Result<std::string> line) {
  if (!line) return line.error();
  return w.write(base::asBytes(*line));
}

void putBig64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

std::uint64_t getBig64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

Decoder::Decoder(base::Reader& source)
    : source_(&source), buf_(std::make_unique<std::uint8_t[]>(kReadBufferSize)) {}

Decoder::Piece Decoder::readPiece() {
  std::size_t scanned = 0;  // buffered bytes already searched for a line feed
  int emptyReads = 0;
  for (;;) {
    if (start_ == end_) start_ = end_ = 0;  // the bytes handed out stay put
    std::uint8_t* begin = buf_.get() + start_;
    const std::size_t buffered = end_ - start_;
    if (const void* lf = std::memchr(begin + scanned, '\n', buffered - scanned)) {
      const auto n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - begin) + 1;
      start_ += n;
      return {{begin, n}, {}};
    }
    scanned = buffered;
    if (readErr_) {
      start_ = end_;
      return {{begin, buffered}, std::exchange(readErr_, Error())};
    }
    if (buffered == kReadBufferSize) {
      start_ = end_;
      return {{begin, buffered}, {}};
    }
    if (start_ > 0) {
      std::memmove(buf_.get(), begin, buffered);
      start_ = 0;
      end_ = buffered;
    }
    auto n = source_->read({buf_.get() + end_, kReadBufferSize - end_});
    if (!n) {
      readErr_ = n.error();
    } else if (*n > kReadBufferSize - end_) {
      readErr_ = Error("read returned more bytes than asked for");
    } else if (*n == 0) {
      if (++emptyReads == kMaxEmptyReads) readErr_ = Error("read returned no data");
    } else {
      end_ += *n;
    }
  }
}

Decoder::Line Decoder::readLine() {
  line_.clear();
  // A line of up to 512 KiB may have grown the buffer; keep only what an
  // ordinary line needs.
  if (line_.capacity() > kReadBufferSize) std::string().swap(line_);

  bool gathering = false;  // the line spans several pieces and lives in line_
  bool dropped = false;
  std::size_t total = 0;
  for (;;) {
    Piece piece = readPiece();
    const bool complete = piece.err.ok() && !piece.bytes.empty() && piece.bytes.back() == '\n';
    if (!dropped) {
      total += piece.bytes.size();
      if (total > kMaxLineBytes) {
        // Too long: give up the line but read on to its end, one buffer at a
        // time, so the stream is left at the start of the next line.
        dropped = true;
        std::string().swap(line_);
      } else if (!gathering && (complete || piece.err)) {
        // The whole line sits in the read buffer: no copy.
        return {asText(piece.bytes), std::move(piece.err)};
      } else {
        if (!gathering) {
          line_.reserve(kReadBufferSize);
          gathering = true;
        }
        line_.append(asText(piece.bytes));
      }
    }
    if (complete || piece.err) {
      if (dropped) return {{}, Error(kMessageTooLarge)};
      return {line_, std::move(piece.err)};
    }
  }
}

Result<Message> Decoder::Decode() {
  auto [line, err] = readLine();
  if (err && !(base::is(err, base::kEOF) && !line.empty())) return err;
  if (line.empty() || line.back() != '\n') return Error(base::kUnexpectedEOF);
  if (line.size() == 1) return Error(kEmptyMessage);
  line.remove_suffix(1);

  json::Parser parser(line, kMaxMessageDepth);
  auto first = parser.next();
  if (!first) return Error::withText(kInvalidJSON, "invalid JSON: " + first.error().text());
  const json::Kind kind = first->kind();
  if (kind != json::Kind::kObject && kind != json::Kind::kNull) {
    return Error::withText(kInvalidJSON, "invalid JSON: cannot decode " +
                                             std::string(json::kindName(kind)) +
                                             " into control message");
  }
  if (!parser.atEnd()) {
    auto second = parser.next();
    if (second) return Error(kMultipleValues);
    return Error::withText(kInvalidTrailingJSON, "invalid trailing JSON: " + second.error().text());
  }
  json::Object* object = first->asObject();
  if (object == nullptr) return Error(kNotAnObject);  // the line was null

  Message message = std::move(*object);
  const auto type = message.find("type");
  const std::string* text = type == message.end() ? nullptr : type->second.asString();
  if (text == nullptr || text->empty() || text->size() > kMaxTypeBytes) {
    return Error(kInvalidType);
  }
  return message;
}

Result<std::string> EncodeLine(const json::Value& value) { return finishLine(json::write(value)); }

Result<std::string> EncodeLine(const Message& message) { return finishLine(writeMessage(message)); }

Status Encode(base::Writer& w, const json::Value& value) { return writeLine(w, EncodeLine(value)); }

Status Encode(base::Writer& w, const Message& message) { return writeLine(w, EncodeLine(message)); }

Status CVDSHeader::Validate() const {
  if (Kind != kCVDSKindFile) return Error(kCVDSBadKind);
  if (Direction != kCVDSDirectionPush && Direction != kCVDSDirectionPull) {
    return Error(kCVDSBadDirection);
  }
  if (Flags != kCVDSFlags) return Error(kCVDSBadFlags);
  if (RequestID.isZero()) return Error(kCVDSBadRequestID);
  if (Offset != 0) return Error(kCVDSBadOffset);
  return base::ok();
}

Result<std::array<std::uint8_t, kCVDSHeaderSize>> CVDSHeader::MarshalBinary() const {
  CORVANE_RETURN_IF_ERROR(Validate());
  std::array<std::uint8_t, kCVDSHeaderSize> out{};
  std::memcpy(out.data(), kCVDSMagic.data(), kCVDSMagic.size());
  out[4] = kCVDSVersion;
  out[5] = Kind;
  out[6] = Direction;
  out[7] = Flags;
  std::memcpy(out.data() + 8, RequestID.bytes.data(), RequestID.bytes.size());
  putBig64(out.data() + 24, Offset);
  putBig64(out.data() + 32, Length);
  // Bytes 40 to 47 stay zero: reserved.
  return out;
}

Result<CVDSHeader> ParseCVDSHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kCVDSHeaderSize) return Error(kCVDSBadSize);
  if (asText(bytes.first(4)) != kCVDSMagic || bytes[4] != kCVDSVersion) {
    return Error(kCVDSBadMagic);
  }
  for (std::size_t i = 40; i < kCVDSHeaderSize; ++i) {
    if (bytes[i] != 0) return Error(kCVDSBadReserved);
  }
  CVDSHeader h;
  h.Kind = bytes[5];
  h.Direction = bytes[6];
  h.Flags = bytes[7];
  std::memcpy(h.RequestID.bytes.data(), bytes.data() + 8, h.RequestID.bytes.size());
  h.Offset = getBig64(bytes.data() + 24);
  h.Length = getBig64(bytes.data() + 32);
  CORVANE_RETURN_IF_ERROR(h.Validate());
  return h;
}

const base::json::Value* member(const Message& m, std::string_view key) {
  const auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string textMember(const Message& m, std::string_view key) {
  const base::json::Value* v = member(m, key);
  const std::string* s = v != nullptr ? v->asString() : nullptr;
  return s != nullptr ? *s : std::string();
}

std::optional<std::int64_t> intMember(const Message& m, std::string_view key) {
  const base::json::Value* v = member(m, key);
  if (v == nullptr) return std::nullopt;
  return v->asInt64();
}

}  // namespace corvane::protocol
