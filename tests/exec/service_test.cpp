// The exec service with real processes, the real relay connection, and the
// project's test relay receiving what a requester would.
#include "exec/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>

#include "base/encoding.h"
#include "support/files.h"
#include "support/procs.h"
#include "support/wait.h"
#include "testrelay/relay.h"
#include "transport/client.h"

namespace corvane::exec {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using protocol::Message;
using testsupport::waitUntil;
using testsupport::processExists;
using testsupport::processRunning;

constexpr std::string_view kMachine = "machine-0001";

base::Context ctx(std::chrono::milliseconds d = 30s) {
  return base::Context::background().withTimeout(d);
}

std::string idText(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

std::string str(const Message& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end() || it->second.asString() == nullptr) return "<absent>";
  return *it->second.asString();
}

std::optional<std::int64_t> num(const Message& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? std::nullopt : it->second.asInt64();
}

std::optional<bool> flag(const Message& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end() || it->second.asBool() == nullptr) return std::nullopt;
  return *it->second.asBool();
}

Message startMsg(const std::string& id, json::Array argv) {
  return Message{{"type", "exec_start"},
                 {"request_id", id},
                 {"target_id", std::string(kMachine)},
                 {"source_id", "peer-0002"},
                 {"argv", std::move(argv)}};
}

Message shArgv(const std::string& id, const std::string& script) {
  return startMsg(id, json::Array{"/bin/sh", "-c", script});
}

// What one job sent.
struct Outcome {
  Message accepted;  // empty when rejected
  std::string out, err;
  std::vector<std::int64_t> outSeq, errSeq;
  std::size_t chunks = 0;
  std::size_t maxChunk = 0;
  Message last;  // "exec_rejected", "exec_exit" or "exec_error"
};

class ExecServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto relay = testrelay::Relay::start({.queueCapacity = 4096});
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
    auto client =
        transport::Client::Dial(ctx(), {relay_->address(), false, "", relay_->fingerprint()});
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
    auto session = relay_->acceptAgent(ctx());
    ASSERT_TRUE(session) << session.error().text();
    session_ = std::move(*session);
    ASSERT_TRUE(client_->Send(Message{{"type", "hello"}}));
    ASSERT_TRUE(session_->receive(ctx()));
    service_ = make(true);
  }

  void TearDown() override {
    if (service_) {
      service_->Close();
      EXPECT_EQ(service_->jobs(), 0u);
    }
    if (client_) client_->Close();
  }

  std::shared_ptr<Service> make(bool allow) {
    auto s = Service::New([c = client_.get()](const Message& m) { return c->Send(m); }, allow);
    s->SetEndpointID(std::string(kMachine));
    return s;
  }

  void handle(const Message& m) { ASSERT_TRUE(service_->Handle(m)); }

  // The next message for id; those for other jobs are kept for later.
  Message next(const std::string& id) {
    for (auto it = later_.begin(); it != later_.end(); ++it) {
      if (str(*it, "request_id") == id) {
        Message m = *it;
        later_.erase(it);
        return m;
      }
    }
    for (;;) {
      auto m = session_->receive(ctx());
      EXPECT_TRUE(m) << m.error().text();
      if (!m) return {};
      if (str(*m, "request_id") == id) return *m;
      later_.push_back(*m);
    }
  }

  // The next message for id, which must be of the given type.
  Message expect(const std::string& id, std::string_view type) {
    Message m = next(id);
    EXPECT_EQ(str(m, "type"), type) << json::Value(m).asObject()->size();
    return m;
  }

  // Everything one job sends, through its final message.
  Outcome collect(const std::string& id) {
    Outcome o;
    for (;;) {
      Message m = next(id);
      const std::string type = str(m, "type");
      if (type == "exec_accepted") {
        o.accepted = m;
      } else if (type == "exec_output") {
        auto data = base::base64Decode(str(m, "data"));
        EXPECT_TRUE(data);
        const std::string bytes(data->begin(), data->end());
        ++o.chunks;
        o.maxChunk = std::max(o.maxChunk, bytes.size());
        if (str(m, "stream") == "stdout") {
          o.out += bytes;
          o.outSeq.push_back(num(m, "seq").value_or(-1));
        } else {
          EXPECT_EQ(str(m, "stream"), "stderr");
          o.err += bytes;
          o.errSeq.push_back(num(m, "seq").value_or(-1));
        }
      } else {
        o.last = m;
        return o;
      }
    }
  }

  // Waits until every message the service sent before now has arrived:
  // the reply to a refused request follows them on the one stream.
  void flush() {
    const std::string id = idText(999999);
    Message m = startMsg(id, json::Array{"true"});
    m["tty"] = true;
    handle(m);
    EXPECT_EQ(str(next(id), "reason"), "unsupported");
  }

  // A started job's first line of standard output.
  std::string firstLine(const std::string& id) {
    std::string out;
    while (out.find('\n') == std::string::npos) {
      Message m = next(id);
      if (str(m, "type") == "exec_accepted") continue;
      EXPECT_EQ(str(m, "type"), "exec_output");
      if (str(m, "type") != "exec_output") return "";
      auto data = base::base64Decode(str(m, "data"));
      out.append(data->begin(), data->end());
    }
    return out.substr(0, out.find('\n'));
  }

  testsupport::TempDir dir_;
  const fs::path tmp_ = dir_.path();
  std::unique_ptr<testrelay::Relay> relay_;
  std::shared_ptr<transport::Client> client_;
  std::unique_ptr<testrelay::AgentSession> session_;
  std::shared_ptr<Service> service_;
  std::deque<Message> later_;
};

// Runs until cancelled; says so first.
constexpr const char* kWaiter = "echo ready; while :; do sleep 0.05; done";

TEST_F(ExecServiceTest, ValidationTable) {
  fs::create_directories(tmp_ / "dir");
  testsupport::writeFile(tmp_ / "file", "x");
  fs::create_symlink(tmp_ / "file", tmp_ / "link-to-file");
  fs::create_symlink(tmp_ / "dir", tmp_ / "link-to-dir");
  fs::create_symlink(tmp_ / "nowhere", tmp_ / "dangling");
  const std::string big(32769, 'a');
  json::Array manyArgs(257, json::Value("x"));
  json::Array longTotal(6, json::Value(std::string(30000, 'a')));  // 150,004 bytes
  longTotal.front() = "true";
  json::Object manyVars;
  for (int i = 0; i < 129; ++i) manyVars["V" + std::to_string(i)] = "1";
  json::Object bigVars;
  for (int i = 0; i < 5; ++i) bigVars["V" + std::to_string(i)] = std::string(30000, 'v');

  using Edit = std::function<void(Message&)>;
  auto set = [](std::string key, json::Value v) -> Edit {
    return [key, v](Message& m) { m[key] = v; };
  };
  auto drop = [](std::string key) -> Edit { return [key](Message& m) { m.erase(key); }; };
  auto both = [](Edit a, Edit b) -> Edit {
    return [a, b](Message& m) {
      a(m);
      b(m);
    };
  };
  auto env = [](json::Object o) -> Edit { return [o](Message& m) { m["env"] = o; }; };
  auto shell = [](json::Object o) -> Edit {
    return [o](Message& m) {
      m.erase("argv");
      m["shell"] = o;
    };
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string reason;  // empty: accepted
  };
  const std::string kBad = "invalid_request";
  const Case cases[] = {
      {"plain", [](Message&) {}, ""},
      {"huge member of no meaning", set("padding", std::string(400000, 'p')), ""},
      {"id not canonical", set("request_id", "00000000-0000-4000-8000-00000000000A"), kBad},
      {"id in braces", set("request_id", "{00000000-0000-4000-8000-000000000001}"), kBad},
      {"id not a uuid", set("request_id", "job-1"), kBad},
      {"id not a string", set("request_id", 7), kBad},
      {"no target", drop("target_id"), kBad},
      {"empty target", set("target_id", ""), kBad},
      {"other target", set("target_id", "machine-0002"), kBad},
      {"target 65 bytes", set("target_id", std::string(65, 'm')), kBad},
      {"target with NUL", set("target_id", std::string("machine-0001\0", 13)), kBad},
      {"no source", drop("source_id"), kBad},
      {"source a number", set("source_id", 2), kBad},
      {"argv and shell", set("shell", json::Object{{"program", "sh"}, {"command", "true"}}), kBad},
      {"neither", drop("argv"), kBad},
      {"argv null", set("argv", nullptr), kBad},
      {"argv a string", set("argv", "true"), kBad},
      {"argv empty", set("argv", json::Array{}), kBad},
      {"first element empty", set("argv", json::Array{"", "x"}), kBad},
      {"257 elements", set("argv", manyArgs), kBad},
      {"element of 32769 bytes", set("argv", json::Array{"echo", big}), kBad},
      {"element a number", set("argv", json::Array{"echo", 1}), kBad},
      {"element with NUL", set("argv", json::Array{"echo", std::string("a\0b", 3)}), kBad},
      {"total over 131072", set("argv", longTotal), kBad},
      {"shell", shell({{"program", "/bin/sh"}, {"command", "exit 0"}}), ""},
      {"shell not an object", both(drop("argv"), set("shell", "sh -c true")), kBad},
      {"shell without command", shell({{"program", "/bin/sh"}}), kBad},
      {"shell empty program", shell({{"program", ""}, {"command", "true"}}), kBad},
      {"shell command over 32768", shell({{"program", "/bin/sh"}, {"command", big}}), kBad},
      {"cwd a drive", set("cwd", "C:"), "invalid_cwd"},
      {"cwd a drive root", set("cwd", "C:\\"), "invalid_cwd"},  // names nothing here
      {"cwd relative", set("cwd", "dir"), "invalid_cwd"},
      {"cwd empty", set("cwd", ""), "invalid_cwd"},
      {"cwd a number", set("cwd", 1), "invalid_cwd"},
      {"cwd missing", set("cwd", (tmp_ / "missing").string()), "invalid_cwd"},
      {"cwd a file", set("cwd", (tmp_ / "file").string()), "invalid_cwd"},
      {"cwd a link to a file", set("cwd", (tmp_ / "link-to-file").string()), "invalid_cwd"},
      {"cwd a dangling link", set("cwd", (tmp_ / "dangling").string()), "invalid_cwd"},
      {"cwd with NUL", set("cwd", (tmp_ / "dir").string() + std::string("\0", 1)), "invalid_cwd"},
      {"cwd 4097 bytes", set("cwd", "/" + std::string(4096, 'd')), "invalid_cwd"},
      {"cwd a directory", set("cwd", (tmp_ / "dir").string()), ""},
      {"cwd a link to a directory", set("cwd", (tmp_ / "link-to-dir").string()), ""},
      {"env", env({{"A_1", "x"}, {"_B", ""}}), ""},
      {"env not an object", set("env", json::Array{"A=1"}), kBad},
      {"env name with =", env({{"A=B", "x"}}), kBad},
      {"env name leading digit", env({{"1A", "x"}}), kBad},
      {"env name empty", env({{"", "x"}}), kBad},
      {"env name 129 bytes", env({{std::string(129, 'N'), "x"}}), kBad},
      {"env value a number", env({{"A", 1}}), kBad},
      {"env value 32769 bytes", env({{"A", big}}), kBad},
      {"env value with NUL", env({{"A", std::string("a\0", 2)}}), kBad},
      {"env 129 members", env(manyVars), kBad},
      {"env total over 131072", env(bigVars), kBad},
      {"timeout 0", set("timeout_ms", 0), kBad},
      {"timeout 1", set("timeout_ms", 1), ""},
      {"timeout 3600000", set("timeout_ms", 3600000), ""},
      {"timeout 3600001", set("timeout_ms", 3600001), kBad},
      {"timeout negative", set("timeout_ms", -5), kBad},
      {"timeout a fraction", set("timeout_ms", json::Value::number("10.5")), kBad},
      {"timeout a string", set("timeout_ms", "1000"), kBad},
      {"timeout null", set("timeout_ms", nullptr), kBad},
      {"stdin closed", set("stdin_mode", "closed"), ""},
      {"stdin open", set("stdin_mode", "pipe"), "unsupported"},
      {"stdin not a string", set("stdin_mode", false), "unsupported"},
      {"tty false", set("tty", false), ""},
      {"tty true", set("tty", true), "unsupported"},
      {"tty a string", set("tty", "false"), "unsupported"},
      // The first failing check decides.
      {"target before argv", both(drop("target_id"), drop("argv")), kBad},
      {"cwd before env", both(set("cwd", "C:"), env({{"1", "x"}})), "invalid_cwd"},
      {"cwd before tty", both(set("cwd", "C:"), set("tty", true)), "invalid_cwd"},
      {"env before tty", both(env({{"1", "x"}}), set("tty", true)), kBad},
      {"timeout before stdin", both(set("timeout_ms", 0), set("stdin_mode", "x")), kBad},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = idText(++n);
    Message m = startMsg(id, json::Array{"true"});
    c.edit(m);
    handle(m);
    // The reply carries the request's identifier when it was a string.
    const auto* rid = m.at("request_id").asString();
    const std::string replyId = rid != nullptr ? *rid : "";
    Outcome o = collect(replyId);
    if (c.reason.empty()) {
      EXPECT_EQ(str(o.accepted, "type"), "exec_accepted");
      EXPECT_EQ(str(o.last, "type"), "exec_exit");
    } else {
      EXPECT_EQ(str(o.last, "type"), "exec_rejected");
      EXPECT_EQ(str(o.last, "reason"), c.reason);
      EXPECT_EQ(o.last.count("message"), 0u);
    }
  }
}

TEST_F(ExecServiceTest, PermissionDeniedWhateverTheRequestHolds) {
  service_ = make(false);
  Message good = startMsg(idText(1), json::Array{"true"});
  Message both = startMsg(idText(2), json::Array{"true"});
  both["shell"] = json::Object{{"program", "sh"}, {"command", "true"}};
  Message noId = startMsg("", json::Array{});
  noId["request_id"] = 12;
  for (const Message& m : {good, both, noId}) {
    handle(m);
    const std::string id = m.at("request_id").asString() ? *m.at("request_id").asString() : "";
    Message r = expect(id, "exec_rejected");
    EXPECT_EQ(str(r, "reason"), "permission_denied");
  }
  // A cancel is still claimed and does nothing.
  handle(Message{{"type", "exec_cancel"}, {"request_id", idText(1)}, {"signal", "KILL"}});
  EXPECT_FALSE(service_->Handle(Message{{"type", "exec_output"}}));
}

TEST_F(ExecServiceTest, ValidationOfTextsFromInsideTheAgent) {
  // Requests built inside the agent may hold bytes the codec never delivers.
  Rejection r;
  Message m = startMsg(idText(1), json::Array{"echo", std::string("\xff\xfe")});
  EXPECT_FALSE(validate(m, true, "", r));
  EXPECT_EQ(r.reason, "invalid_request");
  m = startMsg(idText(1), json::Array{"echo", "ok"});
  m["target_id"] = "anything";
  EXPECT_TRUE(validate(m, true, "", r)) << "an unknown identifier accepts any target";

  struct Case {
    std::string text;
    bool clean;
  };
  const Case cases[] = {
      {"plain", true},          {"caf\xc3\xa9", true},        {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true}, {std::string("a\0", 2), false}, {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false},   {"\xe2\x82", false},
      {"\x80", false},          {"\xf8\x88\x80\x80\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanText(c.text), c.clean) << c.text;
}

TEST_F(ExecServiceTest, ARunSendsBothStreamsInNumberedChunksAndOneExit) {
  const std::string id = idText(1);
  handle(shArgv(id, "head -c 100000 /dev/zero | tr '\\0' a; printf E >&2; exit 3"));
  Outcome o = collect(id);
  ASSERT_EQ(str(o.accepted, "type"), "exec_accepted");
  const auto pid = num(o.accepted, "remote_pid");
  ASSERT_TRUE(pid);
  EXPECT_EQ(o.out, std::string(100000, 'a'));
  EXPECT_EQ(o.err, "E");
  EXPECT_LE(o.maxChunk, kChunk);
  for (std::size_t i = 0; i < o.outSeq.size(); ++i) EXPECT_EQ(o.outSeq[i], std::int64_t(i));
  EXPECT_EQ(o.errSeq, std::vector<std::int64_t>{0});
  EXPECT_EQ(str(o.last, "type"), "exec_exit");
  EXPECT_EQ(num(o.last, "exit_code"), 3);
  EXPECT_EQ(str(o.last, "signal"), "");
  EXPECT_GE(num(o.last, "duration_ms").value_or(-1), 0);
  EXPECT_EQ(flag(o.last, "timed_out"), false);
  EXPECT_EQ(flag(o.last, "cancelled"), false);
  EXPECT_TRUE(waitUntil([&] { return service_->jobs() == 0; }));
  EXPECT_FALSE(processExists(static_cast<pid_t>(*pid)));  // collected
}

TEST_F(ExecServiceTest, AFifthJobIsBusyAndAnIdentifierInUseIsADuplicate) {
  std::vector<std::int64_t> pids;
  for (int i = 1; i <= 4; ++i) {
    handle(shArgv(idText(i), "exec sleep 1000"));
    pids.push_back(num(expect(idText(i), "exec_accepted"), "remote_pid").value_or(0));
  }
  handle(shArgv(idText(5), "exec sleep 1000"));
  Message busy = expect(idText(5), "exec_rejected");
  EXPECT_EQ(str(busy, "reason"), "busy");
  EXPECT_EQ(busy.count("message"), 0u);
  handle(shArgv(idText(2), "exec sleep 1000"));
  Message dup = expect(idText(2), "exec_rejected");
  EXPECT_EQ(str(dup, "reason"), "invalid_request");
  EXPECT_EQ(str(dup, "message"), "duplicate active request");

  for (int i = 1; i <= 4; ++i) {
    handle(Message{{"type", "exec_cancel"}, {"request_id", idText(i)}, {"signal", "KILL"}});
  }
  for (int i = 1; i <= 4; ++i) {
    Outcome o = collect(idText(i));
    EXPECT_EQ(str(o.last, "type"), "exec_exit");
    EXPECT_EQ(flag(o.last, "cancelled"), true);
  }
  EXPECT_TRUE(waitUntil([&] { return service_->jobs() == 0; }));
  for (std::int64_t pid : pids) EXPECT_FALSE(processExists(static_cast<pid_t>(pid)));
  // Forgotten jobs free their identifiers.
  handle(startMsg(idText(2), json::Array{"true"}));
  EXPECT_EQ(str(collect(idText(2)).last, "type"), "exec_exit");
}

TEST_F(ExecServiceTest, TimeOut) {
  const std::string id = idText(1);
  Message m = shArgv(id, "exec sleep 1000");
  m["timeout_ms"] = 200;
  handle(m);
  Outcome o = collect(id);
  EXPECT_EQ(str(o.last, "type"), "exec_exit");
  EXPECT_EQ(flag(o.last, "timed_out"), true);
  EXPECT_EQ(flag(o.last, "cancelled"), false);
  EXPECT_EQ(num(o.last, "exit_code"), 128 + 15);  // ended by the request to stop
}

TEST_F(ExecServiceTest, CancelTermLetsAProgramThatHandlesItEndWithItsOwnStatus) {
  const std::string id = idText(1);
  handle(shArgv(id, std::string("trap 'exit 0' TERM; ") + kWaiter));
  EXPECT_EQ(firstLine(id), "ready");
  handle(Message{{"type", "exec_cancel"}, {"request_id", id}, {"signal", "TERM"}});
  Outcome o = collect(id);
  EXPECT_EQ(str(o.last, "type"), "exec_exit");
  EXPECT_EQ(num(o.last, "exit_code"), 0);
  EXPECT_EQ(flag(o.last, "cancelled"), true);
  EXPECT_EQ(flag(o.last, "timed_out"), false);
}

TEST_F(ExecServiceTest, CancelTermKillsAProgramIgnoringItWithItsChild) {
  const std::string id = idText(1);
  // No signal member: the graceful stop too.
  handle(shArgv(id, "trap '' TERM; sleep 1000 & echo $!; wait"));
  const pid_t child = std::stoi(firstLine(id));
  ASSERT_TRUE(processRunning(child));
  handle(Message{{"type", "exec_cancel"}, {"request_id", id}});
  Outcome o = collect(id);
  EXPECT_EQ(str(o.last, "type"), "exec_exit");
  EXPECT_EQ(num(o.last, "exit_code"), 128 + 9);
  EXPECT_EQ(flag(o.last, "cancelled"), true);
  EXPECT_GE(num(o.last, "duration_ms").value_or(0), 2000);  // the grace was given
  EXPECT_TRUE(waitUntil([&] { return !processRunning(child); }));
}

TEST_F(ExecServiceTest, CancelKillSkipsTheRequestToStop) {
  const std::string id = idText(1);
  handle(shArgv(id, std::string("trap 'exit 0' TERM; ") + kWaiter));
  EXPECT_EQ(firstLine(id), "ready");
  handle(Message{{"type", "exec_cancel"}, {"request_id", id}, {"signal", "KILL"}});
  Outcome o = collect(id);
  EXPECT_EQ(num(o.last, "exit_code"), 128 + 9);  // not its own 0: it never saw TERM
  EXPECT_EQ(flag(o.last, "cancelled"), true);
  // Cancels of unknown jobs, or with members of the wrong type, do nothing.
  handle(Message{{"type", "exec_cancel"}, {"request_id", idText(77)}, {"signal", "KILL"}});
  handle(Message{{"type", "exec_cancel"}, {"request_id", 5}, {"signal", json::Array{}}});
  flush();
}

TEST_F(ExecServiceTest, OutputBeyondTheLimitEndsWithAnErrorAndNoExit) {
  const std::string id = idText(1);
  handle(shArgv(id, "head -c 20971520 /dev/zero; echo done >&2"));
  Outcome o = collect(id);
  EXPECT_LE(o.out.size() + o.err.size(), static_cast<std::size_t>(kMaxOutput));
  EXPECT_GT(o.out.size(), static_cast<std::size_t>(kMaxOutput) - kChunk);
  EXPECT_EQ(str(o.last, "type"), "exec_error");
  EXPECT_EQ(str(o.last, "code"), "output_limit_exceeded");
  EXPECT_EQ(o.last.count("message"), 0u);
  EXPECT_TRUE(waitUntil([&] { return service_->jobs() == 0; }));
  flush();
  for (const Message& m : later_) EXPECT_NE(str(m, "request_id"), id) << str(m, "type");
}

TEST_F(ExecServiceTest, OutputHeldOpenByALeftoverProcessEndsWithTheTimeLimit) {
  // The command ends at once, but a process it started keeps its output
  // open: the job ends at its time limit, and the leftover with it.
  const std::string id = idText(1);
  Message m = shArgv(id, "sleep 1000 & echo $!");
  m["timeout_ms"] = 300;
  handle(m);
  const pid_t child = std::stoi(firstLine(id));
  Outcome o = collect(id);
  EXPECT_EQ(str(o.last, "type"), "exec_exit");
  EXPECT_EQ(num(o.last, "exit_code"), 0);
  EXPECT_EQ(flag(o.last, "timed_out"), true);
  EXPECT_TRUE(waitUntil([&] { return !processRunning(child); }));
}

TEST_F(ExecServiceTest, ACommandThatClosesItsOutputStillEndsWithTheTimeLimit) {
  const std::string id = idText(1);
  Message m = shArgv(id, "exec >&- 2>&-; exec sleep 1000");
  m["timeout_ms"] = 300;
  handle(m);
  Outcome o = collect(id);
  EXPECT_EQ(str(o.last, "type"), "exec_exit");
  EXPECT_EQ(flag(o.last, "timed_out"), true);
}

TEST_F(ExecServiceTest, ProgramsThatCannotStartAreRefusedSpawnFailed) {
  testsupport::writeFile(tmp_ / "plain", "#!/bin/sh\necho hi\n");
  ::chmod((tmp_ / "plain").c_str(), 0644);
  const std::string programs[] = {"corvane-no-such-program", (tmp_ / "missing").string(),
                                  (tmp_ / "plain").string()};
  int n = 0;
  for (const std::string& p : programs) {
    const std::string id = idText(++n);
    handle(startMsg(id, json::Array{p}));
    Message r = expect(id, "exec_rejected");
    EXPECT_EQ(str(r, "reason"), "spawn_failed") << p;
    EXPECT_NE(str(r, "message"), "<absent>") << p;
  }
  EXPECT_TRUE(waitUntil([&] { return service_->jobs() == 0; }));
  // The service goes on serving.
  handle(startMsg(idText(9), json::Array{"echo", "still here"}));
  EXPECT_EQ(collect(idText(9)).out, "still here\n");
}

TEST_F(ExecServiceTest, CloseEndsEveryJobAndCollectsItsProcess) {
  const std::string id = idText(1);
  handle(shArgv(id, kWaiter));
  const auto pid = num(expect(id, "exec_accepted"), "remote_pid");
  ASSERT_TRUE(pid);
  // One more that is still starting when the service closes.
  const std::string late = idText(3);
  handle(shArgv(late, kWaiter));
  service_->Close();
  EXPECT_EQ(service_->jobs(), 0u);
  EXPECT_FALSE(processExists(static_cast<pid_t>(*pid)));
  for (const std::string& j : {id, late}) {
    Outcome o = collect(j);
    EXPECT_EQ(str(o.last, "type"), "exec_exit") << str(o.last, "code") << str(o.last, "message");
    EXPECT_EQ(flag(o.last, "cancelled"), true);
    EXPECT_EQ(flag(o.last, "timed_out"), false);
    if (j == late) {
      EXPECT_FALSE(processExists(static_cast<pid_t>(num(o.accepted, "remote_pid").value_or(0))));
    }
  }
  // Requests after the end are refused.
  handle(startMsg(idText(2), json::Array{"true"}));
  EXPECT_EQ(str(expect(idText(2), "exec_rejected"), "reason"), "busy");
}

}  // namespace
}  // namespace corvane::exec
