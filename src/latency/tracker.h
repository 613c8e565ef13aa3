// Round-trip measurement of heartbeats, for the answer to end-to-end probes.
//
// Each heartbeat ping is recorded with Begin when it is sent and matched with
// Complete when the relay's pong arrives; Snapshot says how long the last
// round trip took and whether that figure can still be trusted. One Tracker
// lives for one connection attempt, so a new connection starts with no
// measurement.
//
// The tracker reads no clock: every operation takes `now`, so its behaviour
// is a function of the times it is given. Times are steady_clock points:
// round trips and ages are differences of two readings, and a monotonic
// clock keeps them true when the wall clock is stepped (a negative or hours
// long round trip from an NTP correction would be nonsense). The heartbeat
// and the receive loop must read the same clock, steady_clock::now().
//
// Every member may be called from any thread; one mutex serialises them
// (the heartbeat task calls Begin, the receive loop Complete and Snapshot).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::latency {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// A probe unanswered this long has failed: the relay answers within a
// heartbeat period or two, so 10 s means the answer was lost.
inline constexpr Clock::duration kDefaultTimeout = std::chrono::seconds(10);
// A measurement older than this is stale: three missed 5 s heartbeats.
inline constexpr Clock::duration kDefaultTTL = std::chrono::seconds(15);
// At most this many probes are tracked at once, so a silent relay cannot make
// the pending set grow.
inline constexpr std::size_t kMaxPending = 4;
// A probe newer than the last answer that is outstanding this long makes the
// status "pending": the last figure no longer describes the link.
inline constexpr Clock::duration kPendingAfter = std::chrono::seconds(1);

// Status texts of SnapshotResult::status, as sent in "agent_rtt_status".
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusStale = "stale";
inline constexpr std::string_view kStatusTimeout = "timeout";

struct SnapshotResult {
  std::optional<std::int64_t> ms;     // last round trip, whole milliseconds; only with "ok"
  std::optional<std::int64_t> ageMs;  // since its answer arrived; only with "ok"
  std::string status;                 // one of the kStatus texts
};

class Tracker {
 public:
  explicit Tracker(Clock::duration timeout = kDefaultTimeout, Clock::duration ttl = kDefaultTTL);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Records an outstanding probe sent at `now` under `key` (the decimal text
  // of the ping's "ts"). False, and nothing recorded, when the key is already
  // pending or kMaxPending probes are.
  bool Begin(std::string_view key, TimePoint now);

  // Matches the answer to the probe `key`, arrived at `now`. Returns the round
  // trip in whole milliseconds (truncated) when accepted. Not accepted: an
  // unknown key; an answer to a probe sent before the one last answered; an
  // answer dated before its probe. A known key is forgotten either way.
  [[nodiscard]] std::optional<std::int64_t> Complete(std::string_view key, TimePoint now);

  // The last round trip as seen at `now`: "timeout" while a probe newer than
  // the last answer has been lost; "pending" while a newer probe has been out
  // for kPendingAfter or more, or before any answer; "stale" when the answer
  // arrived ttl or longer ago or after `now`; else "ok" with ms and ageMs.
  [[nodiscard]] SnapshotResult Snapshot(TimePoint now);

 private:
  // Drops probes sent timeout or longer before now; the caller holds mu_.
  void expire(TimePoint now);

  const Clock::duration timeout_;
  const Clock::duration ttl_;

  std::mutex mu_;  // guards everything below
  std::map<std::string, TimePoint, std::less<>> pending_;
  // Unset until the first accepted answer or lost probe; an unset time counts
  // as earlier than any set one.
  std::optional<TimePoint> sent_;      // send time of the newest answered probe
  std::optional<TimePoint> received_;  // when that answer arrived
  std::optional<TimePoint> failed_;    // send time of the newest lost probe
  std::int64_t ms_ = 0;                // that answered probe's round trip
};

}  // namespace corvane::latency
