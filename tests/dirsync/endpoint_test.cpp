// The sync endpoint through the whole agent: the test relay plays the
// requesting endpoint and drives Sync v1 (and File v1 pushes) on real
// directories below the agent's file root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "support/files.h"
#include "support/runner.h"

namespace corvane::dirsync {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using protocol::Message;
using testsupport::writeFile;

constexpr const char* kID = "11111111-2222-4333-8444-555555555555";
constexpr const char* kID2 = "11111111-2222-4333-8444-666666666666";
constexpr const char* kID3 = "11111111-2222-4333-8444-777777777777";

base::Context ctx(std::chrono::milliseconds d = 20s) {
  return base::Context::background().withTimeout(d);
}

std::string str(const Message& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end() || it->second.asString() == nullptr) return "<absent>";
  return *it->second.asString();
}

std::int64_t num(const Message& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end()) return -1;
  return it->second.asInt64().value_or(-1);
}

bool boolean(const Message& m, const char* key) {
  const auto it = m.find(key);
  return it != m.end() && it->second.asBool() != nullptr && *it->second.asBool();
}

// One element of "dirs" (built member by member: g++ 12 warns wrongly about
// a braced object pushed in a loop).
json::Value dirEntry(const std::string& path, std::optional<std::int64_t> mode = std::nullopt) {
  json::Value v;
  v["path"] = path;
  if (mode) v["mode"] = *mode;
  return v;
}

struct Block {
  std::int64_t seq = -1;
  bool final = false;
  std::vector<std::string> paths;
  std::vector<std::string> skipped;  // "path:reason"
  std::size_t estimate = 0;          // path + digest + 80 per entry
  json::Array entries;
};

class EndpointTest : public testsupport::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    root_ = dir_.sub("root");
    cfg_.FileRoots = {root_.string()};
  }
  void run(bool allowDelete = true) {
    cfg_.AllowDelete = allowDelete;
    start();
    relay_session_ = acceptHello();
    ASSERT_NE(relay_session_, nullptr);
  }
  void TearDown() override {
    RunnerTest::TearDown();
    EXPECT_TRUE(status_);
  }

  void send(const Message& m) { ASSERT_TRUE(relay_session_->send(m)); }

  Message startMsg(const std::string& id, const std::string& direction, const fs::path& path,
                json::Object extra = {}) {
    Message m{{"type", "sync_start"}, {"request_id", id}, {"target_id", "peer"},
              {"direction", direction}, {"path", path.string()}};
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  }

  // The next Sync v1 message from the agent.
  Message next() {
    for (;;) {
      auto m = relay_session_->receive(ctx());
      EXPECT_TRUE(m) << m.error().text();
      if (!m) return {};
      if (str(*m, "type").starts_with("sync_")) return *m;
    }
  }

  // The manifest blocks of id, up to the final one; a "sync_error" instead
  // ends the list with an empty block and is kept in error_.
  std::vector<Block> manifest(const std::string& id) {
    std::vector<Block> out;
    for (;;) {
      const Message m = next();
      EXPECT_EQ(str(m, "request_id"), id);
      if (str(m, "type") != "sync_manifest") {
        error_ = m;
        ADD_FAILURE() << "not a manifest block: " << str(m, "type") << " " << str(m, "code")
                      << " " << str(m, "message");
        return out;
      }
      Block b;
      b.seq = num(m, "seq");
      b.final = boolean(m, "final");
      const json::Array* es = m.at("entries").asArray();
      EXPECT_NE(es, nullptr);
      if (es == nullptr) return out;
      b.entries = *es;
      for (const json::Value& e : *es) {
        const std::string p = *e.find("path")->asString();
        b.paths.push_back(p);
        const json::Value* sha = e.find("sha256");
        b.estimate += p.size() + (sha != nullptr ? 64 : 0) + 80;
      }
      if (auto it = m.find("skipped"); it != m.end()) {
        for (const json::Value& s : *it->second.asArray()) {
          b.skipped.push_back(*s.find("path")->asString() + ":" + *s.find("reason")->asString());
        }
      }
      const bool final = b.final;
      out.push_back(std::move(b));
      if (final) return out;
    }
  }

  std::vector<std::string> allPaths(const std::vector<Block>& blocks) {
    std::vector<std::string> out;
    for (const Block& b : blocks) out.insert(out.end(), b.paths.begin(), b.paths.end());
    return out;
  }

  void expectError(const std::string& id, const char* code, const char* message) {
    const Message m = next();
    EXPECT_EQ(str(m, "type"), "sync_error");
    EXPECT_EQ(str(m, "request_id"), id);
    EXPECT_EQ(str(m, "code"), code);
    EXPECT_EQ(str(m, "message"), message);
  }

  void finish(const std::string& id, std::int64_t scanned, std::int64_t deleted) {
    send(Message{{"type", "sync_finish"}, {"request_id", id}});
    const Message m = next();
    EXPECT_EQ(str(m, "type"), "sync_complete") << str(m, "code") << " " << str(m, "message");
    EXPECT_EQ(str(m, "request_id"), id);
    EXPECT_EQ(num(m, "entries_scanned"), scanned);
    EXPECT_EQ(num(m, "files_deleted"), deleted);
  }

  fs::path root_;
  std::unique_ptr<testrelay::AgentSession> relay_session_;
  Message error_;
};

TEST_F(EndpointTest, StartIsCheckedInOrder) {
  run(false);
  struct Case {
    Message start;
    const char* id;  // as echoed
    const char* code;
    const char* message;
  };
  const std::string root = root_.string();
  const auto base = [&](json::Object extra) { return startMsg(kID, "pull", root_, std::move(extra)); };
  std::vector<std::string> many(65, "x");
  json::Array tooMany(many.begin(), many.end());
  const Case kCases[] = {
      {startMsg("11111111-2222-4333-8444-55555555555A", "sync", root_),
       "11111111-2222-4333-8444-55555555555A", "invalid_request",
       "request_id must be a lowercase UUID"},
      {startMsg("11111111-2222-4333-8444-55555555555", "pull", root_),
       "11111111-2222-4333-8444-55555555555", "invalid_request",
       "request_id must be a lowercase UUID"},
      {startMsg(kID, "sync", root_, {{"delete", "yes"}}), kID, "invalid_request",
       "direction must be push or pull"},
      {startMsg(kID, "pull", "", {{"delete", "yes"}}), kID, "invalid_request", "path is required"},
      {base({{"delete", "yes"}, {"checksum", "no"}}), kID, "invalid_request",
       "delete must be a boolean"},
      {base({{"delete", true}, {"checksum", "no"}}), kID, "unsupported",
       "delete is disabled by policy"},
      {base({{"checksum", "no"}, {"exclude", "x"}}), kID, "invalid_request",
       "checksum must be a boolean"},
      {base({{"exclude", "x"}}), kID, "invalid_request", "exclude must be an array"},
      {base({{"exclude", tooMany}}), kID, "invalid_request", "too many exclude patterns"},
      {base({{"exclude", json::Array{1}}}), kID, "invalid_request",
       "exclude entries must be strings"},
      {base({{"exclude", json::Array{"a//b"}}, {"timeout_ms", 0}}), kID, "invalid_request",
       "invalid exclude pattern"},
      {base({{"timeout_ms", 0}}), kID, "invalid_request", "timeout_ms out of range"},
      {base({{"timeout_ms", 3600001}}), kID, "invalid_request", "timeout_ms out of range"},
      {base({{"timeout_ms", "5"}}), kID, "invalid_request", "timeout_ms out of range"},
      {startMsg(kID, "pull", dir_.path()), kID, "path_outside_root", "unsafe file path"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.message);
    send(c.start);
    expectError(c.id, c.code, c.message);
  }
  // The bounds themselves are accepted.
  send(base({{"timeout_ms", 3600000}}));
  EXPECT_EQ(manifest(kID).size(), 1u);
  send(startMsg(kID2, "pull", root_, {{"timeout_ms", 1}}));
  const Message m = next();
  // One millisecond may pass before the walk ends: then it is a time-out.
  if (str(m, "type") == "sync_error") {
    EXPECT_EQ(str(m, "code"), "timeout");
    EXPECT_EQ(str(m, "message"), "<absent>");
  } else {
    EXPECT_EQ(str(m, "type"), "sync_manifest");
  }
}

TEST_F(EndpointTest, PullSendsTheManifestAndFinishCompletesOnce) {
  writeFile(root_ / "tree" / "b.txt", "bee");
  writeFile(root_ / "tree" / "a" / "x.txt", "ex");
  fs::create_symlink(dir_.path(), root_ / "tree" / "link");
  run();
  send(startMsg(kID, "pull", root_ / "tree", {{"checksum", true}}));
  const auto blocks = manifest(kID);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].seq, 0);
  EXPECT_EQ(allPaths(blocks), (std::vector<std::string>{"a", "a/x.txt", "b.txt"}));
  EXPECT_EQ(blocks[0].skipped, std::vector<std::string>{"link:symlink"});
  const json::Value& dirEntry = blocks[0].entries[0];
  EXPECT_EQ(*dirEntry.find("type")->asString(), "dir");
  EXPECT_EQ(dirEntry.find("size"), nullptr);
  EXPECT_EQ(dirEntry.find("sha256"), nullptr);
  const json::Value& f = blocks[0].entries[2];
  EXPECT_EQ(*f.find("type")->asString(), "file");
  EXPECT_EQ(f.find("size")->asInt64(), 3);
  EXPECT_EQ(*f.find("sha256")->asString(), base::hexEncode(base::sha256("bee")));
  EXPECT_TRUE(f.find("mtime_ms")->asInt64());
  finish(kID, 3, 0);
  // Ended: neither a second finish nor a cancel is answered; the next
  // answer is the one to the probe after them.
  send(Message{{"type", "sync_finish"}, {"request_id", kID}});
  send(Message{{"type", "sync_cancel"}, {"request_id", kID}});
  send(startMsg(kID, "sync", root_));
  expectError(kID, "invalid_request", "direction must be push or pull");
}

TEST_F(EndpointTest, ManifestBlocksHoldAtMost512EntriesAndAboutHalfAMegabyte) {
  for (int i = 0; i < 513; ++i) std::ofstream(root_ / ("f" + std::to_string(i)));
  const std::string longName(240, 'n');
  const fs::path deep = root_ / "long" / longName / longName / longName;
  fs::create_directories(deep);
  for (int i = 0; i < 600; ++i) std::ofstream(deep / ("file-" + std::to_string(i)));
  run();
  send(startMsg(kID, "pull", root_, {{"exclude", json::Array{"/long"}}}));
  auto blocks = manifest(kID);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].paths.size(), 512u);
  EXPECT_FALSE(blocks[0].final);
  EXPECT_EQ(blocks[1].paths.size(), 1u);
  EXPECT_EQ(blocks[1].seq, 1);
  EXPECT_TRUE(blocks[1].final);
  finish(kID, 513, 0);

  send(startMsg(kID2, "pull", root_ / "long"));
  blocks = manifest(kID2);
  ASSERT_GE(blocks.size(), 2u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].seq, static_cast<std::int64_t>(i));
    EXPECT_EQ(blocks[i].final, i + 1 == blocks.size());
    EXPECT_LE(blocks[i].estimate, 393216u);
    total += blocks[i].paths.size();
  }
  EXPECT_LT(blocks[0].paths.size(), 512u);
  EXPECT_EQ(total, 603u);
  finish(kID2, 603, 0);
}

TEST_F(EndpointTest, PushCreatesAMissingRootAndAThirdSessionIsBusy) {
  run();
  send(startMsg(kID, "push", root_ / "new"));
  const auto blocks = manifest(kID);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].final);
  EXPECT_TRUE(blocks[0].entries.empty());
  EXPECT_TRUE(fs::is_directory(root_ / "new"));
  EXPECT_EQ(fs::status(root_ / "new").permissions() & fs::perms::others_write, fs::perms::none);

  send(startMsg(kID, "pull", root_));
  expectError(kID, "invalid_request", "duplicate request_id");
  send(startMsg(kID2, "pull", root_));
  manifest(kID2);
  send(startMsg(kID3, "pull", root_));
  expectError(kID3, "busy", "too many concurrent sync sessions");
  // A cancelled session frees its place at once.
  send(Message{{"type", "sync_cancel"}, {"request_id", kID}});
  const Message cancelled = next();
  EXPECT_EQ(str(cancelled, "type"), "sync_error");
  EXPECT_EQ(str(cancelled, "code"), "cancelled");
  EXPECT_EQ(str(cancelled, "message"), "<absent>");
  send(startMsg(kID3, "pull", root_));
  manifest(kID3);
}

TEST_F(EndpointTest, PushedFilesWaitForTheDirectoryBlocksBeforeThem) {
  run();
  send(startMsg(kID, "push", root_ / "dst"));
  manifest(kID);
  json::Array dirs;
  std::string deepest;
  for (int i = 0; i < 512; ++i) {
    deepest += (i == 0 ? "" : "/") + std::string("d");
    if (deepest.size() > 900) deepest = "w" + std::to_string(i);
    dirs.push_back(dirEntry(deepest, 0700));
  }
  send(Message{{"type", "sync_mkdir"}, {"request_id", kID}, {"seq", 0}, {"final", true},
               {"dirs", dirs}});
  // The file lands in the last directory of the block, offered right after it.
  const std::string content = "after the directories";
  const std::string fileID = "22222222-2222-4333-8444-555555555555";
  send(Message{{"type", "file_offer"}, {"request_id", fileID}, {"direction", "push"},
               {"path", (root_ / "dst" / deepest / "f.txt").string()},
               {"size", static_cast<std::int64_t>(content.size())},
               {"sha256", base::hexEncode(base::sha256(content))}});
  auto accept = relay_session_->receive(ctx());
  ASSERT_TRUE(accept) << accept.error().text();
  EXPECT_EQ(str(*accept, "type"), "file_accept") << str(*accept, "code") << " "
                                                 << str(*accept, "message");
  EXPECT_TRUE(fs::is_directory(root_ / "dst" / "d" / "d"));
  EXPECT_EQ(fs::status(root_ / "dst" / "d").permissions() & fs::perms::all, fs::perms(0700));
  finish(kID, 0, 0);
}

TEST_F(EndpointTest, DeletesTakeOnlyManifestPathsAndCheckTheWholeBlockFirst) {
  writeFile(root_ / "t" / "d" / "f.txt", "f");
  fs::create_directories(root_ / "t" / "d" / "e");
  writeFile(root_ / "t" / "keep.txt", "k");
  writeFile(root_ / "t" / "gone.txt", "g");
  run();
  send(startMsg(kID, "push", root_ / "t", {{"delete", true}}));
  manifest(kID);
  fs::remove(root_ / "t" / "gone.txt");  // no longer there: passed over
  send(Message{{"type", "sync_mkdir"}, {"request_id", kID}, {"dirs", json::Array{
      json::Object{{"path", "made"}}}}});
  send(Message{{"type", "sync_delete"}, {"request_id", kID}, {"seq", 0}, {"final", true},
               {"paths", json::Array{"d/f.txt", "d/e", "d", "gone.txt", "made"}}});
  finish(kID, 5, 4);
  EXPECT_FALSE(fs::exists(root_ / "t" / "d"));
  EXPECT_FALSE(fs::exists(root_ / "t" / "made"));
  EXPECT_TRUE(fs::exists(root_ / "t" / "keep.txt"));

  // A path the manifest did not have refuses the whole block.
  writeFile(root_ / "t" / "later.txt", "l");
  send(startMsg(kID2, "push", root_ / "t", {{"delete", true}}));
  manifest(kID2);
  writeFile(root_ / "t" / "new.txt", "n");
  send(Message{{"type", "sync_delete"}, {"request_id", kID2},
               {"paths", json::Array{"keep.txt", "new.txt"}}});
  expectError(kID2, "delete_refused", "path was not in this endpoint's manifest");
  EXPECT_TRUE(fs::exists(root_ / "t" / "keep.txt"));
  EXPECT_TRUE(fs::exists(root_ / "t" / "new.txt"));
}

TEST_F(EndpointTest, ANonEmptyDirectoryEndsTheSessionAfterTheRemovalsBeforeIt) {
  writeFile(root_ / "t" / "d" / "f.txt", "f");
  writeFile(root_ / "t" / "a.txt", "a");
  run();
  send(startMsg(kID, "push", root_ / "t", {{"delete", true}}));
  manifest(kID);
  writeFile(root_ / "t" / "d" / "arrived-later.txt", "x");
  send(Message{{"type", "sync_delete"}, {"request_id", kID},
               {"paths", json::Array{"a.txt", "d/f.txt", "d"}}});
  expectError(kID, "delete_refused", "refusing to remove a non-empty directory");
  EXPECT_FALSE(fs::exists(root_ / "t" / "a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "t" / "d" / "f.txt"));
  EXPECT_TRUE(fs::exists(root_ / "t" / "d" / "arrived-later.txt"));
}

TEST_F(EndpointTest, DeletingNeedsAllowDelete) {
  writeFile(root_ / "t" / "a.txt", "a");
  run(false);
  send(startMsg(kID, "push", root_ / "t"));
  manifest(kID);
  send(Message{{"type", "sync_delete"}, {"request_id", kID}, {"paths", json::Array{"a.txt"}}});
  expectError(kID, "unsupported", "delete is disabled by policy");
  EXPECT_TRUE(fs::exists(root_ / "t" / "a.txt"));
}

// Blocks from the other endpoint are outside input: every broken one ends the
// session with its code and changes nothing outside the session's tree.
TEST_F(EndpointTest, BrokenBlocksEndTheSessionAndTouchNothingOutside) {
  writeFile(dir_.path() / "outside" / "victim.txt", "v");
  writeFile(root_ / "t" / "file.txt", "f");
  writeFile(root_ / "t" / "swapped" / "x", "x");
  fs::create_symlink(dir_.path() / "outside", root_ / "t" / "link");
  run();
  struct Case {
    const char* type;
    const char* member;
    json::Value value;
    const char* code;
    const char* message;
  };
  std::vector<std::string> many(513, "file.txt");
  json::Array tooMany(many.begin(), many.end());
  json::Array tooManyDirs;
  for (int i = 0; i < 513; ++i) tooManyDirs.push_back(dirEntry("x"));
  const Case kCases[] = {
      {"sync_mkdir", "dirs", "x", "invalid_request", "dirs must be an array"},
      {"sync_mkdir", "dirs", tooManyDirs, "invalid_request", "too many dirs in one block"},
      {"sync_mkdir", "dirs", json::Array{"x"}, "invalid_request", "dir entry must be an object"},
      {"sync_mkdir", "dirs", json::Array{json::Object{{"path", "../escape"}}}, "invalid_request",
       "invalid dir path"},
      {"sync_mkdir", "dirs", json::Array{json::Object{{"path", "/abs"}}}, "invalid_request",
       "invalid dir path"},
      {"sync_mkdir", "dirs", json::Array{json::Object{{"path", "link/x"}}}, "path_outside_root",
       "unsafe file path"},
      {"sync_mkdir", "dirs", json::Array{json::Object{{"path", "file.txt/sub"}}},
       "not_a_directory", nullptr},
      {"sync_delete", "paths", "x", "invalid_request", "paths must be an array"},
      {"sync_delete", "paths", tooMany, "invalid_request", "too many paths in one block"},
      {"sync_delete", "paths", json::Array{"file.txt", "a//b"}, "delete_refused",
       "invalid path in delete block"},
      {"sync_delete", "paths", json::Array{"file.txt", 7}, "delete_refused",
       "invalid path in delete block"},
      {"sync_delete", "paths", json::Array{"file.txt", "../outside/victim.txt"},
       "delete_refused", "invalid path in delete block"},
      {"sync_delete", "paths", json::Array{"file.txt", "link"}, "delete_refused",
       "path was not in this endpoint's manifest"},
      {"sync_delete", "paths", json::Array{"file.txt", "swapped"}, "delete_refused",
       "refusing to delete a symlink"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.code);
    fs::remove_all(root_ / "t" / "swapped");
    fs::create_directories(root_ / "t" / "swapped");
    send(startMsg(kID, "push", root_ / "t", {{"delete", true}}));
    manifest(kID);
    // The directory of the manifest is now a link to the outside.
    fs::remove_all(root_ / "t" / "swapped");
    fs::create_symlink(dir_.path() / "outside", root_ / "t" / "swapped");
    send(Message{{"type", c.type}, {"request_id", kID}, {c.member, c.value}});
    const Message m = next();
    EXPECT_EQ(str(m, "type"), "sync_error");
    EXPECT_EQ(str(m, "code"), c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(str(m, "message"), c.message);
    }
    EXPECT_TRUE(fs::exists(root_ / "t" / "file.txt"));
    EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "victim.txt"));
    EXPECT_FALSE(fs::exists(dir_.path() / "outside" / "x"));
    EXPECT_FALSE(fs::exists(root_ / "escape"));
    EXPECT_FALSE(fs::exists(dir_.path() / "abs"));
    fs::remove(root_ / "t" / "swapped");
  }
}

}  // namespace
}  // namespace corvane::dirsync
