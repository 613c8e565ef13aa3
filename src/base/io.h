// Byte source and sink interfaces shared by streams, pipes and files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace corvane::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes (buf is never empty). Returns the count read,
  // at least 1, or an error: kEOF at a clean end of input, any other error
  // when the source failed. Blocks until one of those.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails; one call is one write on the underlying
  // channel, so callers that share a writer keep their units whole by
  // serialising calls.
  [[nodiscard]] virtual Status write(std::span<const std::uint8_t> data) = 0;
};

// A source that can go back to its start (an open file).
class RewindableReader : public Reader {
 public:
  // Moves the position back to the first byte.
  [[nodiscard]] virtual Status rewind() = 0;
};

// Consecutive pieces of one run of bytes, for a single gathering write.
using BytePieces = std::span<const std::span<const std::uint8_t>>;

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace corvane::base
