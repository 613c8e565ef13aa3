// The `corvane` command end to end: the real program against a running
// agent, with the test relay playing the other endpoint.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "cli.h"
#include "support/files.h"
#include "support/runner.h"
#include "support/sync_target.h"
#include "support/wait.h"

extern char** environ;

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::intMember;
using protocol::Message;
using protocol::textMember;
using testsupport::readFile;
using testsupport::writeFile;

TEST(CorvaneArgs, RemoteOrLocal) {
  struct Case {
    std::string arg;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case kCases[] = {
      {"peer:/tmp/x", std::pair<std::string, std::string>{"peer", "/tmp/x"}},
      {"m:/x", std::pair<std::string, std::string>{"m", "/x"}},  // no drives on POSIX
      {"peer:", std::pair<std::string, std::string>{"peer", ""}},
      {"/tmp/a:b", std::nullopt},
      {"./a:b", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arg);
    const auto got = parseRemote(c.arg);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->target, c.want->first);
      EXPECT_EQ(got->path, c.want->second);
    }
  }
}

TEST(CorvaneArgs, ProgressLine) {
  EXPECT_EQ(renderProgress(0, 2097152, 0s),
            "0 B / 2.0 MiB   0% [........................] 0 B/s --:-- left");
  EXPECT_EQ(renderProgress(1048576, 2097152, 2s),
            "1.0 MiB / 2.0 MiB  50% [############............] 512.0 KiB/s 0:02 left");
  EXPECT_EQ(renderProgress(0, 0, 1s),
            "0 B / 0 B 100% [########################] 0 B/s 0:00 left");
}

struct Outcome {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

std::string sha(std::string_view content) { return base::hexEncode(base::sha256(content)); }

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class CorvaneTest : public testsupport::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    local_ = dir_.sub("local");
    toolConfig_ = dir_.path() / "tool.json";
    writeFile(toolConfig_, R"({"machine_id":"aaaabbbbccccdddd"})");
    start();
    relay_session_ = acceptHello();
    ASSERT_NE(relay_session_, nullptr);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    RunnerTest::TearDown();
  }

  // With errTerminal, standard error is a terminal whose output wait()
  // returns as err.
  void spawn(std::vector<std::string> args, bool errTerminal = false) {
    args.insert(args.begin(), {CORVANE_BINARY, "--ipc", cfg_.IPCPath, "--config",
                               toolConfig_.string()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_.path() / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errTerminal) {
      tty_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(tty_, 0);
      ASSERT_EQ(::grantpt(tty_), 0);
      ASSERT_EQ(::unlockpt(tty_), 0);
      posix_spawn_file_actions_addopen(&fa, 2, ::ptsname(tty_), O_WRONLY | O_NOCTTY, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, (dir_.path() / "err").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  Outcome wait() {
    Outcome o;
    int st = 0;
    const bool exited = testsupport::waitUntil([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; });
    EXPECT_TRUE(exited) << "corvane did not exit";
    if (!exited) return o;
    pid_ = -1;
    if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
    o.out = readFile(dir_.path() / "out");
    o.err = readFile(dir_.path() / "err");
    if (tty_ >= 0) {
      // The program has exited: what it wrote is in the terminal's buffer,
      // and the read fails once that is drained.
      o.err.clear();
      char buf[4096];
      for (ssize_t n; (n = ::read(tty_, buf, sizeof buf)) > 0;) {
        o.err.append(buf, static_cast<std::size_t>(n));
      }
      ::close(tty_);
      tty_ = -1;
    }
    return o;
  }

  Message from(std::string_view type) {
    auto m = relay_session_->receiveType(base::Context::background().withTimeout(20s), type);
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : Message{};
  }

  base::Context ctx() const { return base::Context::background().withTimeout(20s); }

  fs::path local_;
  fs::path toolConfig_;
  std::unique_ptr<testrelay::AgentSession> relay_session_;
  pid_t pid_ = -1;
  int tty_ = -1;
};

TEST_F(CorvaneTest, ExecStreamsOutputAndExitsWithTheRemoteStatus) {
  spawn({"exec", "peer-1", "--", "make", "all"});
  const Message start = from("exec_start");
  const std::string id = textMember(start, "request_id");
  EXPECT_EQ(textMember(start, "target_id"), "peer-1");
  EXPECT_EQ(textMember(start, "source_id"), "aaaabbbbccccdddd");
  EXPECT_EQ(*protocol::member(start, "argv"), (base::json::Value(base::json::Array{"make", "all"})));
  const Message answers[] = {
      {{"type", "exec_accepted"}, {"request_id", id}, {"remote_pid", 9}},
      {{"type", "exec_output"}, {"request_id", id}, {"stream", "stdout"}, {"seq", 0},
       {"data", base::base64Encode("out 1\n")}},
      {{"type", "exec_output"}, {"request_id", id}, {"stream", "stderr"}, {"seq", 0},
       {"data", base::base64Encode("err\n")}},
      {{"type", "exec_output"}, {"request_id", id}, {"stream", "stdout"}, {"seq", 1},
       {"data", base::base64Encode("out 2\n")}},
      {{"type", "exec_exit"}, {"request_id", id}, {"exit_code", 7}, {"signal", ""},
       {"timed_out", false}, {"cancelled", false}},
  };
  for (const Message& m : answers) ASSERT_TRUE(relay_session_->send(m));
  const Outcome o = wait();
  EXPECT_EQ(o.status, 7) << o.err;
  EXPECT_EQ(o.out, "out 1\nout 2\n");
  EXPECT_EQ(o.err, "err\n");
}

TEST_F(CorvaneTest, ExecEndingsWithoutAnExitCode) {
  struct Case {
    Message answer;  // request_id is added
    int status;
    std::string says;
  };
  const Case kCases[] = {
      {{{"type", "exec_rejected"}, {"reason", "permission_denied"}}, kRemoteFailed,
       "refused the command: permission_denied"},
      {{{"type", "exec_exit"}, {"exit_code", 1}, {"timed_out", true}, {"cancelled", false}},
       kTimedOut, "ran past its time limit"},
      {{{"type", "exec_error"}, {"code", "output_limit_exceeded"}}, kRemoteFailed,
       "output_limit_exceeded"},
      {{{"type", "exec_exit"}, {"exit_code", 3221225786LL}}, 255, "exited with status 3221225786"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.says);
    spawn({"exec", "peer-1", "--", "true"});
    Message answer = c.answer;
    answer["request_id"] = textMember(from("exec_start"), "request_id");
    ASSERT_TRUE(relay_session_->send(answer));
    const Outcome o = wait();
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
}

TEST_F(CorvaneTest, InterruptCancelsTheRemoteCommand) {
  spawn({"exec", "peer-1", "--", "sleep", "60"});
  const std::string id = textMember(from("exec_start"), "request_id");
  ASSERT_TRUE(relay_session_->send({{"type", "exec_accepted"}, {"request_id", id}}));
  // The command has handed its request over, so Ctrl+C is its own now.
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(from("exec_cancel"),
            (Message{{"type", "exec_cancel"}, {"request_id", id}, {"signal", "TERM"}}));
  ASSERT_TRUE(relay_session_->send({{"type", "exec_exit"},
                                    {"request_id", id},
                                    {"exit_code", 1},
                                    {"timed_out", false},
                                    {"cancelled", true}}));
  const Outcome o = wait();
  EXPECT_EQ(o.status, kInterrupted) << o.err;
  EXPECT_NE(o.err.find("cancelled"), std::string::npos) << o.err;
}

TEST_F(CorvaneTest, CopyBothWays) {
  const std::string content = randomBytes(3 << 20);
  const fs::path src = local_ / "up.bin";
  writeFile(src, content);

  spawn({"cp", src.string(), "peer-1:/remote/up.bin"});
  const Message offer = from("file_offer");
  const std::string id = textMember(offer, "request_id");
  EXPECT_EQ(textMember(offer, "direction"), "push");
  EXPECT_EQ(textMember(offer, "path"), "/remote/up.bin");
  EXPECT_EQ(textMember(offer, "sha256"), sha(content));
  ASSERT_TRUE(relay_session_->send({{"type", "file_accept"}, {"request_id", id}, {"offset", 0}}));
  auto stream = relay_session_->acceptStream(ctx());
  ASSERT_TRUE(stream) << stream.error().text();
  std::string got;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = (*stream)->read(ctx(), buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  ASSERT_EQ(got.size(), protocol::kCVDSHeaderSize + content.size());
  EXPECT_TRUE(got.substr(protocol::kCVDSHeaderSize) == content);
  ASSERT_TRUE(relay_session_->send({{"type", "file_complete"},
                                    {"request_id", id},
                                    {"size", static_cast<std::int64_t>(content.size())},
                                    {"sha256", sha(content)}}));
  Outcome o = wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");  // no progress bar without a terminal

  // Into a directory: the file keeps its remote name.
  const fs::path into = dir_.sub("into");
  spawn({"cp", "peer-1:/remote/down.bin", into.string()});
  const std::string pullId = textMember(from("file_offer"), "request_id");
  ASSERT_TRUE(relay_session_->send({{"type", "file_accept"},
                                    {"request_id", pullId},
                                    {"offset", 0},
                                    {"size", static_cast<std::int64_t>(content.size())},
                                    {"sha256", sha(content)},
                                    {"mode", 0644},
                                    {"mtime_ms", 0}}));
  protocol::CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = protocol::kCVDSDirectionPull;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID = *base::Uuid::parseCanonical(pullId);
  h.Length = content.size();
  auto s = relay_session_->openDataStream(ctx(), h);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->write(ctx(), base::asBytes(content)));
  ASSERT_TRUE((*s)->finish());
  o = wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(readFile(into / "down.bin") == content);
}

TEST_F(CorvaneTest, InterruptMidCopyLeavesNoPartialFile) {
  const std::string content = randomBytes(1 << 20);
  const fs::path dst = local_ / "half.bin";
  spawn({"cp", "peer-1:/remote/half.bin", dst.string()});
  const std::string id = textMember(from("file_offer"), "request_id");
  ASSERT_TRUE(relay_session_->send({{"type", "file_accept"},
                                    {"request_id", id},
                                    {"offset", 0},
                                    {"size", static_cast<std::int64_t>(content.size())},
                                    {"sha256", sha(content)}}));
  protocol::CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = protocol::kCVDSDirectionPull;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID = *base::Uuid::parseCanonical(id);
  h.Length = content.size();
  auto s = relay_session_->openDataStream(ctx(), h);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->write(ctx(), base::asBytes(std::string_view(content).substr(0, 1000))));
  // The half-received file exists under its temporary name.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    for (const auto& e : fs::directory_iterator(local_)) {
      if (e.path().filename().string().starts_with(".half.bin.corvcp-") &&
          fs::file_size(e.path()) == 1000) {
        return true;
      }
    }
    return false;
  }));
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(textMember(from("file_cancel"), "request_id"), id);
  const Outcome o = wait();
  EXPECT_EQ(o.status, kInterrupted) << o.err;
  EXPECT_NE(o.err.find("cancelled"), std::string::npos) << o.err;
  EXPECT_TRUE(fs::is_empty(local_));
}

TEST_F(CorvaneTest, UsageAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // part of stdout
    std::string err;  // part of stderr
  };
  const Case kCases[] = {
      {{"--help"}, 0, "Usage: corvane", ""},
      {{"exec", "--help"}, 0, "Usage: corvane exec", ""},
      {{"cp", "--help"}, 0, "Usage: corvane cp", ""},
      {{"sync", "--help"}, 0, "Usage: corvane sync", ""},
      {{"sync", "a", "b"}, kUsage, "", "exactly one of SRC and DST must be TARGET:PATH"},
      {{"sync", "--max-delete", "x", "a", "p:/b"}, kUsage, "", "--max-delete must be"},
      {{}, kUsage, "", "Usage: corvane"},
      {{"bogus"}, kUsage, "", "unknown command bogus"},
      {{"cp", "a", "b"}, kUsage, "", "exactly one of SRC and DST must be TARGET:PATH"},
      {{"cp", "x:/a", "y:/b"}, kUsage, "", "exactly one of SRC and DST must be TARGET:PATH"},
      {{"exec", "peer-1"}, kUsage, "", "PROGRAM is missing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    spawn(c.args);
    const Outcome o = wait();
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
}

// A directory tree as relative path -> content ("/" for a directory).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> t;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    t[rel] = e.is_directory() ? "/" : readFile(e.path());
  }
  return t;
}

class CorvaneSyncTest : public CorvaneTest {
 protected:
  void SetUp() override {
    CorvaneTest::SetUp();
    target_ = std::make_unique<testsupport::SyncTarget>(*relay_session_);
  }
  void TearDown() override {
    target_.reset();
    CorvaneTest::TearDown();
  }
  std::string remoteArg() const { return "peer-1:" + remote_.string(); }

  fs::path remote_ = dir_.sub("remote");
  std::unique_ptr<testsupport::SyncTarget> target_;
};

TEST_F(CorvaneSyncTest, PushPullAndADryRun) {
  writeFile(local_ / "big.bin", randomBytes(2 << 20));
  writeFile(local_ / "a" / "b" / "c.txt", "c");
  writeFile(local_ / "a" / "empty.txt", "");
  fs::create_directories(local_ / "emptydir");
  writeFile(remote_ / "stale.txt", "stale");

  spawn({"sync", "--delete", local_.string(), remoteArg()});
  Outcome o = wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");  // no progress lines without a terminal
  EXPECT_NE(o.out.find("copied 3 files"), std::string::npos) << o.out;
  EXPECT_TRUE(tree(remote_) == tree(local_));

  // A dry run lists the plan and changes nothing.
  writeFile(local_ / "new.txt", "n");
  writeFile(local_ / "odd\n\x1b[2Jname", "o");  // printed on one line, inert
  writeFile(remote_ / "extra.txt", "e");
  const auto before = tree(remote_);
  spawn({"sync", "--dry-run", "--delete", local_.string(), remoteArg()});
  o = wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("copy     new.txt\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("delete   extra.txt\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("copy     odd??[2Jname\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("dry run: 2 to copy, 1 to delete"), std::string::npos) << o.out;
  EXPECT_TRUE(tree(remote_) == before);

  // Pulled into a directory that does not exist yet.
  const fs::path back = dir_.path() / "back";
  spawn({"sync", remoteArg(), back.string()});
  o = wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(tree(back) == tree(remote_));
}

TEST_F(CorvaneSyncTest, MaxDeleteRefusesAndChangesNothing) {
  writeFile(local_ / "keep.txt", "k");
  for (const char* name : {"x1", "x2", "x3"}) writeFile(remote_ / name, name);
  const auto before = tree(remote_);

  spawn({"sync", "--delete", "--max-delete", "2", local_.string(), remoteArg()});
  Outcome o = wait();
  EXPECT_EQ(o.status, kFailed);
  EXPECT_NE(o.err.find("would delete 3 entries, more than --max-delete 2"), std::string::npos)
      << o.err;
  EXPECT_TRUE(tree(remote_) == before);
  // Only the dry run reached the other endpoint.
  EXPECT_EQ(target_->typesSeen(), (std::vector<std::string>{"sync_start", "sync_cancel"}));

  spawn({"sync", "--delete", "--max-delete", "3", local_.string(), remoteArg()});
  o = wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(tree(remote_) == tree(local_));
}

TEST_F(CorvaneSyncTest, AnEmptySourceDoesNotWipeTheDestination) {
  writeFile(remote_ / "precious.txt", "p");
  writeFile(remote_ / "d" / "more.txt", "m");
  const auto before = tree(remote_);

  spawn({"sync", "--delete", local_.string(), remoteArg()});
  Outcome o = wait();
  EXPECT_EQ(o.status, kFailed);
  EXPECT_NE(o.err.find("source directory is empty"), std::string::npos) << o.err;
  EXPECT_TRUE(tree(remote_) == before);

  // Without --delete nothing would be removed anyway.
  spawn({"sync", local_.string(), remoteArg()});
  o = wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(tree(remote_) == before);

  // Allowed explicitly.
  spawn({"sync", "--delete", "--max-delete", "3", local_.string(), remoteArg()});
  o = wait();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::is_empty(remote_));
}

TEST_F(CorvaneSyncTest, ProgressLinesOnATerminal) {
  writeFile(local_ / "one.txt", "1");
  writeFile(local_ / "two.txt", "2");
  spawn({"sync", local_.string(), remoteArg()}, true);
  const Outcome o = wait();
  EXPECT_EQ(o.status, 0) << o.err;
  // A line per phase and one per finished file.
  EXPECT_NE(o.err.find("comparing directories"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("transfer 0/2 files"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("one.txt"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("transfer 2/2 files, 2 B  "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("finish"), std::string::npos) << o.err;
}

TEST_F(CorvaneSyncTest, InterruptCancelsTheSync) {
  writeFile(local_ / "a.txt", "a");
  target_->holdManifest(true);
  spawn({"sync", local_.string(), remoteArg()});
  ASSERT_TRUE(testsupport::waitUntil([&] { return !target_->seen().empty(); }));
  // The request is with the agent, so Ctrl+C is the command's own now.
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return target_->seen().size() == 2; }));
  const auto seen = target_->seen();
  EXPECT_EQ(textMember(seen[1], "type"), "sync_cancel");
  EXPECT_EQ(textMember(seen[1], "request_id"), textMember(seen[0], "request_id"));
  const Outcome o = wait();
  EXPECT_EQ(o.status, kInterrupted) << o.err;
  EXPECT_NE(o.err.find("sync cancelled"), std::string::npos) << o.err;
  EXPECT_TRUE(fs::is_empty(remote_));
}

}  // namespace
}  // namespace corvane::cli
