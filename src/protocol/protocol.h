// The control message codec and the data stream header.
//
// Control messages travel on the control stream as JSON objects, one per
// line: the compact JSON text of the object followed by one line feed. A
// carriage return before the line feed is tolerated as white space. Every
// message has a text member "type" of 1 to 64 bytes; the codec knows nothing
// else about message types.
//
// Each file transfer travels on a data stream of its own that begins with a
// fixed 48-byte header (CVDSHeader) naming the transfer, followed by exactly
// Length bytes of file content.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/result.h"

namespace corvane::protocol {

// A control message in memory. Numbers are kept as their decimal text exactly
// as written on the line ("12.50" stays "12.50"), so each consumer converts
// them with the range and rules it needs. Members are kept in ascending byte
// order of their keys, which is the order Encode writes them in.
using Message = base::json::Object;

// Sends one control message on the current relay connection. Every service
// of a connection attempt gets the same one; it may be called from any
// thread, and each message reaches the stream whole.
using Sender = std::function<base::Status(const Message&)>;

// Reading a received message. Each consumer decides what an absent or
// unreadable member means; these only look.
// The member, or nullptr when absent.
[[nodiscard]] const base::json::Value* member(const Message& m, std::string_view key);
// The member's text; "" when absent or not a string.
[[nodiscard]] std::string textMember(const Message& m, std::string_view key);
// The member read as a base-10 signed 64-bit integer (a number written with
// an optional sign and digits only); nullopt when absent or anything else,
// "1.0", "1e3" and text included.
[[nodiscard]] std::optional<std::int64_t> intMember(const Message& m, std::string_view key);

// ---- Wire constants of the relay link -----------------------------------

// The application protocol the agent and the relay speak.
inline constexpr std::string_view kAlpn = "corvane-agent";
// QUIC application codes.
inline constexpr std::uint64_t kCodeShutdown = 0;         // orderly close, "shutdown"
inline constexpr std::uint64_t kCodeControlFailed = 256;  // "control stream failed"
inline constexpr std::uint64_t kCodeStreamRefused = 257;  // a relay-opened stream refused

// The JSON text of one message is at most 512 KiB; the relay refuses more and
// a hostile peer must not make us buffer an unbounded line.
inline constexpr std::size_t kMaxMessageBytes = 524288;
// The same bound on the wire, counting the terminating line feed.
inline constexpr std::size_t kMaxLineBytes = kMaxMessageBytes + 1;
// The Decoder's read buffer; lines longer than this are gathered piece by
// piece, up to kMaxLineBytes.
inline constexpr std::size_t kReadBufferSize = 65536;
// Longest "type" member in bytes.
inline constexpr std::size_t kMaxTypeBytes = 64;
// Nesting bound of a control message. Real messages nest a few levels; the
// bound keeps every later copy or comparison of a message, which recurses,
// far from the stack's end on any thread (1 MiB on Windows).
inline constexpr int kMaxMessageDepth = 256;

// Codec errors. Callers recognise them with base::is(); the texts are what
// the log shows when the connection is dropped because of them.
inline constexpr base::Sentinel kMessageTooLarge{"control message exceeds 512 KiB"};
inline constexpr base::Sentinel kEmptyMessage{"empty control message"};
// Returned with the text "invalid JSON: " followed by the parser's message.
// Deliberately not wrapping the parser's error: a line of white space yields
// "invalid JSON: EOF", which must not pass for a clean end of input.
inline constexpr base::Sentinel kInvalidJSON{"invalid JSON"};
// Returned with the text "invalid trailing JSON: " followed by the parser's
// message, for the same reason.
inline constexpr base::Sentinel kInvalidTrailingJSON{"invalid trailing JSON"};
inline constexpr base::Sentinel kMultipleValues{"control message contains multiple JSON values"};
inline constexpr base::Sentinel kNotAnObject{"control message must be an object"};
inline constexpr base::Sentinel kInvalidType{"invalid message type"};

// Reads control messages from a byte source, one line at a time.
//
// The Decoder owns a fixed 64 KiB read buffer over the source; the source
// must outlive the Decoder. One thread at a time may call Decode.
class Decoder {
 public:
  explicit Decoder(base::Reader& source);
  Decoder(Decoder&&) noexcept = default;
  Decoder& operator=(Decoder&&) noexcept = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() = default;

  // The next message, or an error:
  //  - the source's end-of-input error (base::kEOF), unchanged, when the input
  //    ends between lines: the peer closed the stream cleanly;
  //  - base::kUnexpectedEOF when the input ends inside a line;
  //  - any other error of the source, unchanged;
  //  - kMessageTooLarge when the line holds more than kMaxLineBytes with its
  //    line feed; the line has then been read to its end and discarded, so
  //    the next call starts at the following line;
  //  - kEmptyMessage, kInvalidJSON, kMultipleValues, kInvalidTrailingJSON,
  //    kNotAnObject or kInvalidType for a line that is not one message.
  [[nodiscard]] base::Result<Message> Decode();

 private:
  // One piece of a line: up to and including the next line feed, or a full
  // buffer when none was seen. err is set when a read failed (end of input
  // included); bytes then holds what was buffered before the failure.
  struct Piece {
    std::span<const std::uint8_t> bytes;
    base::Error err;
  };
  // The bytes of the next line and the error, if any, that ended the last
  // read. The bytes stay valid until the next call.
  struct Line {
    std::string_view bytes;
    base::Error err;
  };

  Line readLine();
  Piece readPiece();

  base::Reader* source_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t start_ = 0;  // first unconsumed byte in buf_
  std::size_t end_ = 0;    // one past the last buffered byte
  base::Error readErr_;    // a read failure not yet handed to the caller
  std::string line_;       // a line gathered from several pieces
};

// Writes value as one control message: its compact JSON text and a line feed,
// in a single write call, so that writers shared under a lock keep each line
// whole. Returns the JSON writer's error unchanged when the value cannot be
// encoded, kMessageTooLarge when the text exceeds kMaxMessageBytes (nothing
// is written then), or the write's error.
[[nodiscard]] base::Status Encode(base::Writer& w, const base::json::Value& value);
[[nodiscard]] base::Status Encode(base::Writer& w, const Message& message);

// The line Encode would write, line feed included.
[[nodiscard]] base::Result<std::string> EncodeLine(const base::json::Value& value);
[[nodiscard]] base::Result<std::string> EncodeLine(const Message& message);

// The first four bytes of every data stream; the relay connection tells data
// streams from other relay-opened streams by them.
inline constexpr std::string_view kCVDSMagic = "CVDS";
inline constexpr std::uint8_t kCVDSVersion = 1;
// Kind: the bytes of one file transfer (the only kind there is).
inline constexpr std::uint8_t kCVDSKindFile = 16;
// Direction: the sender offered the file ("file_offer" with "push").
inline constexpr std::uint8_t kCVDSDirectionPush = 1;
// Direction: the receiver asked for the file ("file_offer" with "pull").
inline constexpr std::uint8_t kCVDSDirectionPull = 2;
// The only valid flags value.
inline constexpr std::uint8_t kCVDSFlags = 1;
inline constexpr std::size_t kCVDSHeaderSize = 48;

// Header errors, in the order they are checked.
inline constexpr base::Sentinel kCVDSBadSize{"CVDS header must be 48 bytes"};
inline constexpr base::Sentinel kCVDSBadMagic{"invalid CVDS magic/version"};
inline constexpr base::Sentinel kCVDSBadReserved{"non-zero CVDS reserved field"};
inline constexpr base::Sentinel kCVDSBadKind{"unsupported CVDS kind"};
inline constexpr base::Sentinel kCVDSBadDirection{"invalid CVDS direction"};
inline constexpr base::Sentinel kCVDSBadFlags{"invalid CVDS flags"};
inline constexpr base::Sentinel kCVDSBadRequestID{"invalid request UUID"};
inline constexpr base::Sentinel kCVDSBadOffset{"non-zero v1 offset"};

// The header at the start of every data stream. On the wire (integers most
// significant byte first):
//   0  4  magic "CVDS"        24  8  Offset
//   4  1  version 1           32  8  Length
//   5  1  Kind                40  8  reserved, zero
//   6  1  Direction
//   7  1  Flags
//   8 16  RequestID, in the byte order of its canonical text
struct CVDSHeader {
  std::uint8_t Kind = 0;
  std::uint8_t Direction = 0;
  std::uint8_t Flags = 0;
  base::Uuid RequestID;
  std::uint64_t Offset = 0;  // where in the file the bytes start; 0 in this version
  std::uint64_t Length = 0;  // file bytes after the header; not bounded here

  // The first invalid field, checked in the order Kind, Direction, Flags,
  // RequestID (not all zero), Offset (zero); ok when all are valid.
  [[nodiscard]] base::Status Validate() const;
  // The 48 wire bytes, or Validate's error.
  [[nodiscard]] base::Result<std::array<std::uint8_t, kCVDSHeaderSize>> MarshalBinary() const;

  friend bool operator==(const CVDSHeader&, const CVDSHeader&) = default;
};

// Reads a header from exactly 48 bytes: the size, then magic and version, then
// the reserved field, then the fields through Validate. A header that fails
// any check is refused as a whole: its reader resets the stream without
// looking at the fields.
[[nodiscard]] base::Result<CVDSHeader> ParseCVDSHeader(std::span<const std::uint8_t> bytes);

}  // namespace corvane::protocol
