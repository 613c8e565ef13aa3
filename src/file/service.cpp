#include "file/service.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/sha256_pipe.h"

namespace corvane::file {

namespace json = base::json;
using base::Error;
using base::Status;
using protocol::Message;
using protocol::member;
using protocol::textMember;

namespace {

// One message type in the routing table.
enum class Type { kOffer, kAccept, kCancel, kError, kComplete };

std::optional<Type> fileType(std::string_view t) {
  if (t == "file_offer") return Type::kOffer;
  if (t == "file_accept") return Type::kAccept;
  if (t == "file_cancel") return Type::kCancel;
  if (t == "file_error") return Type::kError;
  if (t == "file_complete") return Type::kComplete;
  return std::nullopt;
}

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  return static_cast<bool>(base::hexDecode(s));
}

Message fileError(const std::string& id, std::string_view code, std::string_view message) {
  Message m{{"type", "file_error"}, {"request_id", id}, {"code", code}};
  if (!message.empty()) m["message"] = message;
  return m;
}

// An open source file as the data stream manager reads it.
class SourceReader final : public base::RewindableReader {
 public:
  explicit SourceReader(File& f) : f_(f) {}
  [[nodiscard]] base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    return f_.read(buf);
  }
  [[nodiscard]] Status rewind() override { return f_.rewind(); }

 private:
  File& f_;
};

}  // namespace

// One incoming file.
struct Service::Receiver {
  std::string id;
  std::string sha;  // as offered
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // masked to 07777
  std::chrono::system_clock::time_point mtime;
  std::unique_ptr<Target> target;  // safe to abort from another thread
  bool finished = false;           // guarded by Service::mu_
  // Raised once "file_accept" is sent. An early stream starts Receive inside
  // Expect, so a small file can be written and checked before the offer task
  // has answered; the relay must still hear the accept first.
  base::Completion accepted;
};

namespace {

// Mode and modification time of an incoming file, from its offer or accept.
template <class Receiver>
void applyMeta(Receiver& r, const Message& m) {
  const std::int64_t mode = integer(member(m, "mode")).value_or(0);
  const std::int64_t mtime = integer(member(m, "mtime_ms")).value_or(0);
  r.mode = static_cast<std::uint32_t>(static_cast<std::uint64_t>(mode) & 07777u);
  // The clock counts nanoseconds in 64 bits: a time further out than about
  // 292 years from 1970 is held at that edge instead of overflowing.
  constexpr std::int64_t kMaxMillis = std::numeric_limits<std::int64_t>::max() / 1000000;
  r.mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(std::clamp(mtime, -kMaxMillis, kMaxMillis))));
}

}  // namespace

std::string_view codeFor(const Error& err) {
  if (base::is(err, datastream::kSourceChanged)) return "source_changed";
  if (base::is(err, base::kCanceled)) return "cancelled";
  return "io_error";
}

std::string_view streamErrorCode(const Error& err) {
  if (base::is(err, datastream::kTruncatedStream) || base::is(err, datastream::kLengthMismatch)) {
    return "size_mismatch";
  }
  if (base::is(err, datastream::kStreamTimeout)) return "stream_timeout";
  return "io_error";
}

std::optional<std::int64_t> integer(const json::Value* value) {
  // Numbers built inside the agent (local requests) are kept as text too, and
  // a whole floating value is written without fraction ("3"), so reading the
  // text as a base-10 integer serves both; "1.0" from a peer does not count.
  if (value == nullptr) return std::nullopt;
  return value->asInt64();
}

std::shared_ptr<Service> Service::New(protocol::Sender send, const std::vector<std::string>& roots,
                                      std::int64_t max, std::string_view home) {
  return std::shared_ptr<Service>(new Service(std::move(send), makeRoots(roots, home), max));
}

Service::Service(protocol::Sender send, std::vector<std::string> roots, std::int64_t max)
    : roots_(std::move(roots)), max_(max), send_(std::move(send)) {}

// Tasks refer to the service itself: they are joined before anything of it
// goes.
Service::~Service() { Close(); }

void Service::SetDataStreams(std::shared_ptr<datastream::Manager> data) {
  std::lock_guard lock(mu_);
  data_ = std::move(data);
}

void Service::SetDirectoryBarrier(Barrier fn) {
  std::lock_guard lock(mu_);
  dirBarrier_ = std::move(fn);
}

std::shared_ptr<datastream::Manager> Service::data() {
  std::lock_guard lock(mu_);
  return data_;
}

bool Service::Handle(const Message& m) {
  const std::optional<Type> type = fileType(textMember(m, "type"));
  if (!type) return false;
  const std::string id = textMember(m, "request_id");

  if (*type == Type::kAccept || *type == Type::kComplete || *type == Type::kError) {
    std::shared_ptr<LocalWaiter> waiter;
    {
      std::lock_guard lock(mu_);
      if (auto it = local_.find(id); it != local_.end()) waiter = it->second;
    }
    if (waiter) {
      [[maybe_unused]] const bool put = waiter->queue.tryPut(m);
      return true;
    }
  }

  switch (*type) {
    case Type::kOffer: {
      Barrier barrierFn;
      {
        std::lock_guard lock(mu_);
        if (closed_) return true;
        barrierFn = dirBarrier_;
      }
      if (!offerSlots_.try_acquire()) {
        failure(id, "busy", "file offer workers are busy");
        return true;
      }
      std::optional<base::Completion> barrier;
      if (barrierFn) barrier = barrierFn();
      const bool queued = enqueue(id, [this, id, m, barrier] {
        // Whatever happens, the slot is free once the offer is answered.
        struct Release {
          Service* s;
          ~Release() { s->offerSlots_.release(); }
        } release{this};
        if (barrier && !barrier->wait(done_)) return;
        {
          std::lock_guard lock(mu_);
          if (closed_) return;
        }
        offer(id, m);
      });
      if (!queued) {
        offerSlots_.release();
        failure(id, "busy", "file offer workers are busy");
      }
      return true;
    }
    case Type::kCancel:
    case Type::kError:
      // A cancel queued behind its offer runs after it; one that cannot be
      // queued runs now, as for an identifier without a chain.
      if (!chained(id) || !enqueue(id, [this, id] { cancel(id); })) cancel(id);
      return true;
    case Type::kAccept:
    case Type::kComplete:
      return true;
  }
  return true;
}

void Service::taskStarted() {
  std::lock_guard lock(mu_);
  ++tasks_;
}

void Service::taskEnded() {
  {
    std::lock_guard lock(mu_);
    --tasks_;
  }
  tasksIdle_.notify_all();
}

bool Service::WaitIdle(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (tasks_ != 0) {
    if (ctx.done()) return false;
    tasksIdle_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

bool Service::enqueue(const std::string& id, std::function<void()> task) {
  std::optional<base::Completion> previous;
  base::Completion mine;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = chains_.find(id); it != chains_.end()) previous = it->second.done;
    gen = ++nextGen_;
    chains_.insert_or_assign(id, Link{gen, mine});
    ++tasks_;
  }
  auto endLink = [this, id, mine, gen] {
    mine.raise();
    {
      std::lock_guard lock(mu_);
      if (auto it = chains_.find(id); it != chains_.end() && it->second.gen == gen) {
        chains_.erase(it);
      }
    }
    taskEnded();
  };
  const Status started =
      group_.start([id, task = std::move(task), previous, endLink](const base::Context&) {
        // The previous task of an identifier always ends, so this wait does too.
        if (previous) previous->wait(base::Context::background());
        task();
        endLink();
      });
  if (!started) {
    base::log().error("file task not started", {base::errAttr(started.error())});
    // Later tasks of the identifier must not wait for this one.
    endLink();
    return false;
  }
  return true;
}

bool Service::chained(const std::string& id) {
  std::lock_guard lock(mu_);
  return chains_.contains(id);
}

void Service::offer(const std::string& id, const Message& m) {
  auto uuid = base::Uuid::parseCanonical(id);
  if (!uuid || uuid->text() != id) {
    failure(id, "invalid_request");
    return;
  }
  const std::string direction = textMember(m, "direction");
  if (direction == "push") {
    prepare(id, m);
  } else if (direction == "pull") {
    pull(id, m);
  } else {
    failure(id, "invalid_request");
  }
}

void Service::prepare(const std::string& id, const Message& m) {
  const std::optional<std::int64_t> size = integer(member(m, "size"));
  if (!size || *size < 0) {
    failure(id, "invalid_request");
    return;
  }
  if (*size > max_) {
    failure(id, "too_large");
    return;
  }
  const std::string sha = textMember(m, "sha256");
  const json::Value* shaValue = member(m, "sha256");
  if (shaValue == nullptr || shaValue->asString() == nullptr || !isHexDigest(sha)) {
    failure(id, "invalid_request", "invalid sha256");
    return;
  }
  const json::Value* ow = member(m, "overwrite");
  const bool overwrite = ow != nullptr && ow->asBool() != nullptr && *ow->asBool();
  const std::string path = textMember(m, "path");

  auto created = createSecureTarget(roots_, path, overwrite);
  if (!created) {
    const Error& err = created.error();
    std::string_view code = "io_error";
    if (base::is(err, kUnsafePath)) {
      code = "path_outside_root";
    } else if (base::is(err, kExist)) {
      code = "already_exists";
    }
    failure(id, code, err.text());
    return;
  }
  auto r = std::make_shared<Receiver>();
  r->id = id;
  r->sha = sha;
  r->size = *size;
  r->target = std::move(*created);
  const std::string finalPath = r->target->path();
  std::shared_ptr<datastream::Manager> data;
  {
    std::unique_lock lock(mu_);
    if (closed_ || targets_.contains(finalPath)) {
      lock.unlock();
      r->target->abort();
      failure(id, "already_exists", "concurrent target");
      return;
    }
    targets_[finalPath] = true;
    applyMeta(*r, m);
    recv_.insert_or_assign(id, r);
    data = data_;
  }
  // The final path is ours now, so any temporary file beside it of the same
  // name was left by a run that ended without cleaning up (a crash, a kill).
  r->target->removeLeftovers();
  if (data) {
    if (Status st = data->Expect(id, static_cast<std::uint64_t>(*size),
                                 protocol::kCVDSDirectionPush);
        !st) {
      cleanup(r);
      failure(id, "invalid_request", st.error().text());
      r->accepted.raise();
      return;
    }
  }
  sendMsg(Message{{"type", "file_accept"}, {"request_id", id}, {"offset", 0}});
  r->accepted.raise();
}

Status Service::Receive(const protocol::CVDSHeader& header, datastream::ExactReader& reader) {
  const std::string id = header.RequestID.text();
  std::shared_ptr<Receiver> r;
  {
    std::lock_guard lock(mu_);
    if (auto it = recv_.find(id); it != recv_.end()) r = it->second;
  }
  if (!r) return Error("unknown request");
  if (header.Length != static_cast<std::uint64_t>(r->size)) return failReceive(r, "size_mismatch");

  // Hashed on a thread of its own: the next bytes are read and written
  // meanwhile, instead of every byte waiting for the hash.
  base::Sha256Pipe hash;
  std::uint64_t got = 0;
  const auto want = static_cast<std::uint64_t>(r->size);
  while (got < want) {
    const std::span<std::uint8_t> room = hash.room();
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), want - got));
    auto n = reader.read(room.first(chunk));
    if (!n) {
      if (base::is(n.error(), base::kEOF)) break;
      return failReceive(r, "io_error");
    }
    if (Status st = r->target->write(room.first(*n)); !st) return failReceive(r, "io_error");
    hash.commit(*n);
    got += *n;
  }
  if (got < want) return failReceive(r, "size_mismatch");
  if (Status st = reader.Verify(); !st) return failReceive(r, streamErrorCode(st.error()));

  const base::Sha256Digest digest = hash.finish();
  if (base::hexEncode(digest) != r->sha) return failReceive(r, "sha256_mismatch");
  if (Status st = r->target->finish(r->mode, r->mtime); !st) return failReceive(r, "io_error");
  if (Status st = commitSecureTarget(*r->target); !st) {
    const Error& err = st.error();
    std::string_view code = "io_error";
    if (base::is(err, kExist)) {
      code = "already_exists";
    } else if (base::is(err, kUnsafePath)) {
      code = "path_outside_root";
    }
    return failReceive(r, code);
  }
  finishReceive(r);
  r->accepted.wait(base::Context::background());
  const Message done{
      {"type", "file_complete"}, {"request_id", id}, {"size", r->size}, {"sha256", r->sha}};
  sendMsg(done);
  notifyLocal(id, done);
  return base::ok();
}

Status Service::failReceive(const std::shared_ptr<Receiver>& r, std::string_view code) {
  cleanup(r);
  r->accepted.wait(base::Context::background());
  const Message m = fileError(r->id, code, "");
  sendMsg(m);
  notifyLocal(r->id, m);
  return Error(std::string(code));
}

void Service::pull(const std::string& id, const Message& m) {
  auto opened = openSecureSource(roots_, textMember(m, "path"));
  if (!opened) {
    failure(id, base::is(opened.error(), kUnsafePath) ? "path_outside_root" : "io_error",
            opened.error().text());
    return;
  }
  auto src = std::make_shared<Source>(std::move(*opened));
  auto info = src->file().stat();
  if (!info) {
    src->close();
    failure(id, "io_error", info.error().text());
    return;
  }
  if (!info->regular) {
    src->close();
    failure(id, "io_error");
    return;
  }
  if (info->size > max_) {
    src->close();
    failure(id, "too_large");
    return;
  }
  const std::string fingerprint = fileFingerprint(*info);
  auto sha = hashOpenFile(src->file());
  if (!sha) {
    src->close();
    failure(id, "io_error", sha.error().text());
    return;
  }
  if (!src->unchanged(fingerprint)) {
    src->close();
    failure(id, "io_error", "source_changed");
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      src->close();
      return;
    }
  }
  const std::int64_t mtimeMs = info->mtimeNanos / 1000000;
  sendMsg(Message{{"type", "file_accept"},
                  {"request_id", id},
                  {"offset", 0},
                  {"size", info->size},
                  {"sha256", *sha},
                  {"mode", info->perm() & 0777u},
                  {"mtime_ms", mtimeMs}});

  const base::Context ctx = base::Context::background().withCancel();
  {
    std::lock_guard lock(mu_);
    active_.insert_or_assign(id, ctx);
    ++tasks_;
  }
  protocol::CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = protocol::kCVDSDirectionPull;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID = *base::Uuid::parseCanonical(id);
  h.Offset = 0;
  h.Length = static_cast<std::uint64_t>(info->size);
  // The bytes are hashed once, above, for the answer; the receiver checks
  // the stream against that digest, and a file changed meanwhile shows in
  // its fingerprint.
  const Status started =
      group_.start([this, id, ctx, src, h, fingerprint](const base::Context&) {
    Error err;
    if (auto data = this->data(); !data) {
      err = Error("no data stream manager");
    } else {
      SourceReader reader(src->file());
      auto sent = data->SendOpenFile(ctx, reader, h);
      if (!sent) {
        err = sent.error();
      } else if (!src->unchanged(fingerprint)) {
        err = Error(datastream::kSourceChanged);
      }
    }
    if (err) failure(id, codeFor(err), err.text());
    forget(id);
    src->close();
    taskEnded();
  });
  if (!started) {
    failure(id, "io_error", started.error().text());
    forget(id);
    src->close();
    taskEnded();
  }
}

void Service::cancel(const std::string& id) {
  if (auto data = this->data(); data) data->Cancel(id);
  std::shared_ptr<Receiver> r;
  std::optional<base::Context> sending;
  {
    std::lock_guard lock(mu_);
    if (auto it = recv_.find(id); it != recv_.end()) r = it->second;
    if (auto it = active_.find(id); it != active_.end()) sending = it->second;
  }
  if (sending) sending->cancel();
  if (r) cleanup(r);
}

void Service::cleanup(const std::shared_ptr<Receiver>& r) {
  // Abort is safe against a Receive still writing: its next write fails.
  r->target->abort();
  finishReceive(r);
}

void Service::finishReceive(const std::shared_ptr<Receiver>& r) {
  std::lock_guard lock(mu_);
  if (r->finished) return;
  r->finished = true;
  if (auto it = recv_.find(r->id); it != recv_.end() && it->second == r) recv_.erase(it);
  targets_.erase(r->target->path());
}

void Service::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  active_.erase(id);
}

void Service::failure(const std::string& id, std::string_view code, std::string_view message) {
  if (auto data = this->data(); data) data->Cancel(id);
  sendMsg(fileError(id, code, message));
}

void Service::sendMsg(const Message& m) {
  protocol::Sender send;
  {
    std::lock_guard lock(mu_);
    send = send_;
  }
  if (!send) return;
  if (Status st = send(m); !st) {
    base::log().debug("file message not sent", {base::errAttr(st.error())});
  }
}

void Service::notifyLocal(const std::string& id, const Message& m) {
  std::shared_ptr<LocalWaiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (auto it = local_.find(id); it != local_.end()) waiter = it->second;
  }
  if (!waiter) return;
  [[maybe_unused]] const bool put = waiter->queue.tryPut(m);
}

// ---- Transfers started on this machine -----------------------------------

namespace {

// When a local request names no usable time limit.
constexpr std::int64_t kDefaultLocalTimeoutMs = 300000;
// The longest time limit taken as it is: far beyond any transfer, and far
// from where the clock's arithmetic would overflow.
constexpr std::int64_t kMaxLocalTimeoutMs = std::int64_t{10} * 365 * 24 * 3600 * 1000;

std::string code(const Message& m) { return textMember(m, "code"); }

}  // namespace

Message Service::StartLocal(const base::Context& ctx, const std::string& id, Message request,
                            const LocalProgress& progress) {
  auto waiter = std::make_shared<LocalWaiter>();
  {
    std::lock_guard lock(mu_);
    if (closed_) return fileError(id, "connection_lost", "connection closed");
    local_.insert_or_assign(id, waiter);
  }
  struct Unregister {
    Service* s;
    const std::string& id;
    const std::shared_ptr<LocalWaiter>& w;
    ~Unregister() {
      std::lock_guard lock(s->mu_);
      if (auto it = s->local_.find(id); it != s->local_.end() && it->second == w) {
        s->local_.erase(it);
      }
    }
  } unregister{this, id, waiter};

  const std::string direction = textMember(request, "direction");
  std::int64_t timeoutMs = integer(member(request, "timeout_ms")).value_or(0);
  if (timeoutMs <= 0) timeoutMs = kDefaultLocalTimeoutMs;
  timeoutMs = std::min(timeoutMs, kMaxLocalTimeoutMs);
  const base::Context tctx = ctx.withTimeout(std::chrono::milliseconds(timeoutMs));
  if (direction == "push") return pushLocal(tctx, id, std::move(request), waiter, progress);
  if (direction == "pull") return pullLocal(tctx, id, std::move(request), waiter, progress);
  return fileError(id, "invalid_request", "invalid direction");
}

Message Service::pushLocal(const base::Context& ctx, const std::string& id, Message request,
                           const std::shared_ptr<LocalWaiter>& waiter,
                           const LocalProgress& progress) {
  auto uuid = base::Uuid::parseCanonical(id);
  if (!uuid || uuid->text() != id) return fileError(id, "invalid_request", "invalid request_id");
  auto opened = openLocalSource(textMember(request, "local_path"));
  if (!opened) return fileError(id, "io_error", opened.error().text());
  Source& src = *opened;
  auto info = src.file().stat();
  if (!info) return fileError(id, "io_error", info.error().text());
  if (!info->regular) return fileError(id, "io_error", "");
  const std::string fingerprint = fileFingerprint(*info);
  auto sha = hashOpenFile(src.file());
  if (!sha) return fileError(id, "io_error", sha.error().text());
  if (!src.unchanged(fingerprint)) return fileError(id, "io_error", "source_changed");

  const std::int64_t size = info->size;
  request["size"] = size;
  request["sha256"] = *sha;
  request["mode"] = static_cast<std::uint32_t>(info->perm() & 0777u);
  request["mtime_ms"] = info->mtimeNanos / 1000000;
  request.erase("local_path");
  request["type"] = "file_offer";
  request["request_id"] = id;
  if (Status st = sendDirect(request); !st) {
    return fileError(id, "connection_lost", st.error().text());
  }
  base::log().info("local file offer sent",
                   {{"request_id", id}, {"direction", "push"}, {"size", static_cast<long long>(size)}});
  if (progress) progress(0, size);

  Message answer = waitLocal(ctx, id, waiter);
  base::log().info("local file offer response", {{"request_id", id},
                                                  {"type", textMember(answer, "type")},
                                                  {"code", code(answer)}});
  if (textMember(answer, "type") != "file_accept") return answer;

  protocol::CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = protocol::kCVDSDirectionPush;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID = *uuid;
  h.Offset = 0;
  h.Length = static_cast<std::uint64_t>(size);
  Error err;
  if (auto data = this->data(); !data) {
    err = Error("no data stream manager");
  } else {
    SourceReader reader(src.file());
    auto sent = data->SendOpenFile(ctx, reader, h);
    if (!sent) {
      err = sent.error();
    } else if (!src.unchanged(fingerprint)) {
      // The other endpoint checks the bytes against the offered digest; a
      // file changed meanwhile shows in its fingerprint here.
      err = Error(datastream::kSourceChanged);
    }
  }
  if (err) {
    base::log().warn("local file stream failed", {{"request_id", id}, base::errAttr(err)});
    return fileError(id, codeFor(err), err.text());
  }
  if (progress) progress(size, size);
  return waitLocal(ctx, id, waiter);
}

Message Service::pullLocal(const base::Context& ctx, const std::string& id, Message request,
                           const std::shared_ptr<LocalWaiter>& waiter,
                           const LocalProgress& progress) {
  const std::string localPath = textMember(request, "local_path");
  request["size"] = 0;
  request.erase("local_path");
  request["type"] = "file_offer";
  request["request_id"] = id;
  if (Status st = sendDirect(request); !st) {
    return fileError(id, "connection_lost", st.error().text());
  }
  base::log().info("local file offer sent",
                   {{"request_id", id}, {"direction", "pull"}, {"size", 0LL}});
  Message answer = waitLocal(ctx, id, waiter);
  base::log().info("local file offer response", {{"request_id", id},
                                                  {"type", textMember(answer, "type")},
                                                  {"code", code(answer)}});
  if (textMember(answer, "type") != "file_accept") return answer;

  const std::optional<std::int64_t> size = integer(member(answer, "size"));
  if (!size || *size < 0 || *size > max_) {
    // The other endpoint is ready to send: tell it this side is not.
    [[maybe_unused]] const Status st =
        sendDirect(Message{{"type", "file_cancel"}, {"request_id", id}});
    return fileError(id, "invalid_request", "invalid accepted size");
  }
  Message prep{{"path", localPath}, {"size", *size}};
  for (const char* key : {"sha256", "mode", "mtime_ms"}) {
    if (const json::Value* v = member(answer, key); v != nullptr) prep[key] = *v;
  }
  if (const json::Value* v = member(request, "overwrite"); v != nullptr) prep["overwrite"] = *v;
  if (Status st = prepareLocal(id, prep); !st) {
    [[maybe_unused]] const Status c =
        sendDirect(Message{{"type", "file_cancel"}, {"request_id", id}});
    return fileError(id, "io_error", st.error().text());
  }
  if (progress) progress(0, *size);
  Message result = waitLocal(ctx, id, waiter);
  if (textMember(result, "type") == "file_complete") {
    if (progress) progress(*size, *size);
  } else {
    // However it failed (here or at the other endpoint), no expected stream
    // and no temporary file stay behind.
    cancel(id);
  }
  return result;
}

Status Service::prepareLocal(const std::string& id, const Message& m) {
  CORVANE_ASSIGN_OR_RETURN(const std::string path, absolutePath(textMember(m, "path")));
  const json::Value* ow = member(m, "overwrite");
  const bool overwrite = ow != nullptr && ow->asBool() != nullptr && *ow->asBool();
  CORVANE_ASSIGN_OR_RETURN(std::unique_ptr<Target> target,
                           createLocalSecureTarget(path, overwrite));
  auto r = std::make_shared<Receiver>();
  r->id = id;
  r->sha = textMember(m, "sha256");
  r->size = integer(member(m, "size")).value_or(0);
  r->target = std::move(target);
  // Nothing is answered on this side before the bytes come: the other
  // endpoint has accepted already.
  r->accepted.raise();
  const std::string finalPath = r->target->path();
  std::shared_ptr<datastream::Manager> data;
  {
    std::unique_lock lock(mu_);
    if (closed_ || targets_.contains(finalPath)) {
      lock.unlock();
      r->target->abort();
      return Error(base::kExist);
    }
    targets_[finalPath] = true;
    applyMeta(*r, m);
    recv_.insert_or_assign(id, r);
    data = data_;
  }
  r->target->removeLeftovers();
  if (!data) {
    cleanup(r);
    return Error("no data stream manager");
  }
  if (Status st = data->Expect(id, static_cast<std::uint64_t>(r->size),
                               protocol::kCVDSDirectionPull);
      !st) {
    cleanup(r);
    return st;
  }
  return base::ok();
}

Message Service::waitLocal(const base::Context& ctx, const std::string& id,
                           const std::shared_ptr<LocalWaiter>& waiter) {
  Message answer;
  if (auto m = waiter->queue.take(ctx); m) {
    answer = std::move(*m);
  } else {
    const Error err = ctx.err() ? ctx.err() : m.error();
    answer = fileError(id, base::is(err, base::kDeadlineExceeded) ? "stream_timeout" : "cancelled",
                       err.text());
  }
  if (textMember(answer, "type") == "file_error") {
    const std::string c = code(answer);
    if (c == "cancelled" || c == "stream_timeout") {
      [[maybe_unused]] const Status st =
          sendDirect(Message{{"type", "file_cancel"}, {"request_id", id}});
      cancel(id);
    }
  }
  return answer;
}

Status Service::sendDirect(const Message& m) {
  protocol::Sender send;
  {
    std::lock_guard lock(mu_);
    send = send_;
  }
  if (!send) return Error("offline");
  return send(m);
}

void Service::Close() {
  std::vector<std::shared_ptr<Receiver>> receivers;
  std::vector<base::Context> sending;
  std::vector<std::pair<std::string, std::shared_ptr<LocalWaiter>>> waiters;
  {
    std::lock_guard lock(mu_);
    done_.cancel();
    closed_ = true;
    for (const auto& [id, r] : recv_) receivers.push_back(r);
    for (const auto& [id, c] : active_) sending.push_back(c);
    for (const auto& [id, w] : local_) waiters.emplace_back(id, w);
  }
  for (const auto& [id, w] : waiters) {
    [[maybe_unused]] const bool put =
        w->queue.tryPut(fileError(id, "connection_lost", "connection closed"));
  }
  for (const base::Context& c : sending) c.cancel();
  for (const auto& r : receivers) cleanup(r);
  // Every wait of a task ends with done_ or its own context, both ended
  // above: the join is prompt.
  group_.close();
}

}  // namespace corvane::file
