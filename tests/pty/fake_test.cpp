// The Manager over a scripted backend: failures a real terminal rarely
// shows on demand (write errors, short writes, a backend that will not
// start, output that does not end when the shell exits).
#include <gtest/gtest.h>

#include <deque>

#include "helpers.h"
#include "pty/manager.h"

namespace corvane::pty {
namespace {

using namespace std::chrono_literals;
using base::Error;
using protocol::Message;
using testing::b64;
using testing::integer;
using testing::isFor;

// One scripted write: a count, or an error text.
struct writeAnswer {
  std::size_t n = 0;
  const char* err = nullptr;
};

class fakePTY final : public ptyHandle {
 public:
  explicit fakePTY(std::deque<writeAnswer> writes) : writes_(std::move(writes)) {}

  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::ok();
  }
  void Kill() override {
    std::lock_guard lock(mu_);
    exited_ = true;
    cv_.notify_all();
  }
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    // Output ends only when the terminal is closed: as if a child of the
    // shell kept it open.
    cv_.wait(lock, [&] { return closed_ || !output_.empty(); });
    if (output_.empty()) return Error(base::kEOF);
    const std::size_t n = std::min(buf.size(), output_.size());
    std::copy_n(output_.begin(), n, buf.begin());
    output_.erase(0, n);
    return n;
  }
  base::Status Resize(int, int) override { return base::ok(); }
  std::int64_t Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exited_; });
    return code_;
  }
  base::Result<bool> WaitReadable(std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    return !output_.empty();
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    std::size_t n = data.size();
    if (!writes_.empty()) {
      const writeAnswer a = writes_.front();
      writes_.pop_front();
      if (a.err != nullptr) return Error(a.err);
      n = std::min(n, a.n);
    }
    written_.append(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    cv_.notify_all();
    return n;
  }

  // The shell prints and exits by itself with code.
  void exit(std::string output, std::int64_t code) {
    std::lock_guard lock(mu_);
    output_ += output;
    code_ = code;
    exited_ = true;
    cv_.notify_all();
  }
  bool waitWritten(std::string_view want) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return written_ == want; });
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<writeAnswer> writes_;
  std::string written_;
  std::string output_;
  bool closed_ = false;
  bool exited_ = false;
  std::int64_t code_ = 137;
};

class FakeTest : public ::testing::Test {
 protected:
  // A Manager whose next backend is a fakePTY with the given writes, or
  // fails to start with startErr.
  void make(std::deque<writeAnswer> writes = {}, std::string startErr = "") {
    mgr_ = std::make_unique<Manager>(
        rec_.sender(), 8,
        [this, writes, startErr](const std::string&, int, int, std::span<const std::string>)
            -> base::Result<std::shared_ptr<ptyHandle>> {
          if (!startErr.empty()) return Error(startErr);
          pty_ = std::make_shared<fakePTY>(writes);
          return std::shared_ptr<ptyHandle>(pty_);
        });
  }
  void create() {
    ASSERT_TRUE(mgr_->Handle({{"type", "CREATE_PTY"},
                              {"pty_id", 1},
                              {"cwd", dir_.path().string()},
                              {"controller_id", "c"},
                              {"client_id", "k"}}));
  }

  testing::ScratchDir dir_;
  testing::Recorder rec_;
  std::shared_ptr<fakePTY> pty_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(FakeTest, WriteFailuresEndTheSession) {
  struct Case {
    const char* name;
    std::deque<writeAnswer> writes;
    std::string reason;
  };
  const Case kCases[] = {
      {"write error", {{0, "broken pipe"}}, "PTY input write failed: broken pipe"},
      {"write of nothing", {{0}}, "PTY input write failed: short write"},
      {"error after a partial write", {{2}, {0, "gone"}}, "PTY input write failed: gone"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    rec_.clear();
    make(c.writes);
    create();
    ASSERT_TRUE(mgr_->Handle({{"type", "INPUT"}, {"pty_id", 1}, {"data", b64("hello")}}));
    const auto err = rec_.waitFor("PTY_ERROR", 1);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, (Message{{"type", "PTY_ERROR"},
                             {"pty_id", 1},
                             {"reason", c.reason},
                             {"controller_id", "c"},
                             {"client_id", "k"}}));
    const auto exit = rec_.waitFor("PTY_EXIT", 1);
    ASSERT_TRUE(exit);
    EXPECT_EQ(integer(*exit, "code"), -1) << "not the killed shell's code";
    mgr_.reset();
    EXPECT_EQ(rec_.count([](const Message& m) { return isFor(m, "PTY_EXIT", 1); }), 1u);
  }
}

TEST_F(FakeTest, PartialWritesCompleteTheBatch) {
  make({{1}, {2}, {1}});
  create();
  ASSERT_TRUE(mgr_->Handle({{"type", "INPUT"}, {"pty_id", 1}, {"data", b64("hello")}}));
  ASSERT_TRUE(mgr_->Handle({{"type", "EXEC"}, {"pty_id", 1}, {"command", "ls"}}));
  EXPECT_TRUE(pty_->waitWritten("hellols\n"));
}

TEST_F(FakeTest, BackendThatWillNotStart) {
  make({}, "start /bin/sh: fork: Resource temporarily unavailable");
  create();
  const auto err = rec_.waitFor("PTY_ERROR", 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, (Message{{"type", "PTY_ERROR"},
                           {"pty_id", 1},
                           {"reason", "start /bin/sh: fork: Resource temporarily unavailable"}}));
}

TEST_F(FakeTest, ProtectedExitWaitsForOutputAndForcesItsEnd) {
  make();
  std::mutex mu;
  std::vector<std::string> events;
  auto p = mgr_->CreateProtected(dir_.path().string(), 80, 24,
                                 [&](std::string_view kind, base::Bytes data, std::int64_t code) {
                                   std::lock_guard lock(mu);
                                   events.push_back(std::string(kind) + ":" +
                                                    std::string(data.begin(), data.end()) + ":" +
                                                    std::to_string(code));
                                 });
  ASSERT_TRUE(p);
  // The shell exits but its output does not end by itself: after a second
  // the terminal is closed, and the exit still comes last.
  pty_->exit("last words", 5);
  mgr_.reset();
  EXPECT_TRUE(pty_->closed());
  EXPECT_EQ(events, (std::vector<std::string>{"data:last words:0", "exit::5"}));
}

TEST_F(FakeTest, LostSenderLosesMessagesButNotTheSession) {
  make();
  mgr_->UpdateSender([](const Message&) { return base::Status(Error("connection lost")); });
  create();
  ASSERT_TRUE(mgr_->Handle({{"type", "EXEC"}, {"pty_id", 1}, {"command", "ls"}}));
  EXPECT_TRUE(pty_->waitWritten("ls\n"));
  mgr_->UpdateSender(rec_.sender());
  ASSERT_TRUE(mgr_->Handle({{"type", "LIST_PTY"}}));
  const auto list = rec_.waitFor([](const Message& m) { return testing::isType(m, "PTY_LIST"); });
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at("ptys").asArray()->size(), 1u);
}

}  // namespace
}  // namespace corvane::pty
