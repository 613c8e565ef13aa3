// The Manager over a scripted backend: failures a real terminal rarely
// shows on demand (write errors, short writes, a backend that will not
// start, output that does not end when the shell exits).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "helpers.h"
#include "pty/manager.h"

namespace corvane::pty {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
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
    // shell kept it open. A held terminal does not end even then, as if a
    // process outside the shell's session held it and kept writing.
    cv_.wait(lock, [&] { return (closed_ && !held_) || !output_.empty(); });
    if (output_.empty()) return Error(base::kEOF);
    const std::size_t n = std::min(buf.size(), output_.size());
    std::copy_n(output_.begin(), n, buf.begin());
    output_.erase(0, n);
    cv_.notify_all();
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
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // The holder writes its last words and lets go.
  void release(std::string last) {
    std::lock_guard lock(mu_);
    output_ += last;
    held_ = false;
    cv_.notify_all();
  }
  // Output that is there from the start.
  void say(std::string out) {
    std::lock_guard lock(mu_);
    output_ += out;
    cv_.notify_all();
  }
  // Waits until the reader has taken all output.
  bool waitTaken() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return output_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<writeAnswer> writes_;
  std::string written_;
  std::string output_;
  bool closed_ = false;
  bool held_ = false;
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
          all_.push_back(pty_);
          return std::shared_ptr<ptyHandle>(pty_);
        });
  }
  void create(std::int64_t id = 1, std::string cwd = "") {
    ASSERT_TRUE(mgr_->Handle({{"type", "CREATE_PTY"},
                              {"pty_id", id},
                              {"cwd", cwd.empty() ? dir_.path().string() : cwd},
                              {"controller_id", "c"},
                              {"client_id", "k"}}));
  }
  // Where the first message matching pred is among all sent; -1 for none.
  std::ptrdiff_t indexOf(const std::function<bool(const Message&)>& pred) {
    const auto msgs = rec_.messages();
    const auto it = std::find_if(msgs.begin(), msgs.end(), pred);
    return it == msgs.end() ? -1 : it - msgs.begin();
  }
  static std::function<bool(const Message&)> data(std::int64_t id, std::string_view bytes) {
    return [id, b = b64(bytes)](const Message& m) {
      return isFor(m, "PTY_DATA", id) && *testing::text(m, "data") == b;
    };
  }

  testing::ScratchDir dir_;
  testing::Recorder rec_;
  std::shared_ptr<fakePTY> pty_;                 // the latest backend
  std::vector<std::shared_ptr<fakePTY>> all_;    // every backend, in order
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

TEST_F(FakeTest, ClosingAHeldTerminalHoldsUpNoOtherMessage) {
  make();
  create(1, dir_.sub("one"));
  create(2, dir_.sub("two"));
  ASSERT_EQ(all_.size(), 2u);
  all_[0]->hold();
  ASSERT_TRUE(mgr_->Handle({{"type", "CLOSE_PTY"}, {"pty_id", 1}}));
  // While session 1's output cannot end, the messages behind its close are
  // served: input to another session and a listing without session 1.
  ASSERT_TRUE(mgr_->Handle({{"type", "INPUT"}, {"pty_id", 2}, {"data", b64("hi")}}));
  EXPECT_TRUE(all_[1]->waitWritten("hi"));
  ASSERT_TRUE(mgr_->Handle({{"type", "LIST_PTY"}}));
  const auto list = rec_.waitFor([](const Message& m) { return testing::isType(m, "PTY_LIST"); });
  ASSERT_TRUE(list);
  const json::Array& ptys = *list->at("ptys").asArray();
  ASSERT_EQ(ptys.size(), 1u);
  EXPECT_EQ(ptys[0].find("pty_id")->asInt64(), 2);
  EXPECT_EQ(indexOf([](const Message& m) { return isFor(m, "PTY_EXIT", 1); }), -1)
      << "the exit waits for the rest of the output";

  all_[0]->release("last words");
  const auto exit = rec_.waitFor("PTY_EXIT", 1);
  ASSERT_TRUE(exit);
  EXPECT_EQ(integer(*exit, "code"), 0);
  const auto last = indexOf(data(1, "last words"));
  ASSERT_NE(last, -1);
  EXPECT_LT(last, indexOf([](const Message& m) { return isFor(m, "PTY_EXIT", 1); }));
  mgr_.reset();
  EXPECT_EQ(rec_.count([](const Message& m) { return isFor(m, "PTY_EXIT", 1); }), 1u);
}

TEST_F(FakeTest, ReplacingSessionSpeaksAfterTheOldExit) {
  struct Case {
    const char* name;
    std::int64_t newID;
    const char* newDir;  // relative to the scratch directory
  };
  const Case kCases[] = {
      {"same directory", 2, "one"},
      {"same number", 1, "two"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    mgr_.reset();
    rec_.clear();
    all_.clear();
    make();
    create(1, dir_.sub("one"));
    all_[0]->hold();
    create(c.newID, dir_.sub(c.newDir));
    ASSERT_EQ(all_.size(), 2u);
    all_[1]->say("new prompt");
    EXPECT_TRUE(all_[1]->waitTaken());
    all_[0]->release("old words");
    ASSERT_TRUE(rec_.waitFor(data(c.newID, "new prompt")));
    const auto oldExit = indexOf([](const Message& m) { return isFor(m, "PTY_EXIT", 1); });
    ASSERT_NE(oldExit, -1);
    EXPECT_EQ(integer(rec_.messages()[static_cast<std::size_t>(oldExit)], "code"), -1);
    EXPECT_LT(indexOf(data(1, "old words")), oldExit);
    EXPECT_LT(oldExit, indexOf(data(c.newID, "new prompt"))) << "the old session ends first";
  }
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
