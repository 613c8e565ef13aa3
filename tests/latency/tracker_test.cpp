#include "latency/tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::latency {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// One call on the tracker at a literal time (an offset from an arbitrary
// steady-clock origin) and what it must return.
struct Step {
  enum class Op { kBegin, kComplete, kSnapshot };
  Op op;
  Clock::duration at;
  std::string key;                 // Begin, Complete
  bool recorded = false;           // Begin
  std::optional<std::int64_t> ms;  // Complete (nullopt: refused), Snapshot
  std::optional<std::int64_t> ageMs;
  std::string status;  // Snapshot
};

Step begin(Clock::duration at, std::string key, bool recorded = true) {
  return {Step::Op::kBegin, at, std::move(key), recorded, {}, {}, {}};
}
Step complete(Clock::duration at, std::string key, std::optional<std::int64_t> ms) {
  return {Step::Op::kComplete, at, std::move(key), false, ms, {}, {}};
}
Step snapshot(Clock::duration at, std::string status, std::optional<std::int64_t> ms = {},
              std::optional<std::int64_t> ageMs = {}) {
  return {Step::Op::kSnapshot, at, {}, false, ms, ageMs, std::move(status)};
}

struct Case {
  std::string name;
  std::vector<Step> steps;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"answered probe reports ok with its round trip and age",
       {begin(0ms, "1000"), complete(120ms, "1000", 120), snapshot(1120ms, "ok", 120, 1000)}},
      {"round trip and age are truncated to whole milliseconds",
       {begin(0ms, "1"), complete(120ms + 999us, "1", 120),
        snapshot(1120ms + 1998us, "ok", 120, 1000)}},
      {"a fresh tracker is pending", {snapshot(0ms, "pending")}},
      {"pending before any answer, however long since the last ping",
       {begin(0ms, "1"), snapshot(500ms, "pending"), snapshot(9999ms, "pending")}},
      {"four probes tracked, a fifth not, and its answer ignored",
       {begin(0ms, "1"), begin(100ms, "2"), begin(200ms, "3"), begin(300ms, "4"),
        begin(400ms, "5", false), complete(450ms, "5", std::nullopt), complete(500ms, "4", 200)}},
      {"a key already pending is not recorded again",
       {begin(0ms, "1"), begin(100ms, "1", false), complete(300ms, "1", 300)}},
      {"an expired probe frees its slot",
       {begin(0ms, "1"), begin(100ms, "2"), begin(200ms, "3"), begin(300ms, "4"), begin(10s, "5")}},
      {"an older answer after a newer one is ignored and keeps the measurement",
       {begin(0ms, "1"), begin(100ms, "2"), complete(150ms, "2", 50),
        complete(200ms, "1", std::nullopt), snapshot(300ms, "ok", 50, 150)}},
      {"an answer dated before its probe is refused and the probe forgotten",
       {begin(1000ms, "1"), complete(999ms, "1", std::nullopt), complete(1100ms, "1", std::nullopt),
        snapshot(1100ms, "pending")}},
      {"an unknown key is refused", {begin(0ms, "1"), complete(10ms, "2", std::nullopt)}},
      {"a probe unanswered for 10 s reports timeout until a later probe is answered",
       {begin(0ms, "1"), complete(100ms, "1", 100), begin(5s, "2"), snapshot(15s - 1ms, "pending"),
        snapshot(15s, "timeout"), complete(15s, "2", std::nullopt),  // too late: it expired
        begin(15s, "3"), snapshot(19s, "timeout"), complete(19s + 250ms, "3", 4250),
        snapshot(19s + 300ms, "ok", 4250, 50)}},
      {"timeout before any answer",
       {begin(0ms, "1"), snapshot(10s, "timeout"), begin(11s, "2"), complete(11s + 80ms, "2", 80),
        snapshot(11s + 80ms, "ok", 80, 0)}},
      {"the newest of several lost probes counts, whatever the order of their keys",
       // "10000" sorts before "9000": expiry must keep the latest send time.
       {begin(0ms, "9000"), begin(1s, "9500"), complete(1100ms, "9500", 100), begin(3s, "10000"),
        snapshot(13s, "timeout")}},
      {"a lost probe older than the last answer is not a timeout",
       {begin(0ms, "1"), begin(5s, "2"), complete(5s + 100ms, "2", 100),
        snapshot(10s, "ok", 100, 4900)}},
      {"an answer 14.9 s old is ok, 15 s old stale",
       {begin(0ms, "1"), complete(100ms, "1", 100), snapshot(15000ms, "ok", 100, 14900),
        snapshot(15099ms, "ok", 100, 14999), snapshot(15100ms, "stale"), snapshot(60s, "stale")}},
      {"a newer probe outstanding for 1 s or more is pending",
       {begin(0ms, "1"), complete(50ms, "1", 50), begin(5000ms, "2"),
        snapshot(5999ms, "ok", 50, 5949), snapshot(6000ms, "pending"), complete(6100ms, "2", 1100),
        snapshot(6100ms, "ok", 1100, 0)}},
      {"a snapshot dated before the answer is stale",
       {begin(1000ms, "1"), complete(1100ms, "1", 100), snapshot(1099ms, "stale"),
        snapshot(1100ms, "ok", 100, 0)}},
  };
  return kCases;
}

TEST(TrackerTest, Scenarios) {
  const TimePoint origin = TimePoint{} + 1000h;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Tracker t;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(
          "step " + std::to_string(i) + " at " +
          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(s.at).count()) +
          " us");
      const TimePoint now = origin + s.at;
      switch (s.op) {
        case Step::Op::kBegin:
          EXPECT_EQ(t.Begin(s.key, now), s.recorded);
          break;
        case Step::Op::kComplete:
          EXPECT_EQ(t.Complete(s.key, now), s.ms);
          break;
        case Step::Op::kSnapshot: {
          const SnapshotResult r = t.Snapshot(now);
          EXPECT_EQ(r.status, s.status);
          EXPECT_EQ(r.ms, s.ms);
          EXPECT_EQ(r.ageMs, s.ageMs);
          break;
        }
      }
    }
  }
}

TEST(TrackerTest, TimeoutAndTTLComeFromTheConstructor) {
  const TimePoint t0 = TimePoint{} + 1h;
  Tracker t(2s, 3s);
  ASSERT_TRUE(t.Begin("1", t0));
  ASSERT_EQ(t.Complete("1", t0 + 10ms), 10);
  EXPECT_EQ(t.Snapshot(t0 + 3s + 9ms).status, "ok");
  EXPECT_EQ(t.Snapshot(t0 + 3s + 10ms).status, "stale");

  ASSERT_TRUE(t.Begin("2", t0 + 4s));
  EXPECT_EQ(t.Snapshot(t0 + 6s).status, "timeout");
}

}  // namespace
}  // namespace corvane::latency
