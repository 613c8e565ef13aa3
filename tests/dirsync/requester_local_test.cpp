// Syncs asked for by a local tool: the tool talks to the agent's local
// endpoint, the agent's sync service runs the sync through the relay, and
// the test relay plays the other endpoint over a directory of its own (its
// manifest, its directories and deletes, its File v1 answers and streams).
#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/ipc.h"
#include "support/runner.h"
#include "support/sync_target.h"

namespace corvane::dirsync {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using protocol::intMember;
using protocol::Message;
using protocol::textMember;
using testsupport::LocalTool;
using testsupport::readFile;
using testsupport::writeFile;

class LocalSyncTest : public testsupport::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    start();
    relay_session_ = acceptHello();
    ASSERT_NE(relay_session_, nullptr);
    target_ = std::make_unique<testsupport::SyncTarget>(*relay_session_);
  }
  void TearDown() override {
    target_.reset();
    RunnerTest::TearDown();
  }

  // Runs one sync through the local endpoint: the progress answers in
  // order ("phase:current") and the final answer, after which the agent
  // closes the connection.
  Message sync(Message request, std::vector<std::string>* progress = nullptr) {
    request["op"] = "sync_dir";
    request["target_id"] = "peer-1";
    request["path"] = remote_.string();
    request["local_path"] = local_.string();
    auto tool = LocalTool::dial(cfg_.IPCPath);
    if (tool == nullptr) return {};
    EXPECT_TRUE(tool->send(request));
    for (;;) {
      Message m = tool->answer();
      const std::string type = textMember(m, "type");
      if (type == "sync_progress") {
        if (progress != nullptr) {
          progress->push_back(textMember(m, "phase") + ":" + textMember(m, "current"));
        }
        continue;
      }
      EXPECT_TRUE(tool->closedByAgent());
      return m;
    }
  }

  fs::path local_ = dir_.sub("local");
  fs::path remote_ = dir_.sub("remote");
  std::unique_ptr<testrelay::AgentSession> relay_session_;
  std::unique_ptr<testsupport::SyncTarget> target_;
};

TEST_F(LocalSyncTest, PushAndPullASmallTreeWithDeletes) {
  writeFile(local_ / "a" / "b" / "deep.txt", "deep");
  writeFile(local_ / "top.bin", std::string(100000, 'x'));
  writeFile(local_ / "same.txt", "same");
  fs::create_directories(local_ / "emptydir");
  writeFile(remote_ / "same.txt", "same");
  fs::last_write_time(remote_ / "same.txt", fs::last_write_time(local_ / "same.txt"));
  writeFile(remote_ / "old.txt", "old");
  writeFile(remote_ / "olddir" / "inner.txt", "inner");

  std::vector<std::string> progress;
  Message m = sync({{"direction", "push"}, {"delete", true}}, &progress);
  ASSERT_EQ(textMember(m, "type"), "sync_complete")
      << textMember(m, "code") << " " << textMember(m, "message");
  EXPECT_EQ(intMember(m, "files_sent"), 2);
  EXPECT_EQ(intMember(m, "files_skipped"), 1);
  EXPECT_EQ(intMember(m, "files_failed"), 0);
  EXPECT_EQ(intMember(m, "dirs_created"), 3);  // a, a/b, emptydir
  EXPECT_EQ(intMember(m, "bytes_sent"), 100004);
  EXPECT_EQ(intMember(m, "files_deleted"), 3);  // old.txt, olddir/inner.txt, olddir
  EXPECT_EQ(intMember(m, "target_files_deleted"), 3);
  EXPECT_EQ(readFile(remote_ / "a" / "b" / "deep.txt"), "deep");
  EXPECT_EQ(readFile(remote_ / "top.bin"), std::string(100000, 'x'));
  EXPECT_TRUE(fs::is_directory(remote_ / "emptydir"));
  EXPECT_FALSE(fs::exists(remote_ / "old.txt"));
  EXPECT_FALSE(fs::exists(remote_ / "olddir"));
  // A phase line first, one per finished file, then deletes and finish.
  ASSERT_EQ(progress.size(), 6u);
  EXPECT_EQ(progress[0], "manifest:");
  EXPECT_EQ(progress[1], "transfer:");
  EXPECT_EQ(progress[4], "delete:");
  EXPECT_EQ(progress[5], "finish:");

  // Back the other way: what the target gained comes here, what only this
  // side has goes.
  writeFile(remote_ / "new" / "n.txt", "n");
  writeFile(local_ / "stray.txt", "s");
  m = sync({{"direction", "pull"}, {"delete", true}});
  ASSERT_EQ(textMember(m, "type"), "sync_complete")
      << textMember(m, "code") << " " << textMember(m, "message");
  EXPECT_EQ(intMember(m, "files_sent"), 1);
  EXPECT_EQ(intMember(m, "files_skipped"), 3);
  EXPECT_EQ(intMember(m, "files_deleted"), 1);
  EXPECT_EQ(readFile(local_ / "new" / "n.txt"), "n");
  EXPECT_FALSE(fs::exists(local_ / "stray.txt"));
}

TEST_F(LocalSyncTest, ADryRunListsThePlanAndChangesNothing) {
  writeFile(local_ / "a.txt", "a");
  writeFile(local_ / "d" / "b.txt", "b");
  writeFile(remote_ / "gone.txt", "g");
  const Message m = sync({{"direction", "push"}, {"delete", true}, {"dry_run", true}});
  ASSERT_EQ(textMember(m, "type"), "sync_complete") << textMember(m, "code");
  EXPECT_EQ(m.at("planned_transfers"), json::Value(json::Array{"a.txt", "d/b.txt"}));
  EXPECT_EQ(m.at("planned_deletes"), json::Value(json::Array{"gone.txt"}));
  EXPECT_EQ(intMember(m, "dirs_created"), 1);
  EXPECT_TRUE(fs::exists(remote_ / "gone.txt"));
  EXPECT_FALSE(fs::exists(remote_ / "a.txt"));
  EXPECT_FALSE(fs::exists(remote_ / "d"));
  // The target was told to forget the session, and was asked to delete
  // nothing even in its start.
  const auto seen = target_->seen();
  ASSERT_EQ(target_->typesSeen(), (std::vector<std::string>{"sync_start", "sync_cancel"}));
  EXPECT_EQ(*protocol::member(seen[0], "delete"), json::Value(false));
}

}  // namespace
}  // namespace corvane::dirsync
