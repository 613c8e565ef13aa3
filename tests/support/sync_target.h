// The other endpoint of a directory sync, played by the test relay over a
// real directory of its own: it answers the agent's "sync_start" with that
// directory's manifest, applies "sync_mkdir" and "sync_delete", takes pushed
// files and serves pulled ones over data streams as File v1 does, and
// answers "sync_finish" and "sync_cancel". The remote sync root the agent
// names is a real path here, so a test can look at what arrived.
//
//   testsupport::SyncTarget target(*relay_session_);
//   ... a local tool asks for a sync with "path": remote.string() ...
//   EXPECT_EQ(target.typesSeen(), ...);
//
// While it lives it is the only reader of the session's control messages;
// every message it read is kept for the test (seen()). Failures to serve
// the agent are test failures.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "protocol/protocol.h"
#include "support/files.h"
#include "testrelay/relay.h"

namespace corvane::testsupport {

class SyncTarget {
 public:
  explicit SyncTarget(testrelay::AgentSession& session) : session_(session) {
    control_ = std::jthread([this] { controlLoop(); });
    streams_ = std::jthread([this] { streamLoop(); });
  }
  ~SyncTarget() {
    life_.cancel();
    control_.join();
    streams_.join();
  }
  SyncTarget(const SyncTarget&) = delete;
  SyncTarget& operator=(const SyncTarget&) = delete;

  // Every control message read from the agent so far, oldest first.
  std::vector<protocol::Message> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // While held, "sync_start" is read but not answered: the agent's sync
  // waits for the manifest (to cancel it there).
  void holdManifest(bool hold) { hold_ = hold; }

  std::vector<std::string> typesSeen() {
    std::vector<std::string> types;
    for (const auto& m : seen()) types.push_back(protocol::textMember(m, "type"));
    return types;
  }

 private:
  using Message = protocol::Message;

  static std::int64_t mtimeMs(const std::filesystem::path& p) {
    const auto sys = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(p));
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  }
  static void setMtimeMs(const std::filesystem::path& p, std::int64_t ms) {
    const std::chrono::sys_time<std::chrono::milliseconds> sys{std::chrono::milliseconds(ms)};
    std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(sys));
  }
  static std::string sha(std::string_view bytes) { return base::hexEncode(base::sha256(bytes)); }
  static bool flag(const Message& m, const char* key) {
    const base::json::Value* v = protocol::member(m, key);
    return v != nullptr && v->asBool() != nullptr && *v->asBool();
  }

  void reply(Message m) {
    const base::Status st = session_.send(m);
    if (!st && !life_.done()) ADD_FAILURE() << "sync target: send failed: " << st.error().text();
  }

  // The manifest of the root in one block, as the agent's own target sends
  // it for a small tree.
  void onStart(const Message& m) {
    const std::string id = protocol::textMember(m, "request_id");
    root_ = protocol::textMember(m, "path");
    base::json::Array entries;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::filesystem::path& p = it->path();
      const std::string rel = std::filesystem::relative(p, root_).generic_string();
      const auto perms =
          static_cast<std::int64_t>(it->status().permissions() & std::filesystem::perms::mask);
      if (it->is_directory()) {
        entries.emplace_back(base::json::Object{{"path", rel}, {"type", "dir"}, {"mode", perms}});
      } else if (it->is_regular_file()) {
        base::json::Object e{{"path", rel},
                             {"type", "file"},
                             {"size", static_cast<std::int64_t>(it->file_size())},
                             {"mtime_ms", mtimeMs(p)},
                             {"mode", perms}};
        if (flag(m, "checksum")) e["sha256"] = sha(readFile(p));
        entries.emplace_back(std::move(e));
      }
    }
    if (ec) {
      reply({{"type", "sync_error"},
             {"request_id", id},
             {"code", "not_a_directory"},
             {"message", ec.message()}});
      return;
    }
    scanned_ = static_cast<std::int64_t>(entries.size());
    reply({{"type", "sync_manifest"},
           {"request_id", id},
           {"seq", 0},
           {"final", true},
           {"entries", std::move(entries)}});
  }

  void onMkdir(const Message& m) {
    const base::json::Value* dirs = protocol::member(m, "dirs");
    if (dirs == nullptr || dirs->asArray() == nullptr) return;
    for (const auto& d : *dirs->asArray()) {
      if (d.asObject() == nullptr) continue;
      std::error_code ec;
      std::filesystem::create_directory(root_ / protocol::textMember(*d.asObject(), "path"), ec);
      if (ec) ADD_FAILURE() << "sync target: mkdir: " << ec.message();
    }
  }

  void onDelete(const Message& m) {
    const base::json::Value* paths = protocol::member(m, "paths");
    if (paths == nullptr || paths->asArray() == nullptr) return;
    for (const auto& p : *paths->asArray()) {
      std::error_code ec;
      if (p.asString() != nullptr && std::filesystem::remove(root_ / *p.asString(), ec)) {
        ++deleted_;
      }
    }
  }

  void onOffer(const Message& m) {
    const std::string id = protocol::textMember(m, "request_id");
    const std::filesystem::path path = protocol::textMember(m, "path");
    if (protocol::textMember(m, "direction") == "push") {
      {
        std::lock_guard lock(mu_);
        pushes_[id] = m;
      }
      reply({{"type", "file_accept"}, {"request_id", id}, {"offset", 0}});
      return;
    }
    const std::string content = readFile(path);
    reply({{"type", "file_accept"},
           {"request_id", id},
           {"offset", 0},
           {"size", static_cast<std::int64_t>(content.size())},
           {"sha256", sha(content)},
           {"mode", 0644},
           {"mtime_ms", mtimeMs(path)}});
    protocol::CVDSHeader h;
    h.Kind = protocol::kCVDSKindFile;
    h.Direction = protocol::kCVDSDirectionPull;
    h.Flags = protocol::kCVDSFlags;
    h.RequestID = *base::Uuid::parseCanonical(id);
    h.Length = content.size();
    auto s = session_.openDataStream(life_, h);
    if (!s) {
      ADD_FAILURE() << "sync target: data stream: " << s.error().text();
      return;
    }
    if (!(*s)->write(life_, base::asBytes(content)) || !(*s)->finish()) {
      ADD_FAILURE() << "sync target: writing " << path;
    }
  }

  void controlLoop() {
    for (;;) {
      auto m = session_.receive(life_);
      if (!m) return;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(*m);
      }
      const std::string type = protocol::textMember(*m, "type");
      const std::string id = protocol::textMember(*m, "request_id");
      if (type == "sync_start") {
        if (!hold_) onStart(*m);
      } else if (type == "sync_mkdir") {
        onMkdir(*m);
      } else if (type == "sync_delete") {
        onDelete(*m);
      } else if (type == "file_offer") {
        onOffer(*m);
      } else if (type == "sync_finish") {
        reply({{"type", "sync_complete"},
               {"request_id", id},
               {"entries_scanned", scanned_},
               {"files_deleted", deleted_}});
        deleted_ = 0;
      } else if (type == "sync_cancel") {
        reply({{"type", "sync_error"}, {"request_id", id}, {"code", "cancelled"}});
      }
    }
  }

  // Pushed files: the header names the offer, the bytes follow.
  void streamLoop() {
    for (;;) {
      auto s = session_.acceptStream(life_);
      if (!s) return;
      std::string got;
      std::uint8_t buf[65536];
      for (;;) {
        auto n = (*s)->read(life_, buf);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf), *n);
      }
      if (got.size() < protocol::kCVDSHeaderSize) {
        ADD_FAILURE() << "sync target: short data stream";
        continue;
      }
      auto h = protocol::ParseCVDSHeader(
          base::asBytes(std::string_view(got).substr(0, protocol::kCVDSHeaderSize)));
      if (!h) {
        ADD_FAILURE() << "sync target: " << h.error().text();
        continue;
      }
      const std::string id = h->RequestID.text();
      Message offer;
      {
        std::lock_guard lock(mu_);
        offer = pushes_[id];
      }
      const std::string content = got.substr(protocol::kCVDSHeaderSize);
      const std::filesystem::path path = protocol::textMember(offer, "path");
      std::error_code ec;
      if (std::filesystem::is_directory(path.parent_path(), ec)) {
        writeFile(path, content);
        setMtimeMs(path, protocol::intMember(offer, "mtime_ms").value_or(0));
        reply({{"type", "file_complete"},
               {"request_id", id},
               {"size", static_cast<std::int64_t>(content.size())},
               {"sha256", sha(content)}});
      } else {
        // The directory blocks come first; a missing parent is a fault.
        reply({{"type", "file_error"},
               {"request_id", id},
               {"code", "io_error"},
               {"message", "parent directory missing"}});
      }
    }
  }

  testrelay::AgentSession& session_;
  const base::Context life_ = base::Context::background().withCancel();
  // Only the control thread touches these three.
  std::filesystem::path root_;
  std::int64_t scanned_ = 0;
  std::int64_t deleted_ = 0;
  std::atomic<bool> hold_ = false;
  std::mutex mu_;
  std::vector<Message> seen_;              // guarded by mu_
  std::map<std::string, Message> pushes_;  // guarded by mu_
  std::jthread control_;
  std::jthread streams_;
};

}  // namespace corvane::testsupport
