// The requester side of Sync v1: a sync of a local directory with one on
// another endpoint, for a local program.
#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "base/encoding.h"
#include "base/log.h"
#include "base/path.h"
#include "dirsync/compare.h"
#include "dirsync/service.h"

namespace corvane::dirsync {

namespace json = base::json;
using base::Error;
using base::Status;
using protocol::Message;
using protocol::member;
using protocol::textMember;

namespace {

// How long an aborted run waits for the target's last word.
constexpr auto kAbortWait = std::chrono::seconds(5);
// File transfers of one run at once.
constexpr std::size_t kWorkers = 4;

Message syncErr(const std::string& id, std::string_view code, std::string_view message) {
  Message m{{"type", "sync_error"}, {"request_id", id}, {"code", code}};
  if (!message.empty()) m["message"] = message;
  return m;
}

// A member that counts only when it is a boolean true.
bool flag(const Message& m, std::string_view key) {
  const json::Value* v = member(m, key);
  return v != nullptr && v->asBool() != nullptr && *v->asBool();
}

std::optional<base::Sha256Digest> digestOf(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  auto bytes = base::hexDecode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  base::Sha256Digest d{};
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

json::Value pathArray(const std::vector<std::string>& paths) {
  json::Array a(paths.begin(), paths.end());
  return a;
}

}  // namespace

base::Result<std::vector<Entry>> parseEntries(const json::Value* entries) {
  std::vector<Entry> out;
  if (entries == nullptr) return out;
  const json::Array* list = entries->asArray();
  if (list == nullptr) return Error("entries must be an array");
  out.reserve(list->size());
  for (const json::Value& v : *list) {
    if (v.asObject() == nullptr) return Error("entry must be an object");
    Entry e;
    const json::Value* p = v.find("path");
    if (p != nullptr && p->asString() != nullptr) e.Path = *p->asString();
    if (!validRelative(e.Path)) return Error("invalid entry path");
    const json::Value* t = v.find("type");
    const std::string* type = t != nullptr ? t->asString() : nullptr;
    if (type != nullptr && *type == "file") {
      e.Type = EntryType::kFile;
    } else if (type != nullptr && *type == "dir") {
      e.Type = EntryType::kDir;
    } else {
      return Error("entry type must be file or dir");
    }
    if (const auto mode = integer(v.find("mode")); mode && *mode >= 0 && *mode <= 07777) {
      e.Mode = static_cast<std::uint32_t>(*mode);
    }
    if (const json::Value* sha = v.find("sha256"); sha != nullptr && sha->asString() != nullptr) {
      // A text that is not a digest of ours can never be equal to one: it
      // counts as none.
      e.SHA256 = digestOf(*sha->asString());
    }
    if (!e.isDir()) {
      const auto size = integer(v.find("size"));
      if (!size || *size < 0) return Error("file entry needs a non-negative size");
      const auto mtime = integer(v.find("mtime_ms"));
      if (!mtime || *mtime < 0) return Error("file entry needs a non-negative mtime_ms");
      e.Size = *size;
      e.MtimeMS = *mtime;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// One local sync.
struct Service::run {
  std::string id;
  std::string direction;
  std::string targetID;
  std::string targetRoot;
  std::string localRoot;
  std::int64_t timeoutMS = kDefaultTimeoutMS;
  base::Context ctx;
  std::shared_ptr<Queue> queue;
  Progress progress;
  std::mutex mu;  // guards the counters below
  std::int64_t filesSent = 0;
  std::int64_t filesSkipped = 0;
  std::int64_t filesFailed = 0;
  std::int64_t filesDeleted = 0;
  std::int64_t dirsCreated = 0;
  std::int64_t bytesSent = 0;
  std::int64_t filesTotal = 0;

  void report(std::string_view phase, std::string_view current = "") {
    if (!progress) return;
    Message m{{"type", "sync_progress"}, {"request_id", id}, {"phase", phase},
              {"current", current}};
    {
      std::lock_guard lock(mu);
      m["files_total"] = filesTotal;
      m["files_done"] = filesSent + filesFailed;
      m["bytes_done"] = bytesSent;
    }
    progress(m);
  }
};

void Service::CancelLocal(const std::string& id) {
  [[maybe_unused]] const Status st = emit(Message{{"type", "sync_cancel"}, {"request_id", id}});
}

Message Service::RunLocal(const base::Context& parent, const std::string& id,
                          const Message& request, const Progress& progress) {
  const std::string direction = textMember(request, "direction");
  if (direction != "push" && direction != "pull") {
    return syncErr(id, "invalid_request", "direction must be push or pull");
  }
  run r;
  r.id = id;
  r.direction = direction;
  r.targetID = textMember(request, "target_id");
  r.targetRoot = textMember(request, "path");
  r.localRoot = textMember(request, "local_path");
  r.progress = progress;
  if (r.targetID.empty() || r.targetRoot.empty() || r.localRoot.empty()) {
    return syncErr(id, "invalid_request", "target_id, path and local_path are required");
  }
  auto exclude = stringList(member(request, "exclude"));
  if (!exclude) return syncErr(id, "invalid_request", exclude.error().text());
  auto matcher = NewMatcher(*exclude);
  if (!matcher) return syncErr(id, "invalid_request", "invalid exclude pattern");
  auto timeout = timeoutOf(member(request, "timeout_ms"));
  if (!timeout) return syncErr(id, "invalid_request", "timeout_ms out of range");
  r.timeoutMS = *timeout;
  const bool dryRun = flag(request, "dry_run");
  const bool del = flag(request, "delete");
  const bool checksum = flag(request, "checksum");

  r.ctx = parent.withTimeout(std::chrono::milliseconds(r.timeoutMS));
  // On every way out: the run's context ends and its queue goes.
  struct Cleanup {
    Service* s;
    run& r;
    ~Cleanup() {
      r.ctx.cancel();
      std::lock_guard lock(s->mu_);
      s->local_.erase(r.id);
      s->localFailed_.erase(r.id);
    }
  } cleanup{this, r};

  r.report("manifest");
  const Tree local{{}, r.localRoot, false};
  if (direction == "pull") {
    if (const Status st = EnsureRoot(local); !st && !isNotEmpty(st.error())) {
      return syncErr(id, "io_error", st.error().text());
    }
  }
  auto localManifest = Walk(local, *matcher, checksum, kMaxEntries, r.ctx);
  if (!localManifest) {
    return syncErr(id, walkCode(localManifest.error()), localManifest.error().text());
  }
  r.queue = std::make_shared<Queue>(kLocalQueue);
  {
    std::lock_guard lock(mu_);
    local_.insert_or_assign(id, r.queue);
  }
  Message start{{"type", "sync_start"},     {"request_id", id},
                {"target_id", r.targetID},  {"direction", direction},
                {"path", r.targetRoot},     {"timeout_ms", r.timeoutMS}};
  start["delete"] = json::Value(del && !dryRun);
  start["checksum"] = json::Value(checksum);
  if (!exclude->empty()) start["exclude"] = json::Value(json::Array(exclude->begin(), exclude->end()));
  if (const Status st = emit(start); !st) {
    return syncErr(id, "connection_lost", st.error().text());
  }
  Manifest target;
  if (auto failed = collectManifest(r, target)) return *failed;

  const Plan plan = direction == "push" ? Compare(*localManifest, target, checksum, del)
                                        : Compare(target, *localManifest, checksum, del);
  if (dryRun) {
    CancelLocal(id);
    [[maybe_unused]] const auto last = waitTerminal(r, r.ctx);
    Message m{{"type", "sync_complete"}, {"request_id", id}, {"files_sent", 0},
              {"files_skipped", plan.Unchanged}, {"files_failed", 0}, {"files_deleted", 0},
              {"bytes_sent", 0}};
    m["dry_run"] = json::Value(true);
    m["dirs_created"] = static_cast<std::int64_t>(plan.Dirs.size());
    m["planned_transfers"] = pathArray(planPaths(plan.Transfers));
    m["planned_deletes"] = plan.Deletes.empty() ? json::Value() : pathArray(plan.Deletes);
    m["conflicts"] = plan.Conflicts.empty() ? json::Value() : pathArray(plan.Conflicts);
    return m;
  }
  if (const Status st = createDirs(r, plan.Dirs); !st) {
    abort(r);
    return syncErr(id, "io_error", st.error().text());
  }
  {
    std::lock_guard lock(r.mu);
    r.dirsCreated = static_cast<std::int64_t>(plan.Dirs.size());
    r.filesTotal = static_cast<std::int64_t>(plan.Transfers.size());
  }
  r.report("transfer");
  runTransfers(r, plan.Transfers);
  r.filesSkipped = plan.Unchanged;
  if (r.ctx.done()) {
    abort(r);
    return syncErr(id, "timeout", "");
  }
  if (del && !plan.Deletes.empty()) {
    if (r.filesFailed == 0) {
      r.report("delete");
      auto deleted = applyDeletes(r, plan.Deletes);
      if (!deleted) {
        abort(r);
        return syncErr(id, "io_error", deleted.error().text());
      }
      r.filesDeleted = *deleted;
    } else {
      r.report("delete", "skipped: transfers failed");
    }
  }
  r.report("finish");
  if (const Status st = emit(Message{{"type", "sync_finish"}, {"request_id", id}}); !st) {
    return syncErr(id, "connection_lost", st.error().text());
  }
  const auto terminal = waitTerminal(r, r.ctx);
  if (!terminal) return syncErr(id, "timeout", "no terminal from target");
  if (textMember(*terminal, "type") == "sync_error") return *terminal;
  Message m{{"type", "sync_complete"},       {"request_id", id},
            {"files_sent", r.filesSent},     {"files_skipped", r.filesSkipped},
            {"files_failed", r.filesFailed}, {"files_deleted", r.filesDeleted},
            {"dirs_created", r.dirsCreated}, {"bytes_sent", r.bytesSent}};
  if (const json::Value* v = member(*terminal, "entries_scanned")) m["target_entries_scanned"] = *v;
  if (const json::Value* v = member(*terminal, "files_deleted")) m["target_files_deleted"] = *v;
  return m;
}

std::optional<Message> Service::collectManifest(run& r, Manifest& out) {
  std::int64_t expected = 0;
  // A peer that lists a path twice sends a manifest no plan can follow.
  std::unordered_set<std::string> seen;
  auto refuse = [&](std::string_view code, std::string_view message) {
    CancelLocal(r.id);
    return syncErr(r.id, code, message);
  };
  for (;;) {
    auto m = r.queue->take(r.ctx);
    if (!m) return syncErr(r.id, "timeout", "waiting for manifest");
    const std::string type = textMember(*m, "type");
    if (type == "sync_error") return *m;
    if (type == "sync_complete") {
      return syncErr(r.id, "manifest_protocol_error", "target completed before sending a manifest");
    }
    if (type != "sync_manifest") continue;
    const auto seq = integer(member(*m, "seq"));
    if (!seq || *seq != expected) return refuse("manifest_protocol_error", "manifest seq is not contiguous");
    auto entries = parseEntries(member(*m, "entries"));
    if (!entries) return refuse("manifest_protocol_error", entries.error().text());
    if (out.Entries.size() + entries->size() > kMaxEntries) return refuse("too_many_entries", "");
    for (Entry& e : *entries) {
      if (!seen.insert(e.Path).second) {
        return refuse("manifest_protocol_error", "duplicate entry path");
      }
      out.Entries.push_back(std::move(e));
    }
    if (const json::Value* sk = member(*m, "skipped"); sk != nullptr && sk->asArray() != nullptr) {
      for (const json::Value& s : *sk->asArray()) {
        if (s.asObject() == nullptr) continue;
        const json::Value* p = s.find("path");
        const json::Value* why = s.find("reason");
        out.Skipped.push_back(Skip{p != nullptr && p->asString() ? *p->asString() : "",
                                   why != nullptr && why->asString() ? *why->asString() : ""});
      }
    }
    if (flag(*m, "final")) return std::nullopt;
    ++expected;
  }
}

Status Service::createDirs(run& r, const std::vector<Entry>& dirs) {
  if (r.direction == "pull") {
    // Parents come first in the plan; each is made below the local root
    // without following a link, like every change the peer's manifest
    // asks for.
    const Tree local{{}, r.localRoot, false};
    for (const Entry& d : dirs) {
      if (base::Error err = r.ctx.err()) return err;
      CORVANE_RETURN_IF_ERROR(MkdirUnder(local, d.Path, d.Mode != 0 ? d.Mode : 0755u));
    }
    return base::ok();
  }
  for (std::size_t at = 0, seq = 0; at < dirs.size(); ++seq) {
    json::Array block;
    for (; at < dirs.size() && block.size() < kMaxBlockItems; ++at) {
      json::Value d;
      d["path"] = dirs[at].Path;
      d["mode"] = dirs[at].Mode;
      block.push_back(std::move(d));
    }
    Message m{{"type", "sync_mkdir"}, {"request_id", r.id}, {"seq", static_cast<std::int64_t>(seq)}};
    m["final"] = json::Value(at == dirs.size());
    m["dirs"] = json::Value(std::move(block));
    CORVANE_RETURN_IF_ERROR(emit(m));
  }
  return base::ok();
}

void Service::runTransfers(run& r, const std::vector<Entry>& transfers) {
  if (transfers.empty()) return;
  FileTransfer files;
  {
    std::lock_guard lock(mu_);
    files = files_;
  }
  if (!files) {
    std::lock_guard lock(r.mu);
    r.filesFailed += static_cast<std::int64_t>(transfers.size());
    return;
  }
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      if (r.ctx.done()) return;  // files not handed out are not counted
      const std::size_t i = next.fetch_add(1);
      if (i >= transfers.size()) return;
      const Entry& e = transfers[i];
      bool sent = false;
      if (!r.ctx.done()) {
        auto uuid = base::Uuid::random();
        if (uuid) {
          Message req{{"target_id", r.targetID},
                      {"direction", r.direction},
                      {"path", base::cleanPath(r.targetRoot + "/" + e.Path)},
                      {"local_path", base::cleanPlatformPath(r.localRoot + "/" + e.Path)},
                      {"timeout_ms", r.timeoutMS}};
          req["overwrite"] = json::Value(true);
          const Message result = files(r.ctx, uuid->text(), std::move(req));
          sent = textMember(result, "type") == "file_complete";
        }
      }
      {
        std::lock_guard lock(r.mu);
        if (sent) {
          ++r.filesSent;
          r.bytesSent += e.Size;
        } else {
          ++r.filesFailed;
        }
      }
      r.report("transfer", e.Path);
    }
  };
  const std::size_t n = std::min(kWorkers, transfers.size());
  {
    base::TaskGroup workers(r.ctx);
    for (std::size_t w = 1; w < n; ++w) {
      // A worker that cannot be made leaves its share to the others.
      if (const Status st = workers.start([&](const base::Context&) { worker(); }); !st) break;
    }
    worker();
    workers.wait();
  }
}

base::Result<std::int64_t> Service::applyDeletes(run& r, const std::vector<std::string>& paths) {
  if (r.direction == "pull") {
    const Tree local{{}, r.localRoot, false};
    std::int64_t removed = 0;
    for (const std::string& p : paths) {
      if (base::Error err = r.ctx.err()) return err;
      const Status st = RemoveUnder(local, p);
      if (!st) {
        if (base::is(st.error(), base::kNotExist)) continue;
        return st.error();
      }
      ++removed;
    }
    return removed;
  }
  for (std::size_t at = 0, seq = 0; at < paths.size(); ++seq) {
    const std::size_t end = std::min(paths.size(), at + kMaxBlockItems);
    Message m{{"type", "sync_delete"}, {"request_id", r.id}, {"seq", static_cast<std::int64_t>(seq)}};
    m["final"] = json::Value(end == paths.size());
    m["paths"] = json::Value(json::Array(paths.begin() + static_cast<std::ptrdiff_t>(at),
                                         paths.begin() + static_cast<std::ptrdiff_t>(end)));
    CORVANE_RETURN_IF_ERROR(emit(m));
    at = end;
  }
  return static_cast<std::int64_t>(paths.size());
}

void Service::abort(run& r) {
  CancelLocal(r.id);
  [[maybe_unused]] const auto last =
      waitTerminal(r, base::Context::background().withTimeout(kAbortWait));
}

std::optional<Message> Service::waitTerminal(run& r, const base::Context& ctx) {
  for (;;) {
    auto m = r.queue->take(ctx);
    if (!m) return std::nullopt;
    const std::string type = textMember(*m, "type");
    if (type == "sync_complete" || type == "sync_error") return *m;
  }
}

}  // namespace corvane::dirsync
