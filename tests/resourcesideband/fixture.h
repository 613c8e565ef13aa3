// The fixture of the service tests: a provisioned store with members, a
// terminal manager whose terminals are scripted fakes, the service with a
// clock the test can move, one link, and real TLS clients over its tunnels.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "pty/manager.h"
#include "resourcesideband/service.h"
#include "support/files.h"
#include "support/sideband.h"
#include "support/wait.h"

namespace corvane::resourcesideband {

using namespace std::chrono_literals;
using testsupport::SidebandClient;

// A terminal whose output, exit and input the test controls.
class FakeTerminal : public pty::ptyHandle {
 public:
  // Output for the session's reader, as one read (or a few, when large).
  void emit(std::string_view bytes) {
    {
      std::lock_guard lock(mu_);
      out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    cv_.notify_all();
  }
  // The shell ends with code.
  void exit(std::int64_t code) {
    {
      std::lock_guard lock(mu_);
      exitCode_ = code;
      ended_ = true;
    }
    cv_.notify_all();
  }
  // Input written so far.
  std::string input() {
    std::lock_guard lock(mu_);
    return in_;
  }
  bool waitInput(std::string_view needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return in_.find(needle) != std::string::npos; });
  }
  // Writes wait while the gate is shut.
  void shutGate() {
    std::lock_guard lock(mu_);
    gate_ = false;
  }
  void openGate() {
    {
      std::lock_guard lock(mu_);
      gate_ = true;
    }
    cv_.notify_all();
  }
  // True once a write waits at the shut gate.
  bool waitingAtGate() {
    std::lock_guard lock(mu_);
    return atGate_;
  }
  std::pair<int, int> size() {
    std::lock_guard lock(mu_);
    return {cols_, rows_};
  }

  base::Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return base::ok();
  }
  void Kill() override { exit(137); }
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !out_.empty() || ended_ || closed_; });
    if (out_.empty()) return base::Error(base::kEOF);
    const std::size_t n = std::min(buf.size(), out_.size());
    std::copy_n(out_.begin(), n, buf.begin());
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  base::Status Resize(int cols, int rows) override {
    std::lock_guard lock(mu_);
    cols_ = cols;
    rows_ = rows;
    return base::ok();
  }
  std::int64_t Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return exitCode_;
  }
  base::Result<bool> WaitReadable(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return !out_.empty() || ended_ || closed_; });
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(mu_);
    atGate_ = true;
    cv_.wait(lock, [&] { return gate_ || closed_ || ended_; });
    atGate_ = false;
    if (closed_ || ended_) return base::Error("terminal closed");
    in_.append(data.begin(), data.end());
    cv_.notify_all();
    return data.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> out_;
  std::string in_;
  bool ended_ = false;
  bool closed_ = false;
  bool gate_ = true;
  bool atGate_ = false;
  std::int64_t exitCode_ = 0;
  int cols_ = 0;
  int rows_ = 0;
};

class SidebandTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kAgent = "0123456789abcdef";

  void SetUp() override {
    auto s = provision(kAgent, SystemClock::now() + 48h);
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    admin_ = issue("ops", "admin", true);
    alice_ = issue("ops", "alice", false);
    bob_ = issue("ops", "bob", false);
    stranger_ = issue("other", "x", true);
    path_ = (dir_.path() / "store.json").string();
    cwd_ = dir_.path().string();
  }

  void TearDown() override {
    if (link_) link_->Close();
    clients_.clear();
    service_.reset();
    if (ptys_) ptys_->Close();
  }

  Credential issue(std::string group, std::string resource, bool admin,
                   std::chrono::hours life = 24h) {
    auto c = store_.issue(group, resource, admin, false, SystemClock::now() + life);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : Credential{};
  }

  // Writes the store and starts the service and one link.
  void start() {
    ASSERT_TRUE(WritePrivate(path_, store_));
    ptys_ = std::make_unique<pty::Manager>(
        [](const protocol::Message&) { return base::ok(); }, 8,
        [this](const std::string&, int, int, std::span<const std::string>)
            -> base::Result<std::shared_ptr<pty::ptyHandle>> {
          auto t = std::make_shared<FakeTerminal>();
          std::lock_guard lock(termMu_);
          terminals_.push_back(t);
          return std::shared_ptr<pty::ptyHandle>(t);
        });
    opts_.now = [this] { return SystemClock::now() + offset_.load(); };
    auto s = Service::NewService(path_, kAgent, *ptys_, opts_);
    ASSERT_TRUE(s) << s.error().text();
    service_ = std::move(*s);
    link_ = service_->Attach(base::Context::background(), [this](const protocol::Message& m) {
      router_.route(m);
      return base::ok();
    });
  }

  SystemClock::time_point now() const { return SystemClock::now() + offset_.load(); }
  void advance(std::chrono::milliseconds d) { offset_ = offset_.load() + d; }

  // A clock for the tunnels' limits that stands still until the test moves
  // it; a test that wants it sets opts_.tunnelNow to useTunnelClock().
  tunnel::Now useTunnelClock() {
    return [this] { return tunnelStart_ + tunnelOffset_.load(); };
  }
  void advanceTunnels(std::chrono::milliseconds d) { tunnelOffset_ = tunnelOffset_.load() + d; }

  // A client over a new tunnel, handshake done, nothing read yet.
  SidebandClient& open(const Credential& cred, SidebandClient::Settings settings = {}) {
    auto c = std::make_unique<SidebandClient>(
        randomID(), "controller-" + cred.Resource, cred,
        [this](const protocol::Message& m) {
          link_->Handle(m);
          return base::ok();
        },
        settings);
    c->setClock([this] { return now(); });
    router_.add(*c);
    clients_.push_back(std::move(c));
    EXPECT_TRUE(clients_.back()->handshake());
    return *clients_.back();
  }

  // A client that was admitted: its welcome read, its generation known.
  SidebandClient& connect(const Credential& cred) {
    SidebandClient& c = open(cred);
    auto w = c.next();
    EXPECT_TRUE(w) << w.error().text();
    if (w) {
      EXPECT_EQ(w->Op, "welcome");
      c.generation = w->Generation;
    }
    return c;
  }

  std::shared_ptr<FakeTerminal> terminal(std::size_t i) {
    std::lock_guard lock(termMu_);
    return i < terminals_.size() ? terminals_[i] : nullptr;
  }

  // Creates a terminal as c (an administrator); its incarnation.
  std::string create(SidebandClient& c, std::int64_t cols = 80, std::int64_t rows = 24) {
    Frame f = c.request("create");
    f.CWD = cwd_;
    f.Cols = cols;
    f.Rows = rows;
    auto r = c.call(f);
    EXPECT_TRUE(r && r->Error.empty()) << (r ? r->Error : r.error().text());
    return r ? r->Incarnation : "";
  }

  // The terminal's "seq" as "list" reports it to c.
  std::uint64_t seqOf(SidebandClient& c, const std::string& inc) {
    auto r = c.call(c.request("list"));
    if (!r) return 0;
    for (const Frame& s : r->Sessions) {
      if (s.Incarnation == inc) return counter(s.Seq).value_or(0);
    }
    return 0;
  }

  // Emits one output batch and waits until it is in the history.
  void emitFrame(SidebandClient& c, FakeTerminal& t, const std::string& inc,
                 std::string_view bytes) {
    const std::uint64_t before = seqOf(c, inc);
    t.emit(bytes);
    ASSERT_TRUE(testsupport::waitUntil([&] { return seqOf(c, inc) > before; }));
  }

  // Joins from cursor, reads everything up to the barrier, syncs at it.
  void joinAndSync(SidebandClient& c, const std::string& inc, std::string cursor = "0") {
    Frame j = c.request("join", inc);
    j.Cursor = cursor;
    auto r = c.call(j);
    ASSERT_TRUE(r && r->Error.empty()) << (r ? r->Error : r.error().text());
    std::uint64_t last = counter(cursor).value_or(0);
    for (;;) {
      auto f = c.next();
      ASSERT_TRUE(f) << f.error().text();
      if (f->Op == "barrier") break;
      if (f->Op == "output" || f->Op == "grid" || f->Op == "exit") {
        last = counter(f->Seq).value_or(0);
        Frame a = c.request("ack", inc);
        a.Cursor = std::to_string(last);
        ASSERT_TRUE(c.send(a));
      }
    }
    Frame s = c.request("sync", inc);
    s.Cursor = std::to_string(last);
    auto sr = c.call(s);
    ASSERT_TRUE(sr && sr->Error.empty()) << (sr ? sr->Error : sr.error().text());
    // Results of the acknowledgements are of no more interest.
    std::erase_if(c.kept(), [](const Frame& f) { return f.Op == "result"; });
  }

  testsupport::TempDir dir_;
  Store store_;
  Credential admin_, alice_, bob_, stranger_;
  std::string path_;
  std::string cwd_;
  Options opts_;
  std::atomic<std::chrono::milliseconds> offset_{0ms};
  const tunnel::TimePoint tunnelStart_ = tunnel::Clock::now();
  std::atomic<std::chrono::milliseconds> tunnelOffset_{0ms};
  std::mutex termMu_;
  std::vector<std::shared_ptr<FakeTerminal>> terminals_;
  std::unique_ptr<pty::Manager> ptys_;
  std::shared_ptr<Service> service_;
  testsupport::SidebandRouter router_;
  std::unique_ptr<Link> link_;
  std::list<std::unique_ptr<SidebandClient>> clients_;
};

}  // namespace corvane::resourcesideband
