// Data streams: the QUIC streams that carry the bytes of one file transfer
// each, after a 48-byte header.
//
// Receiving: the file service announces a transfer with Expect; the relay
// opens its stream, possibly a little before the announcement; the manager
// pairs the two by request identifier and hands the receiver a reader that
// yields exactly the announced bytes. Sending: SendOpenFile opens a stream,
// writes the header and the file, and returns the SHA-256 of what it sent.
//
// Every refusal of an incoming stream is a reset with code 257 in both
// directions; nothing is said on the control stream here.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "protocol/protocol.h"
#include "quic/quic.h"

namespace corvane::datastream {

using StreamPtr = std::shared_ptr<quic::Stream>;

// The errors callers recognise by identity.
inline constexpr base::Sentinel kDuplicateStream{"duplicate_stream"};
inline constexpr base::Sentinel kAssociationMismatch{"stream association mismatch"};
inline constexpr base::Sentinel kTooManyExpected{"too many expected streams"};
inline constexpr base::Sentinel kTruncatedStream{"truncated_stream"};
inline constexpr base::Sentinel kLengthMismatch{"length_mismatch"};
inline constexpr base::Sentinel kStreamTimeout{"stream_timeout", true};
inline constexpr base::Sentinel kSourceChanged{"source_changed"};


struct Limits {
  // How long an early stream waits for its announcement.
  std::chrono::milliseconds earlyTimeout{std::chrono::seconds(5)};
  // How long the rest of the header may take after its first 4 bytes.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(5)};
  // The longest a single read or write may wait without progress.
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
  // Announcements, and early streams, outstanding at once.
  std::size_t maxExpected = 8;
  std::size_t maxPending = 8;
};

// The reader a receiver gets: exactly the announced bytes, then end of input.
class ExactReader final : public base::Reader {
 public:
  ExactReader(StreamPtr stream, std::uint64_t length, std::chrono::milliseconds idle);

  // Fails with kTruncatedStream when the peer ends early, kStreamTimeout
  // after `idle` without data, or the transport's error (a reset).
  [[nodiscard]] base::Result<std::size_t> read(std::span<std::uint8_t> buf) override;

  // Call after reading everything and before committing: kTruncatedStream
  // while bytes are owed, kLengthMismatch when the peer sent more,
  // kStreamTimeout when the stream's end does not come. Runs once; later
  // calls return the same result.
  [[nodiscard]] base::Status Verify();

  [[nodiscard]] std::uint64_t remaining() const { return remaining_; }

 private:
  StreamPtr stream_;
  std::uint64_t remaining_;
  std::chrono::milliseconds idle_;
  std::optional<base::Status> verified_;
};

// Opens a new stream towards the relay, waiting while its limit is reached.
using Opener = std::function<base::Result<StreamPtr>(const base::Context&)>;
// Where the bytes of an announced transfer go.
using Receiver = std::function<base::Status(const protocol::CVDSHeader&, ExactReader&)>;

class Manager {
 public:
  // max: the largest Length an incoming stream may announce.
  Manager(Opener open, Receiver receive, std::uint64_t max, Limits limits = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Announces an incoming transfer (id in lowercase canonical form).
  // Errors: kDuplicateStream, kAssociationMismatch, kTooManyExpected.
  [[nodiscard]] base::Status Expect(const std::string& id, std::uint64_t length,
                                    std::uint8_t direction);
  // Forgets the announcement, fails a waiting early stream and resets an
  // active one. Never fails.
  void Cancel(const std::string& id);
  // Fails every waiting early stream and cancels every stream in progress.
  // Idempotent.
  void Close();

  // The relay connection's data handler: serves one incoming stream whose
  // first 4 bytes ("CVDS") were read already; returns when it is done.
  void Incoming(const StreamPtr& stream, std::array<std::uint8_t, 4> prefix);

  // Sends header.Length bytes of file from its start on a new stream (ctx
  // bounds the opening only) and returns that count. The bytes are not
  // hashed again here: the receiver checks them against the digest the
  // offer's answer carried. Errors: kTruncatedStream (the file is shorter),
  // kSourceChanged (it is longer), kStreamTimeout, the transport's.
  [[nodiscard]] base::Result<std::uint64_t> SendOpenFile(const base::Context& ctx,
                                                         base::RewindableReader& file,
                                                         const protocol::CVDSHeader& header);

  // Streams held back until their announcement, and streams being received;
  // what a test waits for instead of sleeping.
  struct Counts {
    std::size_t early = 0;
    std::size_t active = 0;
  };
  [[nodiscard]] Counts counts();

  // The early-stream byte budget: 2 × min(max, 1 GiB).
  [[nodiscard]] std::uint64_t earlyByteLimit() const { return earlyByteLimit_; }

 private:
  struct Pending {
    protocol::CVDSHeader header;
    std::optional<bool> ready;  // set once, under mu_, by Expect or Cancel
  };
  struct Expectation {
    std::uint64_t length;
    std::uint8_t direction;
  };

  [[nodiscard]] bool associate(const StreamPtr& stream, const protocol::CVDSHeader& h,
                               const std::string& id);
  void finish(const StreamPtr& stream, const std::string& id);

  const Opener open_;
  const Receiver receive_;
  const std::uint64_t max_;
  const std::uint64_t earlyByteLimit_;
  const Limits limits_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, Expectation, std::less<>> expected_;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_;
  std::map<std::string, StreamPtr, std::less<>> active_;
  std::uint64_t pendingBytes_ = 0;
  bool closed_ = false;
};

}  // namespace corvane::datastream
