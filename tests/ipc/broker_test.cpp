// The local endpoint and its sessions, driven by real local connections; the
// relay is a recording sender, and file and sync handlers are scripted.
#include "ipc/broker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>

#include "base/crypto.h"
#include "base/encoding.h"
#include "support/files.h"
#include "support/ipc.h"
#include "support/wait.h"

namespace corvane::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Status;
using protocol::Message;
using protocol::textMember;
using testsupport::waitUntil;

base::Context within(std::chrono::milliseconds d = 20s) {
  return base::Context::background().withTimeout(d);
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name); old != nullptr) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string hashSuffix(std::string_view name) {
  const auto d = base::sha256(name);
  return "-" + base::hexEncode(std::span(d).first(4));
}

TEST(DefaultPath, SocketNamedAfterTheLoginName) {
  struct Case {
    const char* socket;   // CORVANE_SOCKET
    const char* runtime;  // XDG_RUNTIME_DIR
    const char* user;     // USER
    const char* logname;  // LOGNAME
    std::string want;
  };
  const std::string tmpDir = "/tmp/corvane-" + std::to_string(::getuid());
  const Case kCases[] = {
      {"/run/custom.sock", "/run/user/1", "ann", nullptr, "/run/custom.sock"},
      {"", "/run/user/1", "ann", nullptr, "/run/user/1/corvane-ann.sock"},  // empty: unset
      {nullptr, "/run/user/1", "ANN", nullptr, "/run/user/1/corvane-ann.sock"},
      {nullptr, "/run/user/1", "Ann Lee", nullptr,
       "/run/user/1/corvane-ann_lee" + hashSuffix("Ann Lee") + ".sock"},
      {nullptr, "/run/user/1", "Jos\xC3\xA9", nullptr,
       "/run/user/1/corvane-jos_" + hashSuffix("Jos\xC3\xA9") + ".sock"},
      {nullptr, nullptr, "ann", nullptr, tmpDir + "/corvane-ann.sock"},
      {nullptr, "relative", "ann", nullptr, tmpDir + "/corvane-ann.sock"},
      {nullptr, "/run/user/1", nullptr, "bob", "/run/user/1/corvane-bob.sock"},
      {nullptr, "/run/user/1", "", "bob", "/run/user/1/corvane-bob.sock"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    const ScopedEnv socket("CORVANE_SOCKET", c.socket);
    const ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    const ScopedEnv user("USER", c.user);
    const ScopedEnv logname("LOGNAME", c.logname);
    EXPECT_EQ(DefaultPath(), c.want);
  }
}

TEST(DefaultPath, WithoutUserOrLognameThePasswordEntryNamesTheUser) {
  const ScopedEnv socket("CORVANE_SOCKET", nullptr);
  const ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1");
  const ScopedEnv user("USER", nullptr);
  const ScopedEnv logname("LOGNAME", nullptr);
  const std::string path = DefaultPath();
  EXPECT_EQ(path.find("current-user"), std::string::npos) << path;
  EXPECT_TRUE(path.starts_with("/run/user/1/corvane-")) << path;
}

using Tool = testsupport::LocalTool;

// What the broker sent to the relay.
class Relay {
 public:
  protocol::Sender sender() {
    return [this](const Message& m) -> Status {
      if (!sent_.tryPut(m)) return base::Error("relay queue full");
      return base::ok();
    };
  }
  Message next() {
    auto m = sent_.take(within());
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : Message{};
  }
  std::size_t size() const { return sent_.size(); }

 private:
  base::BoundedQueue<Message> sent_{100000};
};

class BrokerTest : public ::testing::Test {
 protected:
  void start(BrokerOptions opts = {}) {
    broker_ = Broker::NewBroker(path_, std::move(opts));
    ASSERT_TRUE(broker_->Start());
  }
  std::unique_ptr<Tool> tool() { return Tool::dial(path_); }

  testsupport::TempDir dir_;
  std::string path_ = (dir_.path() / "run" / "agent.sock").string();
  Relay relay_;  // before the broker, which sends to it until it is gone
  std::unique_ptr<Broker> broker_;
};

// ---- The endpoint ----------------------------------------------------------

TEST_F(BrokerTest, EndpointIsOwnerOnlyAndGoesWithTheBroker) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(broker_->Close());
  EXPECT_TRUE(broker_->Close());  // a second Close does nothing
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(BrokerTest, SecondBrokerOnThePathFailsAndTheFirstGoesOn) {
  start();
  auto second = Broker::NewBroker(path_);
  const Status st = second->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), kEndpointInUse));
  EXPECT_EQ(st.error().text(), "IPC endpoint is already in use: " + path_);
  second.reset();
  auto t = tool();
  ASSERT_TRUE(t->send({{"op", "file_copy"}}));
  EXPECT_EQ(textMember(t->answer(), "message"), "file service unavailable");
}

TEST_F(BrokerTest, StaleSocketFileIsTakenOver) {
  // A socket file whose listener is gone, as a crashed agent leaves it.
  fs::create_directories(dir_.path() / "run");
  fs::permissions(dir_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(fs::exists(path_));
  start();
  auto t = tool();
  ASSERT_TRUE(t->send({{"op", "sync_dir"}}));
  EXPECT_EQ(textMember(t->answer(), "message"), "sync service unavailable");
}

TEST_F(BrokerTest, PathsAndDirectoriesThatAreRefused) {
  const fs::path shared = dir_.sub("shared");
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
  const fs::path plain = dir_.path() / "file";
  testsupport::writeFile(plain, "keep");
  struct Case {
    std::string path;
    std::uint32_t self;  // the agent's user id as the endpoint sees it
    std::string want;
  };
  const std::uint32_t me = ::getuid();
  const Case kCases[] = {
      {"relative.sock", me, "IPC path must be absolute: relative.sock"},
      {(shared / "a.sock").string(), me, "IPC directory is writable by group or others: "},
      {(dir_.path() / "a.sock").string(), me + 1, "IPC directory is owned by another user: "},
      {plain.string(), me, "IPC path exists and is not a socket: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    BrokerOptions opts;
    opts.credentials.self = [u = c.self] { return u; };
    auto b = Broker::NewBroker(c.path, opts);
    const Status st = b->Start();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.want)) << st.error().text();
  }
  EXPECT_EQ(testsupport::readFile(plain), "keep");
}

TEST_F(BrokerTest, ConnectionOfAnotherUserIsClosedAtOnce) {
  std::atomic<int> seen{0};
  BrokerOptions opts;
  // The first peer is a stranger, every later one the agent's own user.
  opts.credentials.peer = [&seen](base::NativeHandle) -> base::Result<std::uint32_t> {
    return seen++ == 0 ? ::getuid() + 1 : ::getuid();
  };
  start(opts);
  auto stranger = tool();
  // The agent may have closed the connection before this write.
  [[maybe_unused]] const Status sent = stranger->send({{"op", "file_copy"}});
  EXPECT_TRUE(stranger->closedByAgent());
  auto own = tool();
  ASSERT_TRUE(own->send({{"op", "file_copy"}}));
  EXPECT_EQ(textMember(own->answer(), "message"), "file service unavailable");
}

// ---- Relay messages ----------------------------------------------------------

TEST_F(BrokerTest, HandleRemoteClaimsOnlyItsSessionsAnswers) {
  start();
  broker_->SetSender(relay_.sender());
  auto t = tool();
  ASSERT_TRUE(t->send({{"target_id", "m2"}, {"argv", base::json::Array{"true"}}}));
  const std::string id = textMember(relay_.next(), "request_id");
  const Message kOthers[] = {
      {{"type", "exec_output"}, {"request_id", 7}},
      {{"type", "exec_output"}, {"request_id", ""}},
      {{"type", "exec_output"}, {"request_id", "11111111-2222-4333-8444-555555555555"}},
      {{"type", "exec_output"}},
  };
  for (const Message& m : kOthers) EXPECT_FALSE(broker_->HandleRemote(m));
  EXPECT_TRUE(broker_->HandleRemote({{"type", "exec_exit"}, {"request_id", id}, {"exit_code", 0}}));
  EXPECT_EQ(textMember(t->answer(), "type"), "exec_exit");
  EXPECT_TRUE(t->closedByAgent());
  EXPECT_TRUE(waitUntil([&] { return broker_->pendingExec() == 0; }));
}

// ---- Exec sessions -------------------------------------------------------------

TEST_F(BrokerTest, ExecRequestGoesToTheRelayAndItsAnswersComeBack) {
  start();
  broker_->SetSender(relay_.sender());
  auto t = tool();
  ASSERT_TRUE(t->send({{"op", "anything"},
                       {"target_id", "m2"},
                       {"argv", base::json::Array{"echo", "hi"}},
                       {"request_id", "mine"},
                       {"stdin_mode", "open"},
                       {"tty", true}}));
  const Message start = relay_.next();
  const std::string id = textMember(start, "request_id");
  EXPECT_TRUE(base::Uuid::parseCanonical(id)) << id;
  EXPECT_EQ(textMember(start, "type"), "exec_start");
  EXPECT_EQ(textMember(start, "stdin_mode"), "closed");
  EXPECT_EQ(*protocol::member(start, "tty")->asBool(), false);
  EXPECT_EQ(textMember(start, "op"), "anything");  // passed on as it was
  EXPECT_EQ(textMember(start, "target_id"), "m2");

  const Message answers[] = {
      {{"type", "exec_accepted"}, {"request_id", id}, {"remote_pid", 42}},
      {{"type", "exec_output"}, {"request_id", id}, {"stream", "stdout"}, {"seq", 0},
       {"data", base::base64Encode("hi\n")}},
      {{"type", "exec_exit"}, {"request_id", id}, {"exit_code", 3}},
  };
  for (const Message& m : answers) ASSERT_TRUE(broker_->HandleRemote(m));
  for (const Message& m : answers) EXPECT_EQ(t->answer(), m);
  EXPECT_TRUE(t->closedByAgent());
}

TEST_F(BrokerTest, ExecCancellationLines) {
  start();
  broker_->SetSender(relay_.sender());
  struct Case {
    std::string line;  // "" closes the tool's writing side instead
    std::string signal;
  };
  const Case kCases[] = {
      {"{\"signal\":\"KILL\"}\n", "KILL"}, {"{}\n", "TERM"},
      {"{\"signal\":9}\n", "TERM"},       {"{\"signal\":\"\"}\n", "TERM"},
      {"not json\n", "TERM"},             {"", "TERM"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    auto t = tool();
    ASSERT_TRUE(t->send({{"target_id", "m2"}, {"argv", base::json::Array{"sleep", "9"}}}));
    const std::string id = textMember(relay_.next(), "request_id");
    if (c.line.empty()) {
      t->finishWriting();
    } else {
      ASSERT_TRUE(t->sendRaw(c.line));
    }
    const Message cancel = relay_.next();
    EXPECT_EQ(cancel, (Message{{"type", "exec_cancel"}, {"request_id", id}, {"signal", c.signal}}));
    // Cancelled sessions still wait for the job's end.
    ASSERT_TRUE(broker_->HandleRemote(
        {{"type", "exec_exit"}, {"request_id", id}, {"exit_code", 1}, {"cancelled", true}}));
    EXPECT_EQ(textMember(t->answer(), "type"), "exec_exit");
    EXPECT_TRUE(t->closedByAgent());
  }
  EXPECT_EQ(relay_.size(), 0u);  // one cancel each, nothing more
}

TEST_F(BrokerTest, ExecWhileOfflineAndWhenTheRelayGoes) {
  start();
  auto early = tool();
  ASSERT_TRUE(early->send({{"target_id", "m2"}, {"argv", base::json::Array{"true"}}}));
  Message m = early->answer();
  EXPECT_EQ(textMember(m, "type"), "exec_error");
  EXPECT_EQ(textMember(m, "code"), "connection_lost");
  EXPECT_EQ(textMember(m, "message"), "relay is offline");
  EXPECT_TRUE(early->closedByAgent());
  EXPECT_FALSE(broker_->send({{"type", "x"}}));

  broker_->SetSender(relay_.sender());
  auto t = tool();
  ASSERT_TRUE(t->send({{"target_id", "m2"}, {"argv", base::json::Array{"true"}}}));
  const std::string id = textMember(relay_.next(), "request_id");
  broker_->Offline();
  EXPECT_EQ(t->answer(),
            (Message{{"type", "exec_error"}, {"request_id", id}, {"code", "connection_lost"}}));
  EXPECT_TRUE(t->closedByAgent());
  const Status st = broker_->send({{"type", "x"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "relay is offline");
  EXPECT_EQ(relay_.size(), 0u);
}

TEST_F(BrokerTest, SixtyFifthExecSessionIsBusy) {
  start();
  broker_->SetSender(relay_.sender());
  std::vector<std::unique_ptr<Tool>> tools;
  for (std::size_t i = 0; i < kMaxExecSessions; ++i) {
    tools.push_back(tool());
    ASSERT_TRUE(tools.back()->send({{"target_id", "m2"}, {"argv", base::json::Array{"true"}}}));
  }
  ASSERT_TRUE(waitUntil([&] { return broker_->pendingExec() == kMaxExecSessions; }));
  auto extra = tool();
  ASSERT_TRUE(extra->send({{"target_id", "m2"}, {"argv", base::json::Array{"true"}}}));
  const Message m = extra->answer();
  EXPECT_EQ(textMember(m, "type"), "exec_rejected");
  EXPECT_EQ(textMember(m, "reason"), "busy");
  EXPECT_TRUE(extra->closedByAgent());
  EXPECT_TRUE(broker_->Close());  // ends the waiting sessions
}

TEST_F(BrokerTest, ToolThatDoesNotReadLosesItsJob) {
  start();
  broker_->SetSender(relay_.sender());
  auto t = tool();
  ASSERT_TRUE(t->send({{"target_id", "m2"}, {"argv", base::json::Array{"yes"}}}));
  const std::string id = textMember(relay_.next(), "request_id");
  // Large answers fill the connection's buffers, then the session's queue.
  const std::string chunk = base::base64Encode(std::string(32768, 'y'));
  bool killed = false;
  for (int i = 0; i < 4000 && !killed; ++i) {
    ASSERT_TRUE(broker_->HandleRemote({{"type", "exec_output"},
                                       {"request_id", id},
                                       {"stream", "stdout"},
                                       {"seq", i},
                                       {"data", chunk}}));
    killed = relay_.size() > 0;
  }
  ASSERT_TRUE(killed);
  EXPECT_EQ(relay_.next(),
            (Message{{"type", "exec_cancel"}, {"request_id", id}, {"signal", "KILL"}}));
}

// ---- The request line ------------------------------------------------------------

// A request object whose line is exactly n bytes long.
std::string requestOfLength(std::size_t n) {
  const std::string head = R"({"argv":["true"],"target_id":"m2","pad":")";
  const std::string tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'p') + tail;
}

TEST_F(BrokerTest, RequestLineLimitsAndBadLines) {
  start();
  broker_->SetSender(relay_.sender());
  {
    auto t = tool();
    ASSERT_TRUE(t->sendRaw(requestOfLength(kMaxLine) + "\n"));
    const Message start = relay_.next();
    EXPECT_EQ(textMember(start, "type"), "exec_start");
    EXPECT_EQ(textMember(start, "pad").size(), kMaxLine - 43);
    const std::string id = textMember(start, "request_id");
    ASSERT_TRUE(broker_->HandleRemote({{"type", "exec_exit"}, {"request_id", id}}));
    EXPECT_EQ(textMember(t->answer(), "type"), "exec_exit");
  }
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case kCases[] = {
      {requestOfLength(kMaxLine + 1) + "\n", "control message exceeds 512 KiB"},
      {"{\"argv\":\n", "unexpected EOF"},
      {"null\n", "control message must be an object"},
      {"[1]\n", "control message must be an object"},
      {"{\"op\":", "EOF"},  // cut off: the tool stops writing mid-line
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    auto t = tool();
    ASSERT_TRUE(t->sendRaw(c.bytes));
    t->finishWriting();
    EXPECT_EQ(t->answer(), (Message{{"type", "exec_error"},
                                    {"request_id", ""},
                                    {"code", "protocol_error"},
                                    {"message", c.message}}));
    EXPECT_TRUE(t->closedByAgent());
  }
  EXPECT_EQ(relay_.size(), 0u);
  // Everyone else is still served.
  auto t = tool();
  ASSERT_TRUE(t->send({{"op", "file_copy"}}));
  EXPECT_EQ(textMember(t->answer(), "message"), "file service unavailable");
}

TEST_F(BrokerTest, SilentToolIsClosedAtTheSessionDeadline) {
  BrokerOptions opts;
  opts.sessionDeadline = 200ms;
  start(opts);
  auto t = tool();
  // The failed read may still be answered; either way the agent closes.
  auto m = t->next();
  if (m) {
    EXPECT_EQ(textMember(*m, "code"), "protocol_error");
    EXPECT_TRUE(t->closedByAgent());
  }
}

// ---- File copies and syncs -----------------------------------------------------------

// A handler that records its calls and returns when released or cancelled.
struct Gate {
  std::atomic<int> calls{0};
  std::atomic<int> cancelled{0};
  base::Context release = base::Context::background().withCancel();
  bool ignoreCancel = false;

  Message run(const base::Context& ctx, const std::string& id, const Message& /*request*/,
              std::string_view type) {
    ++calls;
    if (ignoreCancel) {
      release.waitUntilDone();
    } else {
      while (!ctx.done() && !release.done()) ctx.waitUntilDone(Conn::Clock::now() + 5ms);
    }
    if (ctx.done()) {
      ++cancelled;
      return {{"type", std::string(type) + "_error"}, {"request_id", id}, {"code", "cancelled"}};
    }
    return {{"type", std::string(type) + "_complete"}, {"request_id", id}};
  }
};

TEST_F(BrokerTest, FileCopyGoesToTheHandlerWithProgress) {
  start();
  std::string handedId;
  broker_->SetFileHandler([&](const base::Context&, const std::string& id, Message request,
                              const FileProgress& progress) -> Message {
    handedId = id;
    EXPECT_EQ(request, (Message{{"direction", "push"}, {"target_id", "m2"}}));  // no "op"
    progress(0, 0);
    progress(5, 10);
    return {{"type", "file_complete"}, {"request_id", id}, {"size", 10}};
  });
  auto t = tool();
  ASSERT_TRUE(t->send({{"op", "file_copy"}, {"direction", "push"}, {"target_id", "m2"}}));
  const Message p0 = t->answer();
  EXPECT_EQ(textMember(p0, "type"), "file_progress");
  EXPECT_EQ(protocol::intMember(p0, "total"), 0);
  EXPECT_EQ(protocol::member(p0, "percent")->asDouble(), 100.0);
  const Message p1 = t->answer();
  EXPECT_EQ(protocol::intMember(p1, "bytes"), 5);
  EXPECT_EQ(protocol::member(p1, "percent")->asDouble(), 50.0);
  const Message done = t->answer();
  EXPECT_EQ(textMember(done, "type"), "file_complete");
  EXPECT_EQ(textMember(done, "request_id"), handedId);
  EXPECT_TRUE(base::Uuid::parseCanonical(handedId));
  EXPECT_TRUE(t->closedByAgent());
}

TEST_F(BrokerTest, SlotsOfCopiesAndSyncs) {
  start();
  Gate files;
  Gate syncs;
  broker_->SetFileHandler([&](const base::Context& ctx, const std::string& id, Message request,
                              const FileProgress&) { return files.run(ctx, id, request, "file"); });
  broker_->SetSyncHandler(
      [&](const base::Context& ctx, const std::string& id, Message request, const SyncProgress&) {
        return syncs.run(ctx, id, request, "sync");
      },
      [](const std::string&) {});
  struct Case {
    std::string op;
    Gate* gate;
    std::ptrdiff_t slots;
    std::string errorType;
    std::string message;
  };
  const Case kCases[] = {
      {"file_copy", &files, kFileSlots, "file_error", "local file request limit reached"},
      {"sync_dir", &syncs, kSyncSlots, "sync_error", "local sync request limit reached"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.op);
    std::vector<std::unique_ptr<Tool>> tools;
    for (std::ptrdiff_t i = 0; i < c.slots; ++i) {
      tools.push_back(tool());
      ASSERT_TRUE(tools.back()->send({{"op", c.op}}));
    }
    ASSERT_TRUE(waitUntil([&] { return c.gate->calls.load() == c.slots; }));
    auto extra = tool();
    ASSERT_TRUE(extra->send({{"op", c.op}}));
    const Message m = extra->answer();
    EXPECT_EQ(textMember(m, "type"), c.errorType);
    EXPECT_EQ(textMember(m, "code"), "busy");
    EXPECT_EQ(textMember(m, "message"), c.message);
    c.gate->release.cancel();
    for (auto& t : tools) EXPECT_TRUE(textMember(t->answer(), "type").ends_with("_complete"));
  }
}

TEST_F(BrokerTest, FileCopyCancellation) {
  start();
  Gate gate;
  broker_->SetFileHandler([&](const base::Context& ctx, const std::string& id, Message request,
                              const FileProgress&) { return gate.run(ctx, id, request, "file"); });
  struct Case {
    std::string line;  // "" closes the tool's writing side
    bool cancels;
  };
  const Case kCases[] = {
      {"{\"type\":\"file_cancel\"}\n", true},
      {"garbage\n", true},
      {"", true},
      // Not a cancellation: ignored, and nothing after it is read.
      {"{\"type\":\"ping\"}\n{\"type\":\"file_cancel\"}\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const int before = gate.calls.load();
    auto t = tool();
    ASSERT_TRUE(t->send({{"op", "file_copy"}}));
    ASSERT_TRUE(waitUntil([&] { return gate.calls.load() == before + 1; }));
    if (c.line.empty()) {
      t->finishWriting();
    } else {
      ASSERT_TRUE(t->sendRaw(c.line));
    }
    if (!c.cancels) {
      // Only the handler's own end finishes this copy.
      gate.release.cancel();
    }
    const Message m = t->answer();
    EXPECT_EQ(textMember(m, "type"), c.cancels ? "file_error" : "file_complete");
    EXPECT_TRUE(t->closedByAgent());
  }
}

TEST_F(BrokerTest, CancelledSyncThatDoesNotConfirmTimesOutAndFreesItsSlot) {
  BrokerOptions opts;
  opts.cleanupWait = 100ms;
  start(opts);
  Gate gate;
  gate.ignoreCancel = true;
  std::mutex mu;
  std::vector<std::string> remoteCancels;
  broker_->SetSyncHandler(
      [&](const base::Context& ctx, const std::string& id, Message request, const SyncProgress&) {
        return gate.run(ctx, id, request, "sync");
      },
      [&](const std::string& id) {
        std::lock_guard lock(mu);
        remoteCancels.push_back(id);
      });
  auto t = tool();
  ASSERT_TRUE(t->send({{"op", "sync_dir"}}));
  ASSERT_TRUE(waitUntil([&] { return gate.calls.load() == 1; }));
  ASSERT_TRUE(t->send({{"type", "sync_cancel"}}));
  const Message m = t->answer();
  EXPECT_EQ(textMember(m, "type"), "sync_error");
  EXPECT_EQ(textMember(m, "code"), "cancelled");
  EXPECT_EQ(textMember(m, "message"), "cleanup confirmation timeout");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(remoteCancels.size(), 1u);
    EXPECT_EQ(remoteCancels[0], textMember(m, "request_id"));
  }
  EXPECT_TRUE(t->closedByAgent());
  // Both slots are free although the first handler still runs.
  std::vector<std::unique_ptr<Tool>> more;
  for (int i = 0; i < 2; ++i) {
    more.push_back(tool());
    ASSERT_TRUE(more.back()->send({{"op", "sync_dir"}}));
  }
  EXPECT_TRUE(waitUntil([&] { return gate.calls.load() == 3; }));
  gate.release.cancel();
  for (auto& x : more) EXPECT_EQ(textMember(x->answer(), "type"), "sync_complete");
  // No answer tells when the first handler has left the gate; closing joins it
  // before the gate goes out of scope.
  EXPECT_TRUE(broker_->Close());
}

}  // namespace
}  // namespace corvane::ipc
