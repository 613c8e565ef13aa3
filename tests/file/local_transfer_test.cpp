// Copies started by a local tool: the tool talks to the agent's local
// endpoint, the agent's file service offers the transfer through the relay,
// and the test relay plays the other endpoint (its answers, its streams).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "support/files.h"
#include "support/ipc.h"
#include "support/runner.h"
#include "testrelay/relay.h"

namespace corvane::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::intMember;
using protocol::Message;
using protocol::textMember;
using testsupport::LocalTool;
using testsupport::readFile;
using testsupport::writeFile;

base::Context ctx(std::chrono::milliseconds d = 20s) {
  return base::Context::background().withTimeout(d);
}

std::string sha(std::string_view content) { return base::hexEncode(base::sha256(content)); }

protocol::CVDSHeader header(const std::string& id, std::uint8_t direction, std::uint64_t length) {
  protocol::CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = direction;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID = *base::Uuid::parseCanonical(id);
  h.Length = length;
  return h;
}

// Everything the agent wrote on a stream it opened.
std::string readAll(const std::shared_ptr<quic::Stream>& s) {
  std::string got;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = s->read(ctx(), buf);
    if (!n) {
      EXPECT_TRUE(base::is(n.error(), base::kEOF)) << n.error().text();
      return got;
    }
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
}

bool onlyEntry(const fs::path& dir, const std::string& name) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names == std::vector<std::string>{name};
}

class LocalTransferTest : public testsupport::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    local_ = dir_.sub("local");
    cfg_.MaxFile = 1 << 20;
    start();
    relay_session_ = acceptHello();
    ASSERT_NE(relay_session_, nullptr);
  }

  // A tool that has sent a copy request.
  std::unique_ptr<LocalTool> copy(Message request) {
    request["op"] = "file_copy";
    request["target_id"] = "peer-1";
    auto t = LocalTool::dial(cfg_.IPCPath);
    EXPECT_TRUE(t->send(request));
    return t;
  }

  Message offer() {
    auto m = relay_session_->receiveType(ctx(), "file_offer");
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : Message{};
  }

  // The agent's next message of a type, which must come.
  Message from(std::string_view type) {
    auto m = relay_session_->receiveType(ctx(), type);
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : Message{};
  }

  fs::path local_;
  std::unique_ptr<testrelay::AgentSession> relay_session_;
};

TEST_F(LocalTransferTest, Push) {
  for (const std::string& content : {std::string("pushed through the agent"), std::string()}) {
    SCOPED_TRACE(content.size());
    const fs::path src = local_ / "src.txt";
    writeFile(src, content);
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    auto tool = copy({{"direction", "push"},
                      {"path", "/remote/dst.txt"},
                      {"local_path", src.string()},
                      {"overwrite", true}});
    const Message o = offer();
    const std::string id = textMember(o, "request_id");
    EXPECT_TRUE(base::Uuid::parseCanonical(id));
    EXPECT_EQ(textMember(o, "direction"), "push");
    EXPECT_EQ(textMember(o, "path"), "/remote/dst.txt");
    EXPECT_EQ(textMember(o, "target_id"), "peer-1");
    EXPECT_EQ(intMember(o, "size"), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(textMember(o, "sha256"), sha(content));
    EXPECT_EQ(intMember(o, "mode"), 0640);
    EXPECT_EQ(*protocol::member(o, "overwrite")->asBool(), true);
    EXPECT_EQ(protocol::member(o, "local_path"), nullptr);
    EXPECT_EQ(protocol::member(o, "op"), nullptr);

    Message p = tool->answer();
    EXPECT_EQ(textMember(p, "type"), "file_progress");
    EXPECT_EQ(intMember(p, "bytes"), 0);
    EXPECT_EQ(intMember(p, "total"), static_cast<std::int64_t>(content.size()));

    ASSERT_TRUE(relay_session_->send({{"type", "file_accept"}, {"request_id", id}, {"offset", 0}}));
    auto stream = relay_session_->acceptStream(ctx());
    ASSERT_TRUE(stream) << stream.error().text();
    const std::string got = readAll(*stream);
    ASSERT_EQ(got.size(), protocol::kCVDSHeaderSize + content.size());
    auto h = protocol::ParseCVDSHeader(base::asBytes(got).first(protocol::kCVDSHeaderSize));
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, header(id, protocol::kCVDSDirectionPush, content.size()));
    EXPECT_EQ(got.substr(protocol::kCVDSHeaderSize), content);

    p = tool->answer();
    EXPECT_EQ(intMember(p, "bytes"), static_cast<std::int64_t>(content.size()));
    const Message complete{{"type", "file_complete"},
                           {"request_id", id},
                           {"size", static_cast<std::int64_t>(content.size())},
                           {"sha256", sha(content)}};
    ASSERT_TRUE(relay_session_->send(complete));
    EXPECT_EQ(tool->answer(), complete);  // the other endpoint's answer, as it came
    EXPECT_TRUE(tool->closedByAgent());
  }
}

TEST_F(LocalTransferTest, Pull) {
  const std::string content = "pulled through the agent";
  const fs::path dst = local_ / "dst.txt";
  auto tool = copy({{"direction", "pull"}, {"path", "/remote/src.txt"}, {"local_path", dst.string()}});
  const Message o = offer();
  const std::string id = textMember(o, "request_id");
  EXPECT_EQ(intMember(o, "size"), 0);
  EXPECT_EQ(protocol::member(o, "local_path"), nullptr);
  ASSERT_TRUE(relay_session_->send({{"type", "file_accept"},
                                    {"request_id", id},
                                    {"offset", 0},
                                    {"size", static_cast<std::int64_t>(content.size())},
                                    {"sha256", sha(content)},
                                    {"mode", 0604},
                                    {"mtime_ms", 1700000000123}}));
  Message p = tool->answer();
  EXPECT_EQ(intMember(p, "bytes"), 0);
  EXPECT_EQ(intMember(p, "total"), static_cast<std::int64_t>(content.size()));
  auto s = relay_session_->openDataStream(
      ctx(), header(id, protocol::kCVDSDirectionPull, content.size()));
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->write(ctx(), base::asBytes(content)));
  ASSERT_TRUE((*s)->finish());
  // This side received the bytes: it tells the other endpoint too.
  const Message done = from("file_complete");
  EXPECT_EQ(textMember(done, "request_id"), id);
  p = tool->answer();
  EXPECT_EQ(textMember(p, "type"), "file_progress");
  EXPECT_EQ(intMember(p, "bytes"), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(tool->answer(), done);
  EXPECT_TRUE(tool->closedByAgent());
  EXPECT_EQ(readFile(dst), content);
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_TRUE(onlyEntry(local_, "dst.txt"));
}

TEST_F(LocalTransferTest, RefusedBeforeAnythingIsSent) {
  struct Case {
    Message request;
    std::string code;
    std::string message;
  };
  const Case kCases[] = {
      {{{"direction", "PUSH"}, {"path", "/r"}, {"local_path", "/etc/hostname"}},
       "invalid_request", "invalid direction"},
      {{{"direction", "push"}, {"path", "/r"}, {"local_path", (local_ / "missing").string()}},
       "io_error", "unsafe file path"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    auto tool = copy(c.request);
    const Message m = tool->answer();
    EXPECT_EQ(textMember(m, "type"), "file_error");
    EXPECT_EQ(textMember(m, "code"), c.code);
    EXPECT_EQ(textMember(m, "message"), c.message);
    EXPECT_TRUE(tool->closedByAgent());
  }
  // Nothing reached the relay: the next message is this probe's answer.
  ASSERT_TRUE(relay_session_->send({{"type", "e2e_ping"}}));
  auto next = relay_session_->receive(ctx());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(textMember(*next, "type"), "e2e_pong");
}

TEST_F(LocalTransferTest, AnswersThatEndAPull) {
  const fs::path existing = local_ / "existing.txt";
  writeFile(existing, "keep me");
  struct Case {
    std::string name;
    bool overwrite;
    Message answer;  // request_id is added
    std::string code;
    std::string message;
  };
  const Case kCases[] = {
      {"existing.txt", false,
       {{"type", "file_accept"}, {"offset", 0}, {"size", 4}, {"sha256", sha("abcd")}},
       "io_error", ": File exists"},  // the platform's text of the error
      {"big.txt", false,
       {{"type", "file_accept"}, {"offset", 0}, {"size", (1 << 20) + 1}, {"sha256", sha("")}},
       "invalid_request", "invalid accepted size"},
      {"refused.txt", false,
       {{"type", "file_error"}, {"code", "path_outside_root"}, {"message", "unsafe file path"}},
       "path_outside_root", "unsafe file path"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto tool = copy({{"direction", "pull"},
                      {"path", "/remote/x"},
                      {"local_path", (local_ / c.name).string()},
                      {"overwrite", c.overwrite}});
    const std::string id = textMember(offer(), "request_id");
    Message answer = c.answer;
    answer["request_id"] = id;
    ASSERT_TRUE(relay_session_->send(answer));
    const Message m = tool->answer();
    EXPECT_EQ(textMember(m, "type"), "file_error");
    EXPECT_EQ(textMember(m, "code"), c.code);
    EXPECT_TRUE(textMember(m, "message").find(c.message) != std::string::npos)
        << textMember(m, "message");
    EXPECT_TRUE(tool->closedByAgent());
  }
  EXPECT_EQ(readFile(existing), "keep me");
  EXPECT_TRUE(onlyEntry(local_, "existing.txt"));
}

TEST_F(LocalTransferTest, CancelAndTimeLimitTellTheOtherEndpoint) {
  struct Case {
    std::string name;
    std::int64_t timeoutMs;
    bool cancelLine;
    std::string code;
    std::string message;
  };
  const Case kCases[] = {
      {"cancel", 0, true, "cancelled", "context canceled"},
      {"timeout", 1, false, "stream_timeout", "context deadline exceeded"},
  };
  const fs::path src = local_ / "src.txt";
  writeFile(src, "data");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Message request{{"direction", "push"}, {"path", "/remote/x"}, {"local_path", src.string()}};
    if (c.timeoutMs > 0) request["timeout_ms"] = c.timeoutMs;
    auto tool = copy(request);
    const std::string id = textMember(offer(), "request_id");
    EXPECT_EQ(textMember(tool->answer(), "type"), "file_progress");
    if (c.cancelLine) {
      ASSERT_TRUE(tool->send({{"type", "file_cancel"}}));
    }
    const Message m = tool->answer();
    EXPECT_EQ(textMember(m, "code"), c.code);
    EXPECT_EQ(textMember(m, "message"), c.message);
    EXPECT_EQ(from("file_cancel"), (Message{{"type", "file_cancel"}, {"request_id", id}}));
    EXPECT_TRUE(tool->closedByAgent());
  }
}

TEST_F(LocalTransferTest, ConnectionEndingWhileWaiting) {
  auto tool = copy({{"direction", "pull"},
                    {"path", "/remote/x"},
                    {"local_path", (local_ / "never.txt").string()}});
  ASSERT_FALSE(textMember(offer(), "request_id").empty());
  relay_session_->close(0, "gone");
  const Message m = tool->answer();
  EXPECT_EQ(textMember(m, "code"), "connection_lost");
  EXPECT_EQ(textMember(m, "message"), "connection closed");
  EXPECT_TRUE(tool->closedByAgent());
  EXPECT_TRUE(fs::is_empty(local_));
}

}  // namespace
}  // namespace corvane::file
