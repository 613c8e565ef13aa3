#include "dirsync/service.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/log.h"
#include "file/rooted.h"

namespace corvane::dirsync {

namespace json = base::json;
using base::Error;
using base::Status;
using protocol::Message;
using protocol::member;
using protocol::textMember;

// One target session.
struct Service::session {
  std::string id;
  std::string root;  // the "path" of "sync_start" as received
  // The manifest as sent; emitted's keys point into it and into created,
  // so each path is held once.
  Manifest manifest;
  std::deque<std::string> created;  // directories made for this session
  // Every path that may be deleted: the manifest's and the created ones.
  std::unordered_map<std::string_view, EntryType> emitted;
  std::int64_t scanned = 0;
  std::int64_t deleted = 0;
  base::Context ctx;  // ends with the session, or at its time-out
  bool finished = false;
};

namespace {

Message syncError(const std::string& id, std::string_view code, std::string_view message) {
  Message m{{"type", "sync_error"}, {"request_id", id}, {"code", code}};
  if (!message.empty()) m["message"] = message;
  return m;
}

std::size_t estimate(const Entry& e) {
  return e.Path.size() + (e.SHA256 ? 64 : 0) + kEntryOverhead;
}

json::Value entryObject(const Entry& e) {
  json::Object o{{"path", e.Path}, {"type", typeName(e.Type)}, {"mode", e.Mode}};
  if (!e.isDir()) {
    o["size"] = e.Size;
    o["mtime_ms"] = e.MtimeMS;
    if (e.SHA256) o["sha256"] = e.sha256Text();
  }
  return o;
}

// An optional boolean member: absent is false.
std::optional<bool> optionalBool(const Message& m, std::string_view key) {
  const json::Value* v = member(m, key);
  if (v == nullptr) return false;
  if (const bool* b = v->asBool()) return *b;
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> integer(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto i = v->asInt64()) return i;
  // A whole floating value (3.0, 3e3), as a requester inside the agent may
  // hold one; within the range a signed 64-bit integer can take.
  const auto d = v->asDouble();
  if (!d || std::trunc(*d) != *d || *d < -9.2233720368547758e18 || *d >= 9.2233720368547758e18) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*d);
}

bool validRelative(std::string_view p) {
  if (p.empty() || p.size() > kMaxRelativePath || p.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t i = 0;
  for (;;) {
    const std::size_t slash = p.find('/', i);
    const std::string_view seg =
        p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    i = slash + 1;
  }
}

bool validRequestID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

base::Result<std::vector<std::string>> stringList(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  const json::Array* a = v->asArray();
  if (a == nullptr) return Error("exclude must be an array");
  if (a->size() > kMaxPatterns) return Error("too many exclude patterns");
  for (const json::Value& e : *a) {
    const std::string* s = e.asString();
    if (s == nullptr) return Error("exclude entries must be strings");
    out.push_back(*s);
  }
  return out;
}

base::Result<std::int64_t> timeoutOf(const json::Value* v) {
  if (v == nullptr) return kDefaultTimeoutMS;
  const auto ms = integer(v);
  if (!ms || *ms < 1 || *ms > kMaxTimeoutMS) return Error("timeout_ms out of range");
  return *ms;
}

std::shared_ptr<Service> Service::New(protocol::Sender send, const std::vector<std::string>& roots,
                                      bool allowDelete, std::string_view home) {
  return std::shared_ptr<Service>(
      new Service(std::move(send), file::makeRoots(roots, home), allowDelete));
}

Service::Service(protocol::Sender send, std::vector<std::string> roots, bool allowDelete)
    : roots_(std::move(roots)), allowDelete_(allowDelete), send_(std::move(send)) {}

Service::~Service() { Close(); }

void Service::SetFiles(FileTransfer files) {
  std::lock_guard lock(mu_);
  files_ = std::move(files);
}

Status Service::emit(const Message& m) {
  protocol::Sender send;
  {
    std::lock_guard lock(mu_);
    send = send_;
  }
  if (!send) return Error("relay is offline");
  return send(m);
}

std::shared_ptr<Service::session> Service::find(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool Service::Handle(const Message& m) {
  const std::string type = textMember(m, "type");
  if (type.size() <= 5 || !type.starts_with("sync_")) return false;
  const std::string id = textMember(m, "request_id");

  if (type == "sync_manifest" || type == "sync_complete" || type == "sync_error") {
    toLocal(id, m);
    return true;
  }
  if (type == "sync_cancel") {
    fail(id, "cancelled");
    return true;
  }
  if (type == "sync_mkdir") {
    const base::Completion applied = registerPendingMkdir();
    if (!enqueue(id, [this, m, applied] {
          onMkdir(m);
          applied.raise();
        })) {
      applied.raise();
      fail(id, "busy", "sync worker could not be started");
    }
    return true;
  }
  std::function<void()> op;
  if (type == "sync_start") {
    op = [this, m] { onStart(m); };
  } else if (type == "sync_delete") {
    op = [this, m] { onDelete(m); };
  } else if (type == "sync_finish") {
    op = [this, id] { onFinish(id); };
  } else {
    return false;
  }
  if (!enqueue(id, std::move(op))) {
    if (type == "sync_start") {
      [[maybe_unused]] const Status st =
          emit(syncError(id, "busy", "sync worker could not be started"));
    } else {
      fail(id, "busy", "sync worker could not be started");
    }
  }
  return true;
}

void Service::toLocal(const std::string& id, const Message& m) {
  bool overflowed = false;
  {
    std::lock_guard lock(mu_);
    const auto it = local_.find(id);
    if (it == local_.end() || localFailed_.contains(id)) return;
    Queue& q = *it->second;
    if (!q.tryPut(m)) {
      localFailed_.insert(id);
      while (q.tryTake()) {
      }
      [[maybe_unused]] const bool put = q.tryPut(
          syncError(id, "busy", "local sync response queue exceeded limit"));
      overflowed = true;
    }
  }
  if (overflowed) {
    // The target goes on sending; tell it to stop, off the receive loop.
    const Status st = group_.start([this, id](const base::Context&) {
      [[maybe_unused]] const Status sent =
          emit(Message{{"type", "sync_cancel"}, {"request_id", id}});
    });
    if (!st) base::log().warn("sync cancel not sent", {base::errAttr(st.error())});
  }
}

bool Service::enqueue(const std::string& id, std::function<void()> op) {
  std::optional<base::Completion> previous;
  base::Completion mine;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (auto it = chains_.find(id); it != chains_.end()) previous = it->second.done;
    gen = ++nextGen_;
    chains_.insert_or_assign(id, Link{gen, mine});
  }
  auto endLink = [this, id, mine, gen] {
    mine.raise();
    std::lock_guard lock(mu_);
    if (auto it = chains_.find(id); it != chains_.end() && it->second.gen == gen) {
      chains_.erase(it);
    }
  };
  const Status started =
      group_.start([op = std::move(op), previous, endLink](const base::Context&) {
        // The previous operation of an identifier always ends, so this wait
        // does too.
        if (previous) previous->wait(base::Context::background());
        op();
        endLink();
      });
  if (!started) {
    base::log().error("sync task not started", {base::errAttr(started.error())});
    // Later operations of the identifier must not wait for this one.
    endLink();
    return false;
  }
  return true;
}

void Service::onStart(const Message& m) {
  const std::string id = textMember(m, "request_id");
  auto refuse = [&](std::string_view code, std::string_view message) {
    [[maybe_unused]] const Status st = emit(syncError(id, code, message));
  };
  if (!validRequestID(id)) return refuse("invalid_request", "request_id must be a lowercase UUID");
  const std::string direction = textMember(m, "direction");
  if (direction != "push" && direction != "pull") {
    return refuse("invalid_request", "direction must be push or pull");
  }
  const std::string path = textMember(m, "path");
  if (path.empty()) return refuse("invalid_request", "path is required");
  const std::optional<bool> del = optionalBool(m, "delete");
  if (!del) return refuse("invalid_request", "delete must be a boolean");
  if (*del && !allowDelete_) return refuse("unsupported", "delete is disabled by policy");
  const std::optional<bool> checksum = optionalBool(m, "checksum");
  if (!checksum) return refuse("invalid_request", "checksum must be a boolean");
  auto exclude = stringList(member(m, "exclude"));
  if (!exclude) return refuse("invalid_request", exclude.error().text());
  auto matcher = NewMatcher(*exclude);
  if (!matcher) return refuse("invalid_request", "invalid exclude pattern");
  auto timeout = timeoutOf(member(m, "timeout_ms"));
  if (!timeout) return refuse("invalid_request", timeout.error().text());

  auto s = std::make_shared<session>();
  s->id = id;
  s->root = path;
  s->ctx = base::Context::background().withTimeout(std::chrono::milliseconds(*timeout));
  {
    std::unique_lock lock(mu_);
    if (sessions_.contains(id)) {
      lock.unlock();
      return refuse("invalid_request", "duplicate request_id");
    }
    if (sessions_.size() >= kMaxSessions) {
      lock.unlock();
      return refuse("busy", "too many concurrent sync sessions");
    }
    sessions_.emplace(id, s);
  }
  const Tree tree{roots_, path, true};
  if (direction == "push") {
    if (const Status st = EnsureRoot(tree); !st) {
      return fail(id, walkCode(st.error()), st.error().text());
    }
  }
  auto walked = Walk(tree, *matcher, *checksum, maxEntries_, s->ctx);
  if (!walked) {
    // A walk stopped by the session's end or time-out is the time-out's
    // case below; any other failure is the walk's.
    if (!s->ctx.done()) {
      s->ctx.cancel();
      return fail(id, walkCode(walked.error()), walked.error().text());
    }
  }
  if (s->ctx.done()) return fail(id, "timeout");
  {
    std::lock_guard lock(mu_);
    if (s->finished) return;
    s->manifest = std::move(*walked);
    s->emitted.reserve(s->manifest.Entries.size());
    for (const Entry& e : s->manifest.Entries) s->emitted.emplace(e.Path, e.Type);
    s->scanned = static_cast<std::int64_t>(s->manifest.Entries.size());
  }
  // The manifest is not changed any more: it is read without the lock.
  if (const Status st = sendManifest(id, s->manifest); !st) {
    fail(id, "connection_lost", st.error().text());
  }
  // Only the paths are needed from here on.
  s->manifest.Skipped.clear();
  s->manifest.Skipped.shrink_to_fit();
}

Status Service::sendManifest(const std::string& id, const Manifest& manifest) {
  const std::vector<Entry>& entries = manifest.Entries;
  std::size_t at = 0;
  std::int64_t seq = 0;
  do {
    json::Array block;
    std::size_t bytes = 0;
    while (at < entries.size() && block.size() < kBlockEntries) {
      const std::size_t est = estimate(entries[at]);
      if (!block.empty() && bytes + est > kBlockBytes) break;
      bytes += est;
      block.push_back(entryObject(entries[at]));
      ++at;
    }
    const bool final = at == entries.size();
    Message m{{"type", "sync_manifest"}, {"request_id", id}, {"seq", seq}};
    m["final"] = json::Value(final);
    m["entries"] = json::Value(std::move(block));
    if (final && !manifest.Skipped.empty()) {
      json::Array skipped;
      skipped.reserve(manifest.Skipped.size());
      for (const Skip& sk : manifest.Skipped) {
        json::Object o;
        o.emplace("path", sk.Path);
        o.emplace("reason", sk.Reason);
        skipped.emplace_back(std::move(o));
      }
      m["skipped"] = std::move(skipped);
    }
    // A session cancelled meanwhile needs no more blocks.
    {
      std::lock_guard lock(mu_);
      const auto it = sessions_.find(id);
      if (it == sessions_.end() || it->second->finished) return base::ok();
    }
    CORVANE_RETURN_IF_ERROR(emit(m));
    ++seq;
  } while (at < entries.size());
  return base::ok();
}

void Service::onMkdir(const Message& m) {
  const std::string id = textMember(m, "request_id");
  const std::shared_ptr<session> s = find(id);
  if (!s) return;
  const json::Value* dirs = member(m, "dirs");
  const json::Array* list = dirs != nullptr ? dirs->asArray() : nullptr;
  if (list == nullptr) return fail(id, "invalid_request", "dirs must be an array");
  if (list->size() > kMaxBlockItems) return fail(id, "invalid_request", "too many dirs in one block");
  const Tree tree{roots_, s->root, true};
  for (const json::Value& d : *list) {
    if (d.asObject() == nullptr) return fail(id, "invalid_request", "dir entry must be an object");
    const json::Value* pv = d.find("path");
    const std::string* path = pv != nullptr ? pv->asString() : nullptr;
    if (path == nullptr || !validRelative(*path)) {
      return fail(id, "invalid_request", "invalid dir path");
    }
    const auto mode = integer(d.find("mode"));
    const std::uint32_t bits =
        mode && *mode >= 0 && *mode <= 07777 ? static_cast<std::uint32_t>(*mode) : 0755u;
    if (const Status st = MkdirUnder(tree, *path, bits); !st) {
      return fail(id, walkCode(st.error()), st.error().text());
    }
    std::lock_guard lock(mu_);
    if (s->finished) return;
    if (!s->emitted.contains(*path)) {
      s->created.push_back(*path);
      s->emitted.emplace(s->created.back(), EntryType::kDir);
    }
  }
}

void Service::onDelete(const Message& m) {
  const std::string id = textMember(m, "request_id");
  const std::shared_ptr<session> s = find(id);
  if (!s) return;
  if (!allowDelete_) return fail(id, "unsupported", "delete is disabled by policy");
  const json::Value* paths = member(m, "paths");
  const json::Array* list = paths != nullptr ? paths->asArray() : nullptr;
  if (list == nullptr) return fail(id, "invalid_request", "paths must be an array");
  if (list->size() > kMaxBlockItems) {
    return fail(id, "invalid_request", "too many paths in one block");
  }
  const Tree tree{roots_, s->root, true};
  // Every path is checked before anything is removed.
  std::vector<std::string> remove;
  for (const json::Value& p : *list) {
    const std::string* path = p.asString();
    if (path == nullptr || !validRelative(*path)) {
      return fail(id, "delete_refused", "invalid path in delete block");
    }
    bool known;
    {
      std::lock_guard lock(mu_);
      known = s->emitted.contains(*path);
    }
    if (!known) return fail(id, "delete_refused", "path was not in this endpoint's manifest");
    auto st = StatUnder(tree, *path);
    if (!st) return fail(id, walkCode(st.error()), st.error().text());
    if (st->isLink) return fail(id, "delete_refused", "refusing to delete a symlink");
    if (st->exists) remove.push_back(*path);
  }
  for (const std::string& path : remove) {
    {
      std::lock_guard lock(mu_);
      if (s->finished) return;  // cancelled or offline meanwhile
    }
    const Status st = RemoveUnder(tree, path);
    if (!st) {
      if (isNotEmpty(st.error())) {
        return fail(id, "delete_refused", "refusing to remove a non-empty directory");
      }
      if (base::is(st.error(), base::kNotExist)) continue;
      return fail(id, "io_error", st.error().text());
    }
    std::lock_guard lock(mu_);
    ++s->deleted;
  }
}

void Service::onFinish(const std::string& id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second->finished) return;
    s = it->second;
    s->finished = true;
    sessions_.erase(it);
  }
  s->ctx.cancel();
  [[maybe_unused]] const Status st =
      emit(Message{{"type", "sync_complete"},
                   {"request_id", id},
                   {"entries_scanned", s->scanned},
                   {"files_deleted", s->deleted}});
}

void Service::fail(const std::string& id, std::string_view code, std::string_view message) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second->finished) return;
    s = it->second;
    s->finished = true;
    sessions_.erase(it);
  }
  s->ctx.cancel();
  [[maybe_unused]] const Status st = emit(syncError(id, code, message));
}

void Service::Offline() {
  std::vector<std::shared_ptr<session>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) {
      s->finished = true;
      ended.push_back(s);
    }
    sessions_.clear();
  }
  for (const auto& s : ended) s->ctx.cancel();
}

void Service::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  Offline();
  group_.close();
}

base::Completion Service::registerPendingMkdir() {
  base::Completion c;
  std::lock_guard lock(mkdirMu_);
  std::erase_if(pendingMkdir_, [](const base::Completion& p) { return p.raised(); });
  pendingMkdir_.push_back(c);
  return c;
}

std::optional<base::Completion> Service::PendingDirectoryWork() {
  std::vector<base::Completion> pending;
  {
    std::lock_guard lock(mkdirMu_);
    std::erase_if(pendingMkdir_, [](const base::Completion& p) { return p.raised(); });
    pending = pendingMkdir_;
  }
  if (pending.empty()) return std::nullopt;
  // One block: its own signal says it all, and no task is needed.
  if (pending.size() == 1) return pending.front();
  base::Completion all;
  const Status st = group_.start([pending, all](const base::Context&) {
    // Every block's signal is raised when its operation returns, and Close
    // waits for those operations, so these waits end.
    for (const base::Completion& p : pending) p.wait(base::Context::background());
    all.raise();
  });
  if (!st) {
    // No task to combine them: the last block registered is the best single
    // signal (blocks of one sync are applied in order).
    base::log().warn("directory barrier task not started", {base::errAttr(st.error())});
    return pending.back();
  }
  return all;
}

}  // namespace corvane::dirsync
