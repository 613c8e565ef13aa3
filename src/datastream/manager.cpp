#include "datastream/manager.h"

#include <algorithm>
#include <vector>

#include "base/encoding.h"

namespace corvane::datastream {

using base::Error;
using base::Result;
using base::Status;
using Clock = quic::Clock;

namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint64_t kGiB = 1073741824;

// A time-out anywhere in the chain reads as the data stream's own time-out.
Error classify(const Error& err) {
  return base::isTimeout(err) ? Error(kStreamTimeout) : err;
}

void reject(const StreamPtr& s) {
  // The reset goes first: stopping the reading wakes a reader blocked on
  // the stream, whose task then ends the stream, and that end must not
  // reach the peer as a clean finish ahead of the reset.
  s->reset(protocol::kCodeStreamRefused);
  s->stopReading(protocol::kCodeStreamRefused);
}

// Reads exactly buf.size() bytes; kUnexpectedEOF when the stream ends first.
Status readFull(quic::Stream& s, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = s.read(buf.subspan(done));
    if (!n) return base::is(n.error(), base::kEOF) ? Error(base::kUnexpectedEOF) : n.error();
    done += *n;
  }
  return base::ok();
}

}  // namespace

ExactReader::ExactReader(StreamPtr stream, std::uint64_t length, std::chrono::milliseconds idle)
    : stream_(std::move(stream)), remaining_(length), idle_(idle) {}

Result<std::size_t> ExactReader::read(std::span<std::uint8_t> buf) {
  if (remaining_ == 0) return Error(base::kEOF);
  stream_->setReadDeadline(Clock::now() + idle_);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf.size()));
  auto n = stream_->read(buf.first(want));
  if (!n) {
    if (base::is(n.error(), base::kEOF)) return Error(kTruncatedStream);
    return classify(n.error());
  }
  remaining_ -= *n;
  return *n;
}

Status ExactReader::Verify() {
  if (verified_) return *verified_;
  if (remaining_ != 0) {
    verified_ = Error(kTruncatedStream);
    return *verified_;
  }
  stream_->setReadDeadline(Clock::now() + idle_);
  std::uint8_t extra = 0;
  auto n = stream_->read(std::span(&extra, 1));
  if (n) {
    verified_ = Error(kLengthMismatch);
  } else if (base::is(n.error(), base::kEOF)) {
    verified_ = base::ok();
  } else {
    verified_ = classify(n.error());
  }
  return *verified_;
}

Manager::Manager(Opener open, Receiver receive, std::uint64_t max, Limits limits)
    : open_(std::move(open)),
      receive_(std::move(receive)),
      max_(max),
      earlyByteLimit_(2 * std::min(max, kGiB)),
      limits_(limits) {}

Manager::~Manager() { Close(); }

Status Manager::Expect(const std::string& id, std::uint64_t length, std::uint8_t direction) {
  std::lock_guard lock(mu_);
  if (active_.contains(id) || expected_.contains(id)) return Error(kDuplicateStream);
  if (auto it = pending_.find(id); it != pending_.end()) {
    const std::shared_ptr<Pending> p = it->second;
    pending_.erase(it);
    pendingBytes_ -= p->header.Length;
    const bool match = p->header.Length == length && p->header.Direction == direction;
    p->ready = match;
    cv_.notify_all();
    return match ? base::ok() : Status(Error(kAssociationMismatch));
  }
  if (expected_.size() >= limits_.maxExpected) return Error(kTooManyExpected);
  expected_.emplace(id, Expectation{length, direction});
  return base::ok();
}

void Manager::Cancel(const std::string& id) {
  StreamPtr active;
  {
    std::lock_guard lock(mu_);
    expected_.erase(id);
    if (auto it = pending_.find(id); it != pending_.end()) {
      pendingBytes_ -= it->second->header.Length;
      it->second->ready = false;
      pending_.erase(it);
      cv_.notify_all();
    }
    if (auto it = active_.find(id); it != active_.end()) {
      active = std::move(it->second);
      active_.erase(it);
    }
  }
  if (active) reject(active);
}

void Manager::Close() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
    for (const auto& [id, _] : pending_) ids.push_back(id);
    for (const auto& [id, _] : active_) ids.push_back(id);
  }
  for (const std::string& id : ids) Cancel(id);
}

bool Manager::associate(const StreamPtr& stream, const protocol::CVDSHeader& h,
                        const std::string& id) {
  std::unique_lock lock(mu_);
  if (closed_ || active_.contains(id)) return false;
  if (auto it = expected_.find(id); it != expected_.end()) {
    const Expectation e = it->second;
    expected_.erase(it);  // used up, match or not
    if (e.length != h.Length || e.direction != h.Direction) return false;
    active_.emplace(id, stream);
    return true;
  }
  // Early: held back (not read) until its announcement, within the budgets.
  const bool fits = h.Length <= earlyByteLimit_ && earlyByteLimit_ - h.Length >= pendingBytes_;
  if (pending_.contains(id) || pending_.size() >= limits_.maxPending || !fits) return false;
  auto entry = std::make_shared<Pending>(Pending{h, std::nullopt});
  pending_.emplace(id, entry);
  pendingBytes_ += h.Length;

  const bool answered = cv_.wait_for(lock, limits_.earlyTimeout,
                                     [&] { return closed_ || entry->ready.has_value(); });
  if (!answered || !entry->ready.has_value()) {
    // Closed or timed out: leave only if the entry is still ours.
    if (auto it = pending_.find(id); it != pending_.end() && it->second == entry) {
      pendingBytes_ -= h.Length;
      pending_.erase(it);
    }
    return false;
  }
  if (!*entry->ready || closed_) return false;
  active_.emplace(id, stream);
  return true;
}

Manager::Counts Manager::counts() {
  std::lock_guard lock(mu_);
  return Counts{pending_.size(), active_.size()};
}

void Manager::finish(const StreamPtr& stream, const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = active_.find(id); it != active_.end() && it->second == stream) active_.erase(it);
  }
  // We never write on a data stream the relay opened.
  [[maybe_unused]] const Status st = stream->finish();
}

void Manager::Incoming(const StreamPtr& stream, std::array<std::uint8_t, 4> prefix) {
  stream->setReadDeadline(Clock::now() + limits_.headerTimeout);
  std::array<std::uint8_t, protocol::kCVDSHeaderSize> raw{};
  std::copy(prefix.begin(), prefix.end(), raw.begin());
  const auto parsed = [&]() -> Result<protocol::CVDSHeader> {
    CORVANE_RETURN_IF_ERROR(readFull(*stream, std::span(raw).subspan(prefix.size())));
    return protocol::ParseCVDSHeader(raw);
  }();
  if (!parsed || parsed->Length > max_) {
    reject(stream);
    [[maybe_unused]] const Status st = stream->finish();
    return;
  }
  const protocol::CVDSHeader& h = *parsed;
  const std::string id = h.RequestID.text();
  if (!associate(stream, h, id)) {
    reject(stream);
    [[maybe_unused]] const Status st = stream->finish();
    return;
  }

  ExactReader reader(stream, h.Length, limits_.idle);
  if (!receive_) {
    reject(stream);
  } else if (Status st = receive_(h, reader); st) {
    if (!reader.Verify()) reject(stream);
  } else {
    // Let the peer finish sending; the receiver has reported the failure.
    std::vector<std::uint8_t> sink(kPiece);
    while (reader.remaining() > 0 && reader.read(sink)) {
    }
    [[maybe_unused]] const Status verified = reader.Verify();
  }
  finish(stream, id);
}

Result<std::uint64_t> Manager::SendOpenFile(const base::Context& ctx, base::RewindableReader& file,
                                          const protocol::CVDSHeader& header) {
  CORVANE_RETURN_IF_ERROR(file.rewind());
  CORVANE_ASSIGN_OR_RETURN(const StreamPtr stream, open_(ctx));
  // On every way out the sending direction ends (never a reset), so a
  // receiver sent too few bytes sees an early end.
  struct EndOnExit {
    const StreamPtr& s;
    bool done = false;
    ~EndOnExit() {
      if (!done) {
        [[maybe_unused]] const Status st = s->finish();
      }
    }
  } end{stream};

  const auto write = [&](std::span<const std::uint8_t> bytes) -> Status {
    stream->setWriteDeadline(Clock::now() + limits_.idle);
    if (Status st = stream->write(bytes); !st) return classify(st.error());
    return base::ok();
  };

  CORVANE_ASSIGN_OR_RETURN(const auto head, header.MarshalBinary());
  CORVANE_RETURN_IF_ERROR(write(head));

  std::vector<std::uint8_t> buf(kPiece);
  std::uint64_t left = header.Length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto n = file.read(std::span(buf).first(want));
    if (!n) {
      if (base::is(n.error(), base::kEOF)) return Error(kTruncatedStream);
      return classify(n.error());
    }
    const auto piece = std::span<const std::uint8_t>(buf).first(*n);
    CORVANE_RETURN_IF_ERROR(write(piece));
    left -= *n;
  }
  std::uint8_t extra = 0;
  if (auto n = file.read(std::span(&extra, 1)); n) return Error(kSourceChanged);

  end.done = true;
  stream->setWriteDeadline(Clock::now() + limits_.idle);
  if (Status st = stream->finish(); !st) return classify(st.error());
  return header.Length;
}

}  // namespace corvane::datastream
