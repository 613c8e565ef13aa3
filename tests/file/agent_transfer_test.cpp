// File transfers through the whole agent: the supervisor builds the file
// service and the data stream manager of each connection, dispatches File v1
// messages to the one and data streams to the other, and closes both when
// the connection ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "support/files.h"
#include "support/runner.h"
#include "testrelay/relay.h"

namespace corvane::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Message;

base::Context ctx(std::chrono::milliseconds d = 20s) {
  return base::Context::background().withTimeout(d);
}

std::string sha(std::string_view content) { return base::hexEncode(base::sha256(content)); }

std::string str(const Message& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end() || it->second.asString() == nullptr) return "<absent>";
  return *it->second.asString();
}

using corvane::testsupport::readFile;

bool emptyDir(const fs::path& dir) { return fs::directory_iterator(dir) == fs::directory_iterator(); }

protocol::CVDSHeader pushHeader(const std::string& id, std::uint64_t length) {
  protocol::CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = protocol::kCVDSDirectionPush;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID = *base::Uuid::parseCanonical(id);
  h.Length = length;
  return h;
}

class AgentTransferTest : public testsupport::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    root_ = dir_.sub("root");
    cfg_.FileRoots = {root_.string()};
    start();
    session_ = acceptAgent();
  }

  void TearDown() override {
    RunnerTest::TearDown();
    EXPECT_TRUE(status_);
  }

  std::unique_ptr<testrelay::AgentSession> acceptAgent() { return acceptHello(); }

  Message offer(const std::string& id, const std::string& direction, const fs::path& path,
                std::string_view content) {
    return Message{{"type", "file_offer"},
                   {"request_id", id},
                   {"direction", direction},
                   {"path", path.string()},
                   {"size", static_cast<std::int64_t>(content.size())},
                   {"sha256", sha(content)}};
  }

  fs::path root_;
  std::unique_ptr<testrelay::AgentSession> session_;
};

TEST_F(AgentTransferTest, PushAndPullThroughTheAgent) {
  ASSERT_NE(session_, nullptr);
  const std::string pushId = "11111111-2222-4333-8444-555555555555";
  const std::string content = "through the agent";
  ASSERT_TRUE(session_->send(offer(pushId, "push", root_ / "in.txt", content)));
  auto accept = session_->receiveType(ctx(), "file_accept");
  ASSERT_TRUE(accept) << accept.error().text();
  auto s = session_->openDataStream(ctx(), pushHeader(pushId, content.size()));
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->write(ctx(), base::asBytes(content)));
  ASSERT_TRUE((*s)->finish());
  auto complete = session_->receiveType(ctx(), "file_complete");
  ASSERT_TRUE(complete) << complete.error().text();
  EXPECT_EQ(str(*complete, "request_id"), pushId);
  EXPECT_EQ(readFile(root_ / "in.txt"), content);

  const std::string pullId = "11111111-2222-4333-8444-666666666666";
  ASSERT_TRUE(session_->send(offer(pullId, "pull", root_ / "in.txt", "")));
  auto pullAccept = session_->receiveType(ctx(), "file_accept");
  ASSERT_TRUE(pullAccept) << pullAccept.error().text();
  EXPECT_EQ(str(*pullAccept, "sha256"), sha(content));
  auto out = session_->acceptStream(ctx());
  ASSERT_TRUE(out) << out.error().text();
  std::string got;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = (*out)->read(ctx(), buf);
    if (!n) {
      EXPECT_TRUE(base::is(n.error(), base::kEOF)) << n.error().text();
      break;
    }
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  ASSERT_EQ(got.size(), protocol::kCVDSHeaderSize + content.size());
  EXPECT_EQ(got.substr(protocol::kCVDSHeaderSize), content);
  EXPECT_EQ(static_cast<std::uint8_t>(got[6]), protocol::kCVDSDirectionPull);
}

TEST_F(AgentTransferTest, ConnectionEndingDuringAPushLeavesNoFile) {
  ASSERT_NE(session_, nullptr);
  const std::string id = "11111111-2222-4333-8444-777777777777";
  const std::string content = "0123456789";
  ASSERT_TRUE(session_->send(offer(id, "push", root_ / "cut.txt", content)));
  ASSERT_TRUE(session_->receiveType(ctx(), "file_accept"));
  EXPECT_FALSE(emptyDir(root_));  // the temporary file
  auto s = session_->openDataStream(ctx(), pushHeader(id, content.size()));
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->write(ctx(), base::asBytes(content.substr(0, 4))));
  session_->close(0, "gone");
  // The agent notices, closes the connection's services and dials again.
  auto again = acceptAgent();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(emptyDir(root_));
}

}  // namespace
}  // namespace corvane::file
