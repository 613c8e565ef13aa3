#include "ipc/request.h"

#include <algorithm>
#include <cstring>

namespace corvane::ipc {

namespace json = base::json;
using base::Error;
using base::Result;
using protocol::Message;

LineReader::LineReader(base::Reader& source)
    : source_(&source), buf_(std::make_unique<std::uint8_t[]>(kReaderBuffer)) {}

Result<std::string> LineReader::readBoundedLine() {
  std::string line;
  line.reserve(std::min<std::size_t>(kReaderBuffer, kMaxLine));
  bool tooLong = false;
  for (;;) {
    if (start_ == end_) {
      auto n = source_->read(std::span(buf_.get(), kReaderBuffer));
      if (!n) return n.error();
      start_ = 0;
      end_ = *n;
    }
    const std::uint8_t* from = buf_.get() + start_;
    const std::size_t avail = end_ - start_;
    const void* nl = std::memchr(from, '\n', avail);
    const std::size_t take =
        nl != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - from)
                      : avail;
    if (!tooLong) {
      if (line.size() + take > kMaxLine) {
        // Keep reading to the line's end, keeping nothing more.
        tooLong = true;
        std::string().swap(line);
      } else {
        line.append(reinterpret_cast<const char*>(from), take);
      }
    }
    start_ += take;
    if (nl != nullptr) {
      ++start_;  // the line feed
      if (tooLong) return Error(protocol::kMessageTooLarge);
      return line;
    }
  }
}

Result<Message> parseRequest(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return v.error();
  if (v->asObject() == nullptr) return Error(protocol::kNotAnObject);
  return std::move(*v->asObject());
}

std::string execCancelSignal(const Result<std::string>& line) {
  if (!line) return "TERM";
  auto m = parseRequest(*line);
  if (!m) return "TERM";
  std::string signal = protocol::textMember(*m, "signal");
  return signal.empty() ? "TERM" : signal;
}

bool cancelsRequest(const Result<std::string>& line, std::string_view cancelType) {
  if (!line) return true;
  auto m = parseRequest(*line);
  if (!m) return true;
  return protocol::textMember(*m, "type") == cancelType;
}

}  // namespace corvane::ipc
