#include "base/context.h"

#include <mutex>

namespace corvane::base {

struct Context::State {
  // Ends this state when its parent ends. Runs on the thread that ends the
  // parent (or at once, in the constructor, when the parent has ended
  // already).
  struct Propagate {
    State* child;
    State* parent;
    void operator()() const noexcept { child->end(parent->error()); }
  };

  explicit State(std::optional<TimePoint> dl) : deadline(dl) {}

  // Ends the state with cause unless it has ended already. Returns whether
  // this call ended it.
  bool end(Error cause) {
    {
      std::lock_guard lock(mu);
      if (err) return false;
      // A deadline that passed unnoticed came first.
      if (deadline && Clock::now() >= *deadline) cause = Error(kDeadlineExceeded);
      err = std::move(cause);
    }
    // Outside the lock: the callbacks end the children, which read our
    // error.
    stop.request_stop();
    return true;
  }

  Error error() {
    {
      std::lock_guard lock(mu);
      if (err || !deadline || Clock::now() < *deadline) return err;
    }
    end(Error(kDeadlineExceeded));
    std::lock_guard lock(mu);
    return err;
  }

  const std::optional<TimePoint> deadline;  // effective, fixed at creation
  std::stop_source stop;                    // requested once ended
  std::mutex mu;
  Error err;  // guarded by mu; set once

  // The parent is kept alive for as long as this state may read it.
  std::shared_ptr<State> parent;
  // Declared last so that it is destroyed first: its destructor unregisters
  // from the parent and waits for a running Propagate, while every other
  // member is still intact.
  std::optional<std::stop_callback<Propagate>> link;
};

namespace {

std::optional<Context::TimePoint> earliest(std::optional<Context::TimePoint> a,
                                           std::optional<Context::TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? a : b;
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>(std::nullopt)); }

Context::Context() : state_(std::make_shared<State>(std::nullopt)) {}

Context Context::child(std::optional<TimePoint> own) const {
  auto s = std::make_shared<State>(earliest(state_->deadline, own));
  s->parent = state_;
  s->link.emplace(state_->stop.get_token(), State::Propagate{s.get(), state_.get()});
  return Context(std::move(s));
}

Context Context::withCancel() const { return child(std::nullopt); }

Context Context::withDeadline(TimePoint deadline) const { return child(deadline); }

Context Context::withTimeout(Duration timeout) const {
  const TimePoint now = Clock::now();
  // A time-out too long to represent means no deadline of its own; one not
  // positive is a deadline that has passed already.
  if (timeout > TimePoint::max() - now) return child(std::nullopt);
  if (timeout <= Duration::zero()) return child(now);
  return child(now + timeout);
}

void Context::cancel() const { state_->end(Error(kCanceled)); }

bool Context::done() const { return !state_->error().ok(); }

Error Context::err() const { return state_->error(); }

std::optional<Context::TimePoint> Context::deadline() const { return state_->deadline; }

std::stop_token Context::stopToken() const { return state_->stop.get_token(); }

bool Context::sleepFor(Duration d) const {
  const TimePoint now = Clock::now();
  if (d <= Duration::zero()) return !done();
  if (d > TimePoint::max() - now) return !waitUntilDone(std::nullopt);
  return !waitUntilDone(now + d);
}

bool Context::waitUntilDone(std::optional<TimePoint> until) const {
  std::condition_variable_any cv;
  std::mutex mu;
  std::unique_lock lock(mu);
  const std::stop_token token = stopToken();
  const auto never = [] { return false; };
  if (const auto limit = earliest(deadline(), until)) {
    cv.wait_until(lock, token, *limit, never);
  } else {
    cv.wait(lock, token, never);
  }
  return done();
}

}  // namespace corvane::base
