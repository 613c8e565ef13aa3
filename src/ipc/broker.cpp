#include "ipc/broker.h"

#include <span>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"

namespace corvane::ipc {

using base::Error;
using base::Status;
using protocol::Message;
using protocol::textMember;

namespace {

// Decodes one UTF-8 code point at s[i]; returns its length, 1 for a byte
// that does not start a valid sequence (which then counts as one character).
std::size_t codePointAt(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len = 0;
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  if (i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  return len;
}

}  // namespace

std::string pipeNameUser(std::string_view userName) {
  if (userName.empty()) return "current-user";
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < userName.size();) {
    char32_t cp = 0;
    i += codePointAt(userName, i, cp);
    // Only ASCII can survive, so lower-casing ASCII is all the folding the
    // kept characters need; anything else becomes '_' either way.
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-' ||
                      cp == '_' || cp == '.';
    if (keep) {
      out += static_cast<char>(cp);
    } else {
      out += '_';
      changed = true;
    }
  }
  if (changed) {
    const auto digest = base::sha256(userName);
    out += '-';
    out += base::hexEncode(std::span(digest).first(4));
  }
  return out;
}


namespace {

Message execError(const std::string& id, std::string_view code, std::string_view message) {
  Message m{{"type", "exec_error"}, {"request_id", id}, {"code", code}};
  if (!message.empty()) m["message"] = message;
  return m;
}

Message opError(std::string_view type, const std::string& id, std::string_view code,
                std::string_view message) {
  Message m{{"type", type}, {"request_id", id}, {"code", code}};
  if (!message.empty()) m["message"] = message;
  return m;
}

}  // namespace

// What differs between a file copy and a sync session.
struct Broker::OpKind {
  std::string_view errorType;   // "file_error", "sync_error"
  std::string_view cancelType;  // "file_cancel", "sync_cancel"
  std::string_view busyMessage;
  std::string_view unavailableMessage;
};

namespace {

constexpr Broker::OpKind kFileKind{"file_error", "file_cancel", "local file request limit reached",
                                   "file service unavailable"};
constexpr Broker::OpKind kSyncKind{"sync_error", "sync_cancel", "local sync request limit reached",
                                   "sync service unavailable"};

}  // namespace

struct Broker::Session {
  explicit Session(std::shared_ptr<Conn> c) : conn(std::move(c)), reader(*conn) {}

  // One answer line; answers of one session never interleave.
  Status write(const Message& m) {
    std::lock_guard lock(writeMu);
    return protocol::Encode(*conn, m);
  }

  const std::shared_ptr<Conn> conn;
  // Read by the session task for the request, then by its cancellation
  // reader: never by both at once.
  LineReader reader;
  std::mutex writeMu;
};

std::unique_ptr<Broker> Broker::NewBroker(std::string path, BrokerOptions options) {
  return std::unique_ptr<Broker>(new Broker(std::move(path), std::move(options)));
}

Broker::Broker(std::string path, BrokerOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

Broker::~Broker() { [[maybe_unused]] const Status st = Close(); }

Status Broker::Start() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error(base::kClosed);
    if (started_) return Error("IPC broker already started");
  }
  auto ln = listen(path_, options_.credentials);
  if (!ln) return ln.error();
  {
    std::lock_guard lock(mu_);
    ln_ = std::move(*ln);
    started_ = true;
  }
  if (Status st = tasks_.start([this](const base::Context&) { acceptLoop(); }); !st) {
    ln_->close();
    return st;
  }
  return base::ok();
}

void Broker::SetSender(protocol::Sender sender) {
  std::lock_guard lock(mu_);
  sender_ = std::move(sender);
}

void Broker::SetFileHandler(FileHandler handler) {
  std::lock_guard lock(mu_);
  fileHandler_ = std::move(handler);
}

void Broker::SetSyncHandler(SyncHandler handler, SyncCancel cancel) {
  std::lock_guard lock(mu_);
  syncHandler_ = std::move(handler);
  syncCancel_ = std::move(cancel);
}

Status Broker::send(const Message& message) {
  protocol::Sender sender;
  {
    std::lock_guard lock(mu_);
    sender = sender_;
  }
  if (!sender) return Error("relay is offline");
  return sender(message);
}

std::size_t Broker::pendingExec() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

bool Broker::HandleRemote(const Message& message) {
  const base::json::Value* idValue = protocol::member(message, "request_id");
  if (idValue == nullptr || idValue->asString() == nullptr || idValue->asString()->empty()) {
    return false;
  }
  const std::string& id = *idValue->asString();
  std::shared_ptr<AnswerQueue> queue;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    queue = it->second;
  }
  if (queue->tryPut(message)) return true;
  // The tool does not keep up with its job: stop the job rather than hold
  // more of its output.
  base::log().warn("local exec answers overflow; killing the remote job", {{"request_id", id}});
  [[maybe_unused]] const Status st =
      send(Message{{"type", "exec_cancel"}, {"request_id", id}, {"signal", "KILL"}});
  return true;
}

void Broker::Offline() {
  std::lock_guard lock(mu_);
  sender_ = nullptr;
  for (const auto& [id, queue] : pending_) {
    [[maybe_unused]] const bool put = queue->tryPut(execError(id, "connection_lost", ""));
  }
}

Status Broker::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ok();
    closed_ = true;
    conns.assign(clients_.begin(), clients_.end());
  }
  life_.cancel();
  // ln_ is set once, before the accept task starts, and never reset.
  if (ln_) ln_->close();
  for (const auto& c : conns) c->close();
  tasks_.close();
  return base::ok();
}

void Broker::acceptLoop() {
  for (;;) {
    auto accepted = ln_->accept();
    if (!accepted) {
      if (!life_.done()) {
        base::log().warn("local IPC stopped accepting", {base::errAttr(accepted.error())});
      }
      return;
    }
    std::shared_ptr<Conn> conn = std::move(*accepted);
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        conn->close();
        return;
      }
      clients_.insert(conn);
    }
    auto s = std::make_shared<Session>(conn);
    const Status started = tasks_.start([this, s](const base::Context&) {
      client(s);
      s->conn->close();
      std::lock_guard lock(mu_);
      clients_.erase(s->conn);
    });
    if (!started) {
      base::log().warn("local connection not served", {base::errAttr(started.error())});
      conn->close();
      std::lock_guard lock(mu_);
      clients_.erase(conn);
    }
  }
}

void Broker::client(const std::shared_ptr<Session>& s) {
  s->conn->setDeadline(Conn::Clock::now() + options_.sessionDeadline);
  auto line = s->reader.readBoundedLine();
  base::Result<Message> request = line ? parseRequest(*line) : base::Result<Message>(line.error());
  if (!request) {
    [[maybe_unused]] const Status st =
        s->write(execError("", "protocol_error", request.error().text()));
    return;
  }
  auto uuid = base::Uuid::random();
  if (!uuid) {
    [[maybe_unused]] const Status st =
        s->write(execError("", "internal_error", uuid.error().text()));
    return;
  }
  const std::string id = uuid->text();
  const std::string op = textMember(*request, "op");
  if (op == "file_copy") {
    fileClient(s, id, std::move(*request));
  } else if (op == "sync_dir") {
    syncClient(s, id, std::move(*request));
  } else {
    execClient(s, id, std::move(*request));
  }
}

void Broker::removePending(const std::string& id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

void Broker::execClient(const std::shared_ptr<Session>& s, const std::string& id,
                        Message request) {
  auto queue = std::make_shared<AnswerQueue>(kExecQueue);
  {
    std::unique_lock lock(mu_);
    if (pending_.size() >= kMaxExecSessions) {
      lock.unlock();
      [[maybe_unused]] const Status st =
          s->write(Message{{"type", "exec_rejected"}, {"request_id", id}, {"reason", "busy"}});
      return;
    }
    pending_.emplace(id, queue);
  }

  // The cancellation reader: one line, one signal. It raises `wake`; the
  // signal is handed over under its own lock.
  struct Cancel {
    std::mutex mu;
    std::string signal;
  };
  auto cancel = std::make_shared<Cancel>();
  const base::Context wake = life_.withCancel();
  const Status reading = tasks_.start([s, cancel, wake](const base::Context&) {
    const std::string signal = execCancelSignal(s->reader.readBoundedLine());
    {
      std::lock_guard lock(cancel->mu);
      cancel->signal = signal;
    }
    wake.cancel();
  });
  if (!reading) {
    removePending(id);
    [[maybe_unused]] const Status st =
        s->write(Message{{"type", "exec_rejected"}, {"request_id", id}, {"reason", "busy"}});
    return;
  }

  request["type"] = "exec_start";
  request["request_id"] = id;
  request["stdin_mode"] = "closed";
  request["tty"] = false;
  if (Status st = send(request); !st) {
    [[maybe_unused]] const Status w = s->write(execError(id, "connection_lost", st.error().text()));
    removePending(id);
    return;
  }

  bool cancelSent = false;
  for (;;) {
    auto answer = queue->take(cancelSent ? life_ : wake);
    if (!answer) {
      if (life_.done()) {
        // The broker is closing: the job must not outlive its tool.
        [[maybe_unused]] const Status st =
            send(Message{{"type", "exec_cancel"}, {"request_id", id}, {"signal", "TERM"}});
        break;
      }
      std::string signal;
      {
        std::lock_guard lock(cancel->mu);
        signal = cancel->signal;
      }
      [[maybe_unused]] const Status st =
          send(Message{{"type", "exec_cancel"}, {"request_id", id}, {"signal", signal}});
      cancelSent = true;
      continue;
    }
    if (Status st = protocol::Encode(*s->conn, *answer); !st) {
      [[maybe_unused]] const Status c =
          send(Message{{"type", "exec_cancel"}, {"request_id", id}, {"signal", "TERM"}});
      break;
    }
    const std::string type = textMember(*answer, "type");
    if (type == "exec_exit" || type == "exec_error" || type == "exec_rejected") break;
  }
  removePending(id);
}

void Broker::fileClient(const std::shared_ptr<Session>& s, const std::string& id,
                        Message request) {
  if (!fileSlots_.try_acquire()) {
    [[maybe_unused]] const Status st =
        s->write(opError(kFileKind.errorType, id, "busy", kFileKind.busyMessage));
    return;
  }
  FileHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = fileHandler_;
  }
  if (!handler) {
    fileSlots_.release();
    [[maybe_unused]] const Status st =
        s->write(opError(kFileKind.errorType, id, "connection_lost", kFileKind.unavailableMessage));
    return;
  }
  request.erase("op");
  FileProgress progress = [s, id](std::int64_t done, std::int64_t total) {
    const double percent =
        total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 100.0;
    [[maybe_unused]] const Status st = s->write(Message{{"type", "file_progress"},
                                                        {"request_id", id},
                                                        {"bytes", done},
                                                        {"total", total},
                                                        {"percent", percent}});
  };
  runOp(s, id, std::move(request), kFileKind,
        [handler = std::move(handler), progress = std::move(progress)](
            const base::Context& ctx, const std::string& rid, Message req) {
          return handler(ctx, rid, std::move(req), progress);
        },
        nullptr);
  fileSlots_.release();
}

void Broker::syncClient(const std::shared_ptr<Session>& s, const std::string& id,
                        Message request) {
  if (!syncSlots_.try_acquire()) {
    [[maybe_unused]] const Status st =
        s->write(opError(kSyncKind.errorType, id, "busy", kSyncKind.busyMessage));
    return;
  }
  SyncHandler handler;
  SyncCancel cancel;
  {
    std::lock_guard lock(mu_);
    handler = syncHandler_;
    cancel = syncCancel_;
  }
  if (!handler) {
    syncSlots_.release();
    [[maybe_unused]] const Status st =
        s->write(opError(kSyncKind.errorType, id, "connection_lost", kSyncKind.unavailableMessage));
    return;
  }
  request.erase("op");
  SyncProgress progress = [s](const Message& m) { [[maybe_unused]] const Status st = s->write(m); };
  runOp(s, id, std::move(request), kSyncKind,
        [handler = std::move(handler), progress = std::move(progress)](
            const base::Context& ctx, const std::string& rid, Message req) {
          return handler(ctx, rid, std::move(req), progress);
        },
        std::move(cancel));
  syncSlots_.release();
}

void Broker::runOp(const std::shared_ptr<Session>& s, const std::string& id, Message request,
                   const OpKind& kind, Operation op, SyncCancel onCancel) {
  // The operation is not tied to the relay connection, only to the tool and
  // to the broker's life.
  const base::Context ctx = life_.withCancel();
  auto result = std::make_shared<base::BoundedQueue<Message>>(1);
  const Status started = tasks_.start(
      [op = std::move(op), ctx, id, request = std::move(request), result](const base::Context&) {
        [[maybe_unused]] const bool put = result->tryPut(op(ctx, id, std::move(request)));
      });
  if (!started) {
    ctx.cancel();
    [[maybe_unused]] const Status st =
        s->write(opError(kind.errorType, id, "busy", started.error().text()));
    return;
  }
  // The watcher: one line; a cancelling one (or none at all) raises `cancelled`.
  const base::Context cancelled = life_.withCancel();
  const Status watching =
      tasks_.start([s, cancelled, cancelType = kind.cancelType](const base::Context&) {
        if (cancelsRequest(s->reader.readBoundedLine(), cancelType)) cancelled.cancel();
      });
  if (!watching) {
    base::log().warn("local request cannot be cancelled", {base::errAttr(watching.error())});
  }

  auto answer = result->take(cancelled);
  if (!answer) {
    ctx.cancel();
    if (onCancel) onCancel(id);
    answer = result->take(base::Context::background().withTimeout(options_.cleanupWait));
    if (!answer) {
      base::log().warn("local request did not confirm its cancellation",
                       {{"request_id", id}, {"type", std::string(kind.errorType)}});
      answer = opError(kind.errorType, id, "cancelled", "cleanup confirmation timeout");
    }
  }
  [[maybe_unused]] const Status st = s->write(*answer);
  ctx.cancel();
}

}  // namespace corvane::ipc
