// Reading what a local tool sends: the request line, and the one line after
// it that may cancel the request. Sans I/O beyond the Reader it is given, so
// that the parsing can be fuzzed and tested on literal bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "protocol/protocol.h"

namespace corvane::ipc {

// The buffer between a connection and its lines: one read of the connection
// takes at most this much.
inline constexpr std::size_t kReaderBuffer = 65536;
// The longest line a tool may send, without its line feed: the bound of a
// control message, since a request goes on to the relay as one.
inline constexpr std::size_t kMaxLine = protocol::kMaxMessageBytes;

// Lines from a byte source, through a buffer of kReaderBuffer bytes. One
// thread at a time.
class LineReader {
 public:
  explicit LineReader(base::Reader& source);

  // The next line without its line feed. A line longer than kMaxLine is
  // read to its end and dropped, then refused with
  // protocol::kMessageTooLarge, so the tool's next line starts clean and an
  // oversized line never sits in memory. The source's error ends the read;
  // input that ends before a line feed gives base::kEOF.
  [[nodiscard]] base::Result<std::string> readBoundedLine();

 private:
  base::Reader* source_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// The request line as a JSON object. Errors: the parser's (its text says
// what is wrong), protocol::kNotAnObject for any other JSON value, null
// included.
[[nodiscard]] base::Result<protocol::Message> parseRequest(std::string_view line);

// The signal that a line read after an exec request asks for: its "signal"
// member when that is a non-empty text, else "TERM" (a line that cannot be
// read or parsed, and the end of input, included).
[[nodiscard]] std::string execCancelSignal(const base::Result<std::string>& line);

// Whether a line read after a file copy or sync request cancels it: an
// object whose "type" is cancelType, or a line that cannot be read or
// parsed (the end of input included). Any other object does not.
[[nodiscard]] bool cancelsRequest(const base::Result<std::string>& line,
                                  std::string_view cancelType);

}  // namespace corvane::ipc
