#include "latency/tracker.h"

namespace corvane::latency {

namespace {

// a later than b, where an unset time is earlier than every set one.
bool later(const std::optional<TimePoint>& a, const std::optional<TimePoint>& b) {
  if (!a) return false;
  if (!b) return true;
  return *a > *b;
}

std::int64_t wholeMillis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Tracker::Tracker(Clock::duration timeout, Clock::duration ttl) : timeout_(timeout), ttl_(ttl) {}

void Tracker::expire(TimePoint now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    const TimePoint sentAt = it->second;
    if (now - sentAt >= timeout_) {
      if (later(sentAt, failed_)) failed_ = sentAt;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Tracker::Begin(std::string_view key, TimePoint now) {
  std::lock_guard lock(mu_);
  expire(now);
  if (pending_.size() >= kMaxPending || pending_.contains(key)) return false;
  pending_.emplace(std::string(key), now);
  return true;
}

std::optional<std::int64_t> Tracker::Complete(std::string_view key, TimePoint now) {
  std::lock_guard lock(mu_);
  expire(now);
  const auto it = pending_.find(key);
  if (it == pending_.end()) return std::nullopt;
  const TimePoint sentAt = it->second;
  pending_.erase(it);
  // An answer overtaken by a newer probe's answer would move the measurement
  // back in time.
  if (sent_ && sentAt < *sent_) return std::nullopt;
  if (now < sentAt) return std::nullopt;
  sent_ = sentAt;
  received_ = now;
  ms_ = wholeMillis(now - sentAt);
  return ms_;
}

SnapshotResult Tracker::Snapshot(TimePoint now) {
  std::lock_guard lock(mu_);
  expire(now);
  if (later(failed_, sent_)) return {std::nullopt, std::nullopt, std::string(kStatusTimeout)};
  for (const auto& [key, sentAt] : pending_) {
    if (later(sentAt, sent_) && now - sentAt >= kPendingAfter) {
      return {std::nullopt, std::nullopt, std::string(kStatusPending)};
    }
  }
  if (!received_) return {std::nullopt, std::nullopt, std::string(kStatusPending)};
  const Clock::duration age = now - *received_;
  if (age < Clock::duration::zero() || age >= ttl_) {
    return {std::nullopt, std::nullopt, std::string(kStatusStale)};
  }
  return {ms_, wholeMillis(age), std::string(kStatusOK)};
}

}  // namespace corvane::latency
