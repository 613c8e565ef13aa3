// The Manager with real shells, its messages caught by a recording Sender.
#include "pty/manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "helpers.h"

namespace corvane::pty {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using protocol::Message;
using testing::b64;
using testing::integer;
using testing::isFor;
using testing::isType;
using testing::text;

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : mgr_(std::make_unique<Manager>(rec_.sender(), 8)) {}

  void create(std::int64_t id, const std::string& cwd, Message extra = {}) {
    Message m{{"type", "CREATE_PTY"}, {"pty_id", id}, {"cwd", cwd}, {"cols", 80}, {"rows", 24}};
    for (auto& [k, v] : extra) m[k] = v;
    ASSERT_TRUE(mgr_->Handle(m));
  }
  void exec(std::int64_t id, const std::string& command) {
    ASSERT_TRUE(mgr_->Handle({{"type", "EXEC"}, {"pty_id", id}, {"command", command}}));
  }
  // Runs a command whose output holds marker-<n> only once it ran, and
  // waits for that.
  void run(std::int64_t id, const std::string& command, int n) {
    exec(id, command + "; echo mark-$((" + std::to_string(n) + "+0))x");
    ASSERT_TRUE(rec_.waitOutput(id, "mark-" + std::to_string(n) + "x")) << rec_.output(id);
  }
  std::vector<Message> listed() {
    rec_.clear();
    EXPECT_TRUE(mgr_->Handle({{"type", "LIST_PTY"}}));
    auto l = rec_.waitFor([](const Message& m) { return isType(m, "PTY_LIST"); });
    EXPECT_TRUE(l);
    std::vector<Message> out;
    if (!l) return out;
    for (const json::Value& v : *l->at("ptys").asArray()) out.push_back(*v.asObject());
    return out;
  }

  testing::ScratchDir dir_;
  testing::Recorder rec_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(ManagerTest, CreateInputOutputAndExit) {
  create(4, dir_.path().string(), {{"controller_id", "ctl-a"}, {"client_id", "cli-b"}});
  ASSERT_TRUE(mgr_->Handle(
      {{"type", "INPUT"}, {"pty_id", 4}, {"data", b64("echo in-$((6*7))\nexit 3\n")}}));
  ASSERT_TRUE(rec_.waitOutput(4, "in-42"));
  const auto exit = rec_.waitFor("PTY_EXIT", 4);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Message{{"type", "PTY_EXIT"},
                            {"pty_id", 4},
                            {"code", 3},
                            {"controller_id", "ctl-a"},
                            {"client_id", "cli-b"}}));
  for (const Message& m : rec_.messages()) {
    if (!isType(m, "PTY_DATA")) continue;
    EXPECT_EQ(*text(m, "controller_id"), "ctl-a");
    EXPECT_EQ(*text(m, "client_id"), "cli-b");
    EXPECT_EQ(m.size(), 5u);
  }
  mgr_.reset();
  // The exit came after every output message.
  const auto msgs = rec_.messages();
  EXPECT_TRUE(isType(msgs.back(), "PTY_EXIT"));
}

TEST_F(ManagerTest, ExecWritesTheCommandAndOneLineFeed) {
  create(1, dir_.path().string());
  // Raw mode without echo: the shell's next read sees the bytes exactly.
  run(1, "stty raw -echo", 1);
  // The shell has read its line before "dir" arrives, so head gets it.
  exec(1, "echo go-$((3+3)); head -c 4 | od -An -c; echo end-$((1+1))");
  ASSERT_TRUE(rec_.waitOutput(1, "go-6"));
  exec(1, "dir");
  ASSERT_TRUE(rec_.waitOutput(1, "end-2")) << rec_.output(1);
  EXPECT_NE(rec_.output(1).find("d   i   r  \\n"), std::string::npos) << rec_.output(1);
}

TEST_F(ManagerTest, NumbersAndSizesAreRead) {
  struct Case {
    const char* name;
    Message members;
    std::int64_t id;
    std::string size;  // as stty prints it: rows, then columns
  };
  const Case kCases[] = {
      {"no pty_id is session 1", {{"cols", 0}, {"rows", 0}}, 1, "24 80"},
      {"negative pty_id is session 0", {{"pty_id", -5}, {"cols", 5000}, {"rows", 7}}, 0, "7 1000"},
      {"text numbers", {{"pty_id", "12"}, {"cols", -3}, {"rows", "33"}}, 12, "33 1"},
      {"unreadable text reads 0", {{"pty_id", 2}, {"cols", "wide"}, {"rows", json::Value::number("2.5")}},
       2, "24 80"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Message m = c.members;
    m["type"] = "CREATE_PTY";
    m["cwd"] = dir_.sub("n" + std::to_string(n));
    ASSERT_TRUE(mgr_->Handle(m));
    run(c.id, "echo size=$(stty size)", ++n);
    EXPECT_NE(rec_.output(c.id).find("size=" + c.size), std::string::npos) << rec_.output(c.id);
  }
  // RESIZE reads its members the same way.
  ASSERT_TRUE(mgr_->Handle({{"type", "RESIZE"}, {"pty_id", 1}, {"cols", 0}, {"rows", 2000}}));
  run(1, "echo resized=$(stty size)", ++n);
  EXPECT_NE(rec_.output(1).find("resized=1000 80"), std::string::npos) << rec_.output(1);
}

TEST_F(ManagerTest, SecondSessionInTheSameDirectoryEndsTheFirstFirst) {
  const std::string d = dir_.sub("work");
  const std::string link = (dir_.path() / "link").string();
  fs::create_directory_symlink(d, link);
  create(1, d);
  run(1, "true", 1);
  // Through a link it is another directory: nothing ends.
  create(2, link);
  run(2, "true", 2);
  create(3, d);
  run(3, "true", 3);
  const auto msgs = rec_.messages();
  std::size_t exit1 = msgs.size();
  std::size_t data3 = msgs.size();
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (isFor(msgs[i], "PTY_EXIT", 1) && exit1 == msgs.size()) exit1 = i;
    if (isFor(msgs[i], "PTY_DATA", 3) && data3 == msgs.size()) data3 = i;
  }
  ASSERT_LT(exit1, msgs.size());
  EXPECT_EQ(integer(msgs[exit1], "code"), -1);
  EXPECT_LT(exit1, data3) << "the old session ends before the new one speaks";
  EXPECT_EQ(rec_.count([](const Message& m) { return isFor(m, "PTY_EXIT", 2); }), 0u);
  std::vector<std::int64_t> ids;
  for (const Message& e : listed()) ids.push_back(*integer(e, "pty_id"));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3}));
}

TEST_F(ManagerTest, SameNumberReplacesTheSession) {
  create(5, dir_.sub("a"));
  run(5, "true", 1);
  create(5, dir_.sub("b"));
  const auto exit = rec_.waitFor("PTY_EXIT", 5);
  ASSERT_TRUE(exit);
  EXPECT_EQ(integer(*exit, "code"), -1);
  run(5, "echo at=$(pwd)", 2);
  EXPECT_NE(rec_.output(5).find("at=" + (dir_.path() / "b").string()), std::string::npos);
}

TEST_F(ManagerTest, SessionLimitAlsoRefusesAReplacingCreate) {
  for (int i = 0; i < 8; ++i) create(i + 1, dir_.sub("s" + std::to_string(i)));
  rec_.clear();
  for (const std::string& cwd : {dir_.sub("ninth"), dir_.sub("s0")}) {
    SCOPED_TRACE(cwd);
    create(9, cwd);
    const auto err = rec_.waitFor("PTY_ERROR", 9);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, (Message{{"type", "PTY_ERROR"}, {"pty_id", 9}, {"reason", "session limit reached"}}));
    rec_.clear();
  }
  EXPECT_EQ(listed().size(), 8u) << "the session in s0 was not replaced";
}

TEST_F(ManagerTest, RefusalsCarryOnlyTheNumberAndReason) {
  create(1, dir_.path().string());
  std::ofstream(dir_.path() / "file") << "x";
  struct Case {
    const char* name;
    Message m;
    std::int64_t id;
    std::string reason;
  };
  const Case kCases[] = {
      {"base64 without padding", {{"type", "INPUT"}, {"pty_id", 1}, {"data", "aGk"}}, 1,
       "invalid base64 input"},
      {"base64 with a stray character", {{"type", "INPUT"}, {"pty_id", 1}, {"data", "a*=="}}, 1,
       "invalid base64 input"},
      {"command not a text", {{"type", "EXEC"}, {"pty_id", 1}, {"command", 5}}, 1,
       "invalid PTY command"},
      {"command missing", {{"type", "EXEC"}, {"pty_id", 1}}, 1, "invalid PTY command"},
      {"input for an unknown session", {{"type", "INPUT"}, {"pty_id", 6}, {"data", "aGk="}}, 6,
       "PTY not found"},
      {"exec for an unknown session", {{"type", "EXEC"}, {"pty_id", 7}, {"command", "ls"}}, 7,
       "PTY not found"},
      {"missing directory",
       {{"type", "CREATE_PTY"}, {"pty_id", 2}, {"cwd", (dir_.path() / "missing").string()}}, 2,
       "invalid cwd"},
      {"directory with a NUL",
       {{"type", "CREATE_PTY"}, {"pty_id", 4}, {"cwd", dir_.path().string() + std::string("\0x", 2)}},
       4, "invalid cwd"},
      {"directory is a file",
       {{"type", "CREATE_PTY"}, {"pty_id", 3}, {"cwd", (dir_.path() / "file").string()}}, 3,
       "invalid cwd"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    rec_.clear();
    ASSERT_TRUE(mgr_->Handle(c.m));
    const auto err = rec_.waitFor("PTY_ERROR", c.id);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, (Message{{"type", "PTY_ERROR"}, {"pty_id", c.id}, {"reason", c.reason}}));
  }
  // Line breaks inside base64 are skipped; the session lives on.
  ASSERT_TRUE(mgr_->Handle({{"type", "INPUT"}, {"pty_id", 1}, {"data", "ZWNo\r\nbyBvaw==\n"}}));
  ASSERT_TRUE(mgr_->Handle({{"type", "INPUT"}, {"pty_id", 1}, {"data", b64("-$((5+5))\n")}}));
  EXPECT_TRUE(rec_.waitOutput(1, "ok-10"));
}

TEST_F(ManagerTest, InputBeyondTheQueueEndsTheSession) {
  create(1, dir_.path().string(), {{"controller_id", "c"}, {"client_id", "k"}});
  // The shell stops reading: the writer blocks once the terminal is full.
  exec(1, "stty raw -echo; echo ready-$((1+1)); sleep 600");
  ASSERT_TRUE(rec_.waitOutput(1, "ready-2"));
  const std::string chunk = b64(std::string(300000, 'y'));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(mgr_->Handle({{"type", "INPUT"}, {"pty_id", 1}, {"data", chunk}}));
  }
  const auto err = rec_.waitFor("PTY_ERROR", 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, (Message{{"type", "PTY_ERROR"},
                           {"pty_id", 1},
                           {"reason", "PTY input queue exceeded limit"},
                           {"controller_id", "c"},
                           {"client_id", "k"}}));
  const auto exit = rec_.waitFor("PTY_EXIT", 1);
  ASSERT_TRUE(exit);
  EXPECT_EQ(integer(*exit, "code"), -1);
  EXPECT_TRUE(listed().empty());
}

TEST_F(ManagerTest, ClosePtyReportsCodeZeroOnce) {
  create(1, dir_.path().string());
  run(1, "true", 1);
  ASSERT_TRUE(mgr_->Handle({{"type", "CLOSE_PTY"}, {"pty_id", 1}}));
  ASSERT_TRUE(mgr_->Handle({{"type", "CLOSE_PTY"}, {"pty_id", 1}}));
  mgr_.reset();  // every task has ended: no late second exit
  EXPECT_EQ(rec_.count([](const Message& m) { return isType(m, "PTY_EXIT"); }), 1u);
  const auto exit = rec_.waitFor("PTY_EXIT", 1);
  EXPECT_EQ(integer(*exit, "code"), 0) << "not the killed shell's own code";
}

TEST_F(ManagerTest, CloseEndsWhileAProcessOutsideTheSessionHoldsTheTerminal) {
  create(1, dir_.path().string());
  create(2, dir_.sub("other"));
  // A process in a session of its own, which the kill does not reach, keeps
  // the terminal open and writes to it without pause until it is closed.
  const std::string pidFile = (dir_.path() / "holder.pid").string();
  run(1, "setsid sh -c 'echo $$ > " + pidFile + "; while echo held; do :; done' & :", 1);
  ASSERT_TRUE(rec_.waitOutput(1, "held\r\nheld"));
  pid_t holder = 0;
  std::ifstream(pidFile) >> holder;
  ASSERT_GT(holder, 0);

  ASSERT_TRUE(mgr_->Handle({{"type", "CLOSE_PTY"}, {"pty_id", 1}}));
  // The next messages find session 1 gone and session 2 at work.
  run(2, "echo other=$((6*7))", 2);
  EXPECT_NE(rec_.output(2).find("other=42"), std::string::npos);
  ASSERT_TRUE(mgr_->Handle({{"type", "LIST_PTY"}}));
  const auto list = rec_.waitFor([](const Message& m) { return isType(m, "PTY_LIST"); });
  ASSERT_TRUE(list);
  const json::Array& ptys = *list->at("ptys").asArray();
  ASSERT_EQ(ptys.size(), 1u);
  EXPECT_EQ(ptys[0].find("pty_id")->asInt64(), 2);

  // The output stops being drained at the backend's bound, and the exit
  // comes after the last of it.
  const auto exit = rec_.waitFor("PTY_EXIT", 1);
  ASSERT_TRUE(exit);
  EXPECT_EQ(integer(*exit, "code"), 0);
  const auto msgs = rec_.messages();
  bool exited = false;
  for (const Message& m : msgs) {
    if (isFor(m, "PTY_EXIT", 1)) exited = true;
    EXPECT_FALSE(exited && isFor(m, "PTY_DATA", 1)) << "output after the exit";
  }
  ::kill(holder, SIGKILL);  // it ends by itself once the terminal is gone
}

TEST_F(ManagerTest, ListShowsRunningSessionsAndIsEmptyWithout) {
  const auto none = listed();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(*rec_.messages().front().at("ptys").asArray(), json::Array{}) << "an empty array";
  create(3, dir_.path().string(), {{"controller_id", "ctl"}, {"client_id", 42}});
  const auto one = listed();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (Message{{"pty_id", 3},
                             {"cwd", dir_.path().string()},
                             {"state", "running"},
                             {"controller_id", "ctl"},
                             {"client_id", ""}}));
}

TEST_F(ManagerTest, QuietCasesAndUnclaimedMessages) {
  create(1, dir_.path().string());
  run(1, "true", 1);
  rec_.clear();
  EXPECT_TRUE(mgr_->Handle({{"type", "RESIZE"}, {"pty_id", 9}, {"cols", 10}, {"rows", 10}}));
  EXPECT_TRUE(mgr_->Handle({{"type", "CLOSE_PTY"}, {"pty_id", 9}}));
  EXPECT_FALSE(mgr_->Handle({{"type", 5}, {"pty_id", 1}}));
  EXPECT_FALSE(mgr_->Handle({{"type", "create_pty"}}));
  EXPECT_FALSE(mgr_->Handle({{"pty_id", 1}}));
  // A later message proves the earlier ones were handled and sent nothing.
  run(1, "true", 2);
  for (const Message& m : rec_.messages()) EXPECT_TRUE(isFor(m, "PTY_DATA", 1));
}

TEST_F(ManagerTest, OutputFollowsTheNewSender) {
  create(1, dir_.path().string());
  run(1, "true", 1);
  testing::Recorder second;
  mgr_->UpdateSender(second.sender());
  exec(1, "echo after-$((2+5))");
  EXPECT_TRUE(second.waitOutput(1, "after-7"));
  EXPECT_EQ(rec_.output(1).find("after-7"), std::string::npos);
  mgr_.reset();  // before the second recorder goes
}

TEST_F(ManagerTest, WithoutASenderMessagesAreLost) {
  Manager m(nullptr, 8);
  EXPECT_EQ(m.sendMessage({{"type", "x"}}).error().text(), "PTY sender unavailable");
}

// The state of a process: 0 when it is gone (or only a zombie left for its
// new parent to reap).
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return 0;
  const char state = line[paren + 2];
  return state == 'Z' || state == 'X' ? 0 : state;
}

TEST_F(ManagerTest, KillingTheShellEndsItsBackgroundChildren) {
  create(1, dir_.path().string());
  run(1, "sleep 600 & echo child=$!", 1);
  const std::string out = rec_.output(1);
  const auto at = out.rfind("child=");
  ASSERT_NE(at, std::string::npos);
  const pid_t child = static_cast<pid_t>(std::stol(out.substr(at + 6)));
  ASSERT_NE(processState(child), 0);
  ASSERT_TRUE(mgr_->Handle({{"type", "CLOSE_PTY"}, {"pty_id", 1}}));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (processState(child) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(processState(child), 0) << "background child " << child << " survived";
}

}  // namespace
}  // namespace corvane::pty
