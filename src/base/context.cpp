#include "base/context.h"

#include <mutex>
#include <thread>
#include <unordered_map>

namespace corvane::base {

struct Context::State {
  explicit State(std::optional<TimePoint> dl) : deadline(dl) {}

  // Ends the state with cause unless it has ended already, then runs the
  // OnEnd callbacks on this thread, one at a time. Returns whether this call
  // ended it.
  bool end(Error cause) {
    std::unique_lock lock(mu);
    if (err) return false;
    // A deadline that passed unnoticed came first.
    if (deadline && Clock::now() >= *deadline) cause = Error(kDeadlineExceeded);
    err = std::move(cause);
    ended.store(true);
    // Outside the lock: the callbacks end the children, which read our
    // error, and wake waiters.
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running = node.key();
      runner = std::this_thread::get_id();
      lock.unlock();
      node.mapped()();
      lock.lock();
      running = 0;
      idle.notify_all();
    }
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

  // Registers fn; 0 when the state has ended already (fn is then run here).
  std::uint64_t add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!err) {
        const std::uint64_t id = nextId++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(std::uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // Running now: wait for it, unless it is this thread's own (an OnEnd
    // destroyed by its callback, or by what the callback ended).
    if (runner == std::this_thread::get_id()) return;
    idle.wait(lock, [&] { return running != id; });
  }

  const std::optional<TimePoint> deadline;  // effective, fixed at creation
  std::atomic<bool> ended{false};           // err is set
  std::mutex mu;
  Error err;  // guarded by mu; set once
  // OnEnd callbacks not yet run, and the one running (guarded by mu).
  std::unordered_map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable idle;  // a callback finished

  // The parent is kept alive for as long as this state may read it.
  std::shared_ptr<State> parent;
  // Declared last so that it is destroyed first: its destructor unregisters
  // from the parent and waits for a running propagation, while every other
  // member is still intact.
  std::optional<OnEnd> link;
};

Context::OnEnd::OnEnd(const Context& ctx, std::function<void()> fn) : state_(ctx.state_) {
  id_ = state_->add(std::move(fn));
}

Context::OnEnd::~OnEnd() {
  if (id_ != 0) state_->remove(id_);
}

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
  // Runs on the thread that ends the parent, or here when it has ended.
  s->link.emplace(*this, [child = s.get(), parent = state_.get()] { child->end(parent->error()); });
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

const std::atomic<bool>& Context::endedFlag() const { return state_->ended; }

bool Context::sleepFor(Duration d) const {
  const TimePoint now = Clock::now();
  if (d <= Duration::zero()) return !done();
  if (d > TimePoint::max() - now) return !waitUntilDone(std::nullopt);
  return !waitUntilDone(now + d);
}

bool Context::waitUntilDone(std::optional<TimePoint> until) const {
  CondVar cv;
  std::mutex mu;
  std::unique_lock lock(mu);
  const OnEnd wake(*this, [&cv] { cv.notify_all(); });
  const std::optional<TimePoint> limit = earliest(deadline(), until);
  while (!done()) {
    if (!limit) {
      (void)cv.waitUnless(lock, &state_->ended, CondVar::NoDeadline{});
    } else if (cv.waitUnless(lock, &state_->ended, *limit) == std::cv_status::timeout) {
      break;
    }
  }
  return done();
}

}  // namespace corvane::base
