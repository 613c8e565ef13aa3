// Protected sessions: numbers, directories, input back-pressure, the exit
// after the last output, and the plain messages they swallow.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <list>
#include <system_error>

#include "helpers.h"
#include "pty/manager.h"

namespace corvane::pty {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Message;
using testing::b64;

// What one protected session's callback received.
class Output {
 public:
  OutputFunc func() {
    return [this](std::string_view kind, base::Bytes data, std::int64_t code) {
      std::lock_guard lock(mu_);
      if (kind == "data") {
        EXPECT_FALSE(exited_) << "data after exit";
        text_.append(data.begin(), data.end());
      } else if (kind == "exit") {
        EXPECT_FALSE(exited_) << "second exit";
        exited_ = true;
        code_ = code;
        atExit_ = text_;
      }
      cv_.notify_all();
    };
  }
  bool waitText(std::string_view needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return text_.find(needle) != std::string::npos; });
  }
  // The exit code and the output seen before it, waiting for the exit.
  std::optional<std::pair<std::int64_t, std::string>> waitExit() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return exited_; })) return std::nullopt;
    return std::make_pair(code_, atExit_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool exited_ = false;
  std::int64_t code_ = 0;
  std::string atExit_;
};

class ProtectedTest : public ::testing::Test {
 protected:
  ProtectedTest() : mgr_(std::make_unique<Manager>(rec_.sender(), 8)) {}

  Manager::Protected create(const std::string& cwd, Output& out) {
    auto p = mgr_->CreateProtected(cwd, 80, 24, out.func());
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : Manager::Protected{};
  }
  base::Status type(std::int64_t n, std::string_view s) {
    const auto b = base::asBytes(s);
    return mgr_->ProtectedInput(n, base::Bytes(b.begin(), b.end()), {});
  }

  // Callbacks outlive the Manager that calls them.
  Output& newOutput() { return outputs_.emplace_back(); }

  testing::ScratchDir dir_;
  testing::Recorder rec_;
  std::list<Output> outputs_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(ProtectedTest, CanonicalDirectoryResolvesLinksAndRefusesFiles) {
  const std::string real = dir_.sub("real");
  fs::create_directory_symlink(real, dir_.path() / "link");
  std::ofstream(dir_.path() / "file") << "x";
  auto viaLink = CanonicalDirectory((dir_.path() / "link/./../link/").string());
  ASSERT_TRUE(viaLink) << viaLink.error().text();
  EXPECT_EQ(*viaLink, fs::canonical(real).string());
  EXPECT_TRUE(base::is(CanonicalDirectory((dir_.path() / "file").string()).error(), kInvalidCwd));
  EXPECT_FALSE(CanonicalDirectory((dir_.path() / "missing").string()));
  EXPECT_FALSE(sameDirectory("/a/B", "/a/b")) << "bytes decide on POSIX";
}

TEST_F(ProtectedTest, LowestFreeNumberAndTheRealExitCode) {
  Output& o1 = newOutput();
  Output& o2 = newOutput();
  Output& o3 = newOutput();
  Output& o4 = newOutput();
  const auto p1 = create(dir_.sub("a"), o1);
  const auto p2 = create(dir_.sub("b"), o2);
  const auto p3 = create(dir_.sub("c"), o3);
  EXPECT_EQ(p1.number, 1);
  EXPECT_EQ(p2.number, 2);
  EXPECT_EQ(p3.number, 3);
  // Plenty of output right before the exit: all of it comes first.
  ASSERT_TRUE(type(2, "seq 1 50000; exit 9\n"));
  const auto exit = o2.waitExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->first, 9);
  EXPECT_NE(exit->second.find("\n50000\r"), std::string::npos) << "output arrives before the exit";
  // The exit is reported after the session left the map.
  const auto p4 = create(dir_.sub("d"), o4);
  EXPECT_EQ(p4.number, 2);
  EXPECT_TRUE(rec_.messages().empty()) << "no control message for protected sessions";
}

TEST_F(ProtectedTest, CloseDeliversAllOutputThenTheShellsOwnCode) {
  Output& out = newOutput();
  const auto p = create(dir_.path().string(), out);
  ASSERT_TRUE(type(p.number, "echo started-$((1+1)); sleep 600\n"));
  ASSERT_TRUE(out.waitText("started-2"));
  ASSERT_TRUE(mgr_->ProtectedClose(p.number));
  const auto exit = out.waitExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->first, 128 + 9);
  EXPECT_NE(exit->second.find("started-2"), std::string::npos);
  EXPECT_TRUE(base::is(mgr_->ProtectedClose(p.number).error(), kSessionLost));
}

TEST_F(ProtectedTest, CreateRefusals) {
  const std::string plainDir = dir_.sub("plain");
  fs::create_directory_symlink(plainDir, dir_.path() / "plain-link");
  ASSERT_TRUE(mgr_->Handle({{"type", "CREATE_PTY"}, {"pty_id", 1}, {"cwd", plainDir}}));
  Output& o = newOutput();
  auto occupied = mgr_->CreateProtected((dir_.path() / "plain-link").string(), 80, 24, o.func());
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().text(), "cwd_occupied");
  // A missing directory cannot be resolved: the system's error, as the
  // shared terminal service passes it on, and not "invalid cwd".
  const std::string missing = (dir_.path() / "nope").string();
  auto gone = mgr_->CreateProtected(missing, 80, 24, o.func());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), missing + ": " + std::generic_category().message(ENOENT));

  for (int i = 0; i < 7; ++i) create(dir_.sub("p" + std::to_string(i)), newOutput());
  auto full = mgr_->CreateProtected(dir_.sub("ninth"), 80, 24, o.func());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "session_limit");
}

TEST_F(ProtectedTest, ResizeAndInputRefusals) {
  ASSERT_TRUE(mgr_->Handle({{"type", "CREATE_PTY"}, {"pty_id", 1}, {"cwd", dir_.sub("plain")}}));
  Output& out = newOutput();
  auto p = mgr_->CreateProtected(dir_.path().string(), 0, 0, out.func());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->number, 2);
  ASSERT_TRUE(type(2, "echo size=$(stty size)-$((1+1))\n"));
  EXPECT_TRUE(out.waitText("size=24 80-2")) << "0 columns makes 80";

  struct Case {
    std::int64_t number, cols, rows;
    const char* want;
  };
  const Case kCases[] = {
      {2, 0, 24, "invalid_size"}, {2, 80, 1001, "invalid_size"}, {2, 1000, 1, ""},
      {1, 80, 24, "session_lost"}, {7, 80, 24, "session_lost"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.number << " " << c.cols << "x" << c.rows);
    EXPECT_EQ(mgr_->ProtectedResize(c.number, c.cols, c.rows).error().text(), c.want);
  }
  EXPECT_EQ(type(1, "x").error().text(), "session_lost") << "a plain session";
  EXPECT_EQ(mgr_->ProtectedClose(1).error().text(), "session_lost");
}

TEST_F(ProtectedTest, BackloggedInputIsRefusedAndTheSessionLives) {
  Output& out = newOutput();
  const auto p = create(dir_.path().string(), out);
  ASSERT_TRUE(type(p.number, "stty raw -echo; echo ready-$((1+1)); sleep 600\n"));
  ASSERT_TRUE(out.waitText("ready-2"));
  // A batch far larger than the terminal holds blocks the writer; the
  // small ones then wait until the queue is full.
  ASSERT_TRUE(mgr_->ProtectedInput(p.number, base::Bytes(300000, 'y'), {}));
  base::Status st;
  int accepted = 0;
  while ((st = type(p.number, "z")) && accepted < 1000) ++accepted;
  EXPECT_EQ(st.error().text(), "input_backlog");
  EXPECT_GE(accepted, 127);
  EXPECT_LE(accepted, 128);
  EXPECT_TRUE(mgr_->ProtectedResize(p.number, 100, 40)) << "still running";
}

TEST_F(ProtectedTest, PredicateDropsTheRestOfABatch) {
  Output& out = newOutput();
  const auto p = create(dir_.path().string(), out);
  std::atomic<int> asked{0};
  const auto b = base::asBytes("echo never-$((1+1))\n");
  ASSERT_TRUE(mgr_->ProtectedInput(p.number, base::Bytes(b.begin(), b.end()), [&] {
    ++asked;
    return false;
  }));
  ASSERT_TRUE(type(p.number, "echo after-$((2+2))\n"));
  ASSERT_TRUE(out.waitText("after-4"));
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(ProtectedTest, PlainMessagesAimedAtItAreSwallowed) {
  Output& out = newOutput();
  const std::string d = dir_.sub("shared");
  fs::create_directory_symlink(d, dir_.path() / "shared-link");
  const auto p = create(d, out);
  ASSERT_EQ(p.number, 1);
  const Message kSwallowed[] = {
      {{"type", "INPUT"}, {"pty_id", 1}, {"data", b64("exit 4\n")}},
      {{"type", "INPUT"}, {"data", "not base64"}},  // no number reads as 1
      {{"type", "EXEC"}, {"pty_id", 1}, {"command", "exit 4"}},
      {{"type", "RESIZE"}, {"pty_id", 1}, {"cols", 3}, {"rows", 3}},
      {{"type", "CLOSE_PTY"}, {"pty_id", 1}},
      {{"type", "CREATE_PTY"}, {"pty_id", 5}, {"cwd", (dir_.path() / "shared-link").string()}},
      {{"type", "CREATE_PTY"}, {"pty_id", 1}, {"cwd", dir_.sub("other")}},
  };
  for (const Message& m : kSwallowed) {
    EXPECT_TRUE(mgr_->Handle(m));
  }
  ASSERT_TRUE(mgr_->Handle({{"type", "LIST_PTY"}}));
  const auto list = rec_.waitFor([](const Message& m) { return testing::isType(m, "PTY_LIST"); });
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->at("ptys").asArray()->empty()) << "protected sessions are never listed";
  EXPECT_EQ(rec_.messages().size(), 1u) << "nothing but the list was sent";
  // The session was untouched: its size is still 80 x 24 and it runs.
  ASSERT_TRUE(type(1, "echo size=$(stty size)-$((1+1))\n"));
  EXPECT_TRUE(out.waitText("size=24 80-2"));
  // A plain session elsewhere is still possible.
  ASSERT_TRUE(mgr_->Handle({{"type", "CREATE_PTY"}, {"pty_id", 2}, {"cwd", dir_.sub("mine")}}));
  mgr_.reset();
  const auto exit = out.waitExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->first, 128 + 9) << "Close of the Manager ends protected sessions too";
}

}  // namespace
}  // namespace corvane::pty
