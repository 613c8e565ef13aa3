// The requester against the target role of a second service: each one's
// sender hands its messages to the other's Handle, as two agents on one
// relay would see them. File transfers are plain local copies here; the
// real ones (File v1) have tests of their own.
#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <mutex>

#include "dirsync/service.h"
#include "support/files.h"

namespace corvane::dirsync {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using protocol::Message;
using testsupport::readFile;
using testsupport::writeFile;

constexpr const char* kID = "11111111-2222-4333-8444-555555555555";

std::string str(const Message& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end() || it->second.asString() == nullptr) return "<absent>";
  return *it->second.asString();
}
std::int64_t num(const Message& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? -1 : it->second.asInt64().value_or(-1);
}

class RequesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The target's answers go to the requester; what the requester sends
    // goes to the target unless a test intercepts it.
    target_ = Service::New([this](const Message& m) {
      requester_->Handle(m);
      return base::Status();
    }, {remote_.string()}, true);
    requester_ = Service::New([this](const Message& m) {
      {
        std::lock_guard lock(mu_);
        sent_.push_back(str(m, "type"));
      }
      if (intercept_ && intercept_(m)) return base::Status();
      target_->Handle(m);
      return base::Status();
    }, {}, false);
    requester_->SetFiles([this](const base::Context&, const std::string& id, Message req) {
      // As the file service does: a pushed file waits for the directory
      // blocks before it.
      if (auto barrier = target_->PendingDirectoryWork()) barrier->wait(base::Context::background());
      const fs::path remote = str(req, "path");
      const fs::path local = str(req, "local_path");
      std::error_code ec;
      if (failPath_.empty() || remote.filename() != failPath_) {
        // The modification time travels with the file, as in File v1.
        const bool push = str(req, "direction") == "push";
        const fs::path& from = push ? local : remote;
        const fs::path& to = push ? remote : local;
        if (fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
          fs::last_write_time(to, fs::last_write_time(from), ec);
        }
      } else {
        ec = std::make_error_code(std::errc::io_error);
      }
      return Message{{"type", ec ? "file_error" : "file_complete"}, {"request_id", id}};
    });
  }
  void TearDown() override {
    requester_->Close();
    target_->Close();
  }

  Message run(json::Object extra) {
    Message req{{"target_id", "peer"}, {"path", remote_.string()}, {"local_path", local_.string()}};
    for (auto& [k, v] : extra) req[k] = v;
    return requester_->RunLocal(base::Context::background(), kID, req, [this](const Message& p) {
      std::lock_guard lock(mu_);
      phases_.push_back(str(p, "phase") + ":" + str(p, "current"));
    });
  }

  testsupport::TempDir dir_;
  fs::path local_ = dir_.sub("local");
  fs::path remote_ = dir_.sub("remote");
  std::shared_ptr<Service> target_;
  std::shared_ptr<Service> requester_;
  std::function<bool(const Message&)> intercept_;
  std::string failPath_;
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::vector<std::string> phases_;
};

TEST_F(RequesterTest, PushAndPullASmallTreeWithDeletes) {
  writeFile(local_ / "a" / "x.txt", "x");
  writeFile(local_ / "b.txt", "b");
  // Whole seconds: the stand-in transfer above copies the time with the
  // C++ library, which on Windows keeps only seconds, and the files must
  // compare equal afterwards.
  const auto whole = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());
  fs::last_write_time(local_ / "a" / "x.txt", whole);
  fs::last_write_time(local_ / "b.txt", whole);
  writeFile(remote_ / "old.txt", "o");
  fs::create_directories(remote_ / "olddir" / "inner");
  Message m = run({{"direction", "push"}, {"delete", true}});
  EXPECT_EQ(str(m, "type"), "sync_complete") << str(m, "code") << " " << str(m, "message");
  EXPECT_EQ(num(m, "files_sent"), 2);
  EXPECT_EQ(num(m, "dirs_created"), 1);
  EXPECT_EQ(num(m, "files_deleted"), 3);
  EXPECT_EQ(num(m, "target_files_deleted"), 3);
  EXPECT_EQ(num(m, "target_entries_scanned"), 3);
  EXPECT_EQ(readFile(remote_ / "a" / "x.txt"), "x");
  EXPECT_FALSE(fs::exists(remote_ / "old.txt"));
  EXPECT_FALSE(fs::exists(remote_ / "olddir"));

  writeFile(remote_ / "new" / "n.txt", "n");
  m = run({{"direction", "pull"}, {"delete", true}});
  EXPECT_EQ(str(m, "type"), "sync_complete") << str(m, "code") << " " << str(m, "message");
  EXPECT_EQ(readFile(local_ / "new" / "n.txt"), "n");
  EXPECT_EQ(num(m, "files_skipped"), 2);
}

TEST_F(RequesterTest, ADryRunPlansAndChangesNothing) {
  writeFile(local_ / "a.txt", "a");
  writeFile(remote_ / "gone.txt", "g");
  const Message m = run({{"direction", "push"}, {"delete", true}, {"dry_run", true}});
  EXPECT_EQ(str(m, "type"), "sync_complete");
  EXPECT_TRUE(m.at("dry_run").asBool() && *m.at("dry_run").asBool());
  EXPECT_EQ(m.at("planned_transfers"), json::Value(json::Array{"a.txt"}));
  EXPECT_EQ(m.at("planned_deletes"), json::Value(json::Array{"gone.txt"}));
  EXPECT_TRUE(m.at("conflicts").isNull());
  EXPECT_TRUE(fs::exists(remote_ / "gone.txt"));
  EXPECT_FALSE(fs::exists(remote_ / "a.txt"));
  EXPECT_EQ(sent_, (std::vector<std::string>{"sync_start", "sync_cancel"}));
}

TEST_F(RequesterTest, OneFailedTransferSkipsTheDeletes) {
  writeFile(local_ / "ok.txt", "o");
  writeFile(local_ / "bad.txt", "b");
  writeFile(remote_ / "extra.txt", "e");
  failPath_ = "bad.txt";
  const Message m = run({{"direction", "push"}, {"delete", true}});
  EXPECT_EQ(str(m, "type"), "sync_complete");
  EXPECT_EQ(num(m, "files_failed"), 1);
  EXPECT_EQ(num(m, "files_deleted"), 0);
  EXPECT_TRUE(fs::exists(remote_ / "extra.txt"));
  EXPECT_NE(std::find(phases_.begin(), phases_.end(), "delete:skipped: transfers failed"),
            phases_.end());
}

TEST_F(RequesterTest, ManifestProtocolErrorsAndAMissingAnswer) {
  struct Case {
    Message answer;  // sent instead of the target's manifest; empty: none to sync_finish
    const char* code;
    const char* message;
  };
  const Case kCases[] = {
      {Message{{"type", "sync_manifest"}, {"request_id", kID}, {"seq", 1}, {"final", true}},
       "manifest_protocol_error", "manifest seq is not contiguous"},
      {Message{{"type", "sync_complete"}, {"request_id", kID}}, "manifest_protocol_error",
       "target completed before sending a manifest"},
      {Message{{"type", "sync_manifest"}, {"request_id", kID}, {"seq", 0}, {"final", true},
               {"entries", json::Array{json::Object{{"path", "../x"}, {"type", "file"}}}}},
       "manifest_protocol_error", "invalid entry path"},
      {Message{{"type", "sync_manifest"}, {"request_id", kID}, {"seq", 0}, {"final", true},
               {"entries", json::Array{json::Object{{"path", "x"}, {"type", "file"}}}}},
       "manifest_protocol_error", "file entry needs a non-negative size"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    intercept_ = [&](const Message& m) {
      if (str(m, "type") == "sync_start") requester_->Handle(c.answer);
      return true;
    };
    const Message m = run({{"direction", "push"}});
    EXPECT_EQ(str(m, "code"), c.code);
    EXPECT_EQ(str(m, "message"), c.message);
  }
  // The target answers the start but never the finish.
  intercept_ = [&](const Message& m) { return str(m, "type") == "sync_finish"; };
  const Message m = run({{"direction", "push"}, {"timeout_ms", 300}});
  EXPECT_EQ(str(m, "code"), "timeout");
  EXPECT_EQ(str(m, "message"), "no terminal from target");
}

TEST_F(RequesterTest, RequestsAreChecked) {
  EXPECT_EQ(str(run({{"direction", "sync"}}), "message"), "direction must be push or pull");
  Message req{{"direction", "push"}, {"target_id", "peer"}, {"path", remote_.string()}};
  EXPECT_EQ(str(requester_->RunLocal(base::Context::background(), kID, req, nullptr), "message"),
            "target_id, path and local_path are required");
  local_ = dir_.path() / "missing";
  EXPECT_EQ(str(run({{"direction", "push"}}), "code"), "not_a_directory");
  const Message pulled = run({{"direction", "pull"}});
  EXPECT_EQ(str(pulled, "type"), "sync_complete");
  EXPECT_TRUE(fs::is_directory(local_));
}

}  // namespace
}  // namespace corvane::dirsync
