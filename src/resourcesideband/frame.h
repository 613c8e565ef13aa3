// Sideband frames: the records that controllers and the agent exchange
// inside the TLS tunnel, one compact JSON object per line.
//
// Every incoming line passes strict checks before anything acts on it: a
// line bound, well-formed UTF-8 and JSON, well-paired surrogate escapes, no
// repeated member name in any object, no member the frame does not have and
// none of the wrong JSON type, a non-empty "op", canonical counters and
// canonical base64. A line that fails ends the peer's tunnel; the errors are
// never sent to the peer.
//
// Sans-I/O apart from the reader and writer they are given; every function
// may be called from any thread (FrameReader: one thread at a time).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/io.h"
#include "base/json.h"
#include "base/result.h"

namespace corvane::resourcesideband {

// A line holds at most this many bytes including its line feed.
inline constexpr std::size_t kMaxLine = 65536;
// The JSON text of one frame: the line without its line feed.
inline constexpr std::size_t kMaxFrameText = kMaxLine - 1;
// The reader's buffer: one byte more than a line may hold, so that a line one
// byte too long is still seen whole and refused as "frame_limit".
inline constexpr std::size_t kReadBuffer = kMaxLine + 1;
// Deadlines may lie at most this far ahead of now: a controller's clock may
// run a little ahead, but a request must not stay valid for long.
inline constexpr std::int64_t kDeadlineWindowMs = 10000;

inline constexpr base::Sentinel kFrameLimit{"frame_limit"};
inline constexpr base::Sentinel kInvalidJSON{"invalid_json"};
inline constexpr base::Sentinel kDuplicateKey{"duplicate_key"};
inline constexpr base::Sentinel kInvalidOp{"invalid_op"};
inline constexpr base::Sentinel kInvalidCounter{"invalid_counter"};
inline constexpr base::Sentinel kInvalidBase64{"invalid_base64"};
// An unknown member or one of the wrong JSON type; each occurrence has its
// own text ("json: unknown field \"x\"").
inline constexpr base::Sentinel kDecode{"json: cannot decode frame"};
// A line that does not fit the reader's buffer.
inline constexpr base::Sentinel kBufferFull{"frame reader: buffer full"};

// What the agent hands a controller when it issues a certificate. Binary
// members travel as standard base64.
struct Credential {
  std::string Agent;
  std::string Group;
  std::string Resource;
  base::Bytes CA;           // DER of the authority's certificate
  base::Bytes Certificate;  // DER of the new client certificate
  base::Bytes Key;          // PKCS#8 DER of its private key
  bool Invitation = false;

  friend bool operator==(const Credential&, const Credential&) = default;
};

// One frame, every operation in both directions. Texts that are empty and
// integers that are zero are not written; a missing member reads as empty or
// zero.
struct Frame {
  std::string Op;
  std::string ID;
  std::string Action;
  std::string Error;
  std::string Capability;
  std::string Agent;
  std::string Group;
  std::string Resource;
  std::string Target;
  std::string Generation;  // counter text
  std::string Deadline;    // counter text, milliseconds since the Unix epoch
  std::string Incarnation;
  std::string CWD;
  std::string Seq;     // counter text
  std::string Cursor;  // counter text
  std::string Epoch;   // counter text
  std::string Owner;
  std::string ResizeOwner;
  std::string Data;  // canonical base64
  std::string State;
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
  std::int64_t Code = 0;
  std::vector<Frame> Sessions;
  std::optional<resourcesideband::Credential> Credential;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// A buffered reader of lines over a byte source, with the fixed buffer of
// kReadBuffer bytes. The source must outlive it.
class FrameReader {
 public:
  explicit FrameReader(base::Reader& source);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next line with its line feed; valid until the next call. Errors: the
  // source's (base::kEOF included, also when the input ends inside a line),
  // kBufferFull when no line feed comes within kReadBuffer bytes.
  [[nodiscard]] base::Result<std::string_view> readLine();

 private:
  base::Reader& source_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last buffered byte
};

// Reads and checks one frame. Errors, the first failing check's: the line
// reader's, kFrameLimit, kInvalidJSON, kDuplicateKey, kDecode, kInvalidOp,
// kInvalidCounter, kInvalidBase64.
[[nodiscard]] base::Result<Frame> readFrame(FrameReader& reader);
// The checks and decoding of readFrame on one line (its line feed included
// or not).
[[nodiscard]] base::Result<Frame> parseFrame(std::string_view line);

// The compact JSON text of a frame, members in their fixed order, without the
// line feed; kFrameLimit when it is longer than kMaxFrameText.
[[nodiscard]] base::Result<std::string> encodeFrame(const Frame& f);
// Encodes f and writes it with its line feed in one write; kFrameLimit
// (nothing written) or the writer's error.
[[nodiscard]] base::Status writeFrame(base::Writer& w, const Frame& f);

// Well-formed UTF-8, one valid JSON text, well-paired surrogate escapes
// (else kInvalidJSON), and no member name twice in any object at any depth
// (else kDuplicateKey).
[[nodiscard]] base::Status validateJSON(std::string_view text);
// The surrogate escapes of every string are well paired: no low surrogate
// alone, every high one followed at once by a low one.
[[nodiscard]] bool validSurrogates(std::string_view text);

// Canonical standard base64 with padding; kInvalidBase64 otherwise. The
// empty text is no bytes.
[[nodiscard]] base::Result<base::Bytes> decodeBase64(std::string_view text);
// A canonical unsigned 64-bit decimal ("0", "17"; not "00", "+1", ""):
// kInvalidCounter otherwise.
[[nodiscard]] base::Result<std::uint64_t> counter(std::string_view text);
// Milliseconds since the Unix epoch.
[[nodiscard]] std::int64_t unixMillis(std::chrono::system_clock::time_point t);
// A frame is expired unless its "deadline" is a counter within
// [now, now + 10,000 ms], both ends included.
[[nodiscard]] bool expired(const Frame& f, std::chrono::system_clock::time_point now);

// The credential as a JSON object and back (strictly: unknown members and
// wrong types are refused with kDecode).
[[nodiscard]] base::json::Value credentialValue(const Credential& c);
[[nodiscard]] base::Result<Credential> decodeCredential(const base::json::Value& v);

}  // namespace corvane::resourcesideband
