// corvane-devrelay: a relay on this machine for driving an agent by hand.
//
// It listens with a fresh self-signed certificate (the agent pins its
// fingerprint), logs every control message an agent sends, answers its
// heartbeats, and sends each JSON object typed on standard input, one per
// line, to the agent that connected last. Two typed commands move files:
// "push LOCAL REMOTE" offers a local file to the agent, "pull REMOTE LOCAL"
// fetches one; each runs on its own thread. Interrupt or termination stops it
// with status 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/handle.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "protocol/protocol.h"
#include "testrelay/relay.h"

namespace corvane::devrelay {
namespace {

using protocol::intMember;
using protocol::textMember;

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A typed line longer than this is refused; it could not be a message.
constexpr std::size_t kMaxInputLine = protocol::kMaxMessageBytes + 1;

struct Flags {
  std::string listen = "127.0.0.1:9090";
  std::string fingerprintFile;
  std::string logLevel = "info";
};

constexpr std::string_view kUsage =
    "usage: corvane-devrelay [-listen host:port] [-fingerprint-file path] [-log-level level]\n"
    "  -listen            UDP address to listen on (default 127.0.0.1:9090)\n"
    "  -fingerprint-file  write the certificate's SHA-256 fingerprint to this file\n"
    "  -log-level         debug, info, warn or error (default info; debug shows heartbeats)\n"
    "Each JSON object typed on standard input is sent to the agent that connected last;\n"
    "\"push LOCAL REMOTE\" sends it a file, \"pull REMOTE LOCAL\" fetches one.\n";

// Accepts -name value, -name=value and the same with two dashes.
bool parseFlags(const std::vector<std::string>& args, Flags& out, std::string& err) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      err = "unexpected argument: " + args[i];
      return false;
    }
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string name(a);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      err.clear();
      return false;
    }
    std::string* target = nullptr;
    if (name == "listen") target = &out.listen;
    if (name == "fingerprint-file") target = &out.fingerprintFile;
    if (name == "log-level") target = &out.logLevel;
    if (target == nullptr) {
      err = "flag provided but not defined: -" + name;
      return false;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        err = "flag needs an argument: -" + name;
        return false;
      }
      value = args[++i];
    }
    *target = *value;
  }
  return true;
}

// Writes the fingerprint through a temporary file and a rename, so a
// script waiting for the file never reads half of it.
base::Status writeFingerprint(const std::string& path, const std::string& fingerprint) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << fingerprint << '\n';
    f.close();
    if (!f) return base::Error("write " + tmp + ": " + std::strerror(errno));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Error("rename " + tmp + ": " + std::strerror(errno));
  }
  return base::ok();
}

std::string messageText(const protocol::Message& m) {
  auto text = base::json::write(base::json::Value(m));
  return text ? *text : std::string("(unprintable)");
}

// What the agent sends about one running push or pull: its control messages,
// and for a pull the data stream it opens.
struct Pending {
  const testrelay::AgentSession* session = nullptr;
  bool wantsStream = false;

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<protocol::Message> messages;   // guarded by mu
  std::shared_ptr<quic::Stream> stream;     // guarded by mu; its header already read
  protocol::CVDSHeader header;              // guarded by mu; the stream's header
  bool lost = false;                        // guarded by mu; the agent went away
};

// The running pushes and pulls, keyed by request identifier, and the threads
// that run them. Every member may be called from any thread.
class Transfers {
 public:
  Transfers() = default;
  ~Transfers() { joinAll(); }
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  std::shared_ptr<Pending> open(const std::string& id, const testrelay::AgentSession* session,
                                bool wantsStream) {
    auto p = std::make_shared<Pending>();
    p->session = session;
    p->wantsStream = wantsStream;
    std::lock_guard lock(mu_);
    pending_[id] = p;
    return p;
  }

  void close(const std::string& id) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  }

  // Hands a copy of a message to the transfer it names, if one is running.
  void deliver(const protocol::Message& m) {
    auto it = m.find("request_id");
    const std::string* id = it != m.end() ? it->second.asString() : nullptr;
    if (id == nullptr) return;
    auto p = find(*id);
    if (!p) return;
    std::lock_guard lock(p->mu);
    p->messages.push_back(m);
    p->cv.notify_all();
  }

  // Gives a stream the agent opened, its header read, to the pull it belongs
  // to; false when no pull waits for it (the caller then drains it).
  bool deliverStream(const protocol::CVDSHeader& h, std::shared_ptr<quic::Stream> s) {
    auto p = find(h.RequestID.text());
    if (!p || !p->wantsStream || h.Direction != protocol::kCVDSDirectionPull) return false;
    std::lock_guard lock(p->mu);
    if (p->stream) return false;
    p->stream = std::move(s);
    p->header = h;
    p->cv.notify_all();
    return true;
  }

  // Wakes the transfers of an agent whose control stream ended.
  void sessionEnded(const testrelay::AgentSession* session) {
    std::lock_guard lock(mu_);
    for (auto& [id, p] : pending_) {
      if (p->session != session) continue;
      std::lock_guard plock(p->mu);
      p->lost = true;
      p->cv.notify_all();
    }
  }

  void start(std::function<void()> task) {
    std::lock_guard lock(mu_);
    std::erase_if(threads_, [](const std::unique_ptr<Task>& t) {
      if (!t->done) return false;
      t->thread.join();
      return true;
    });
    auto t = std::make_unique<Task>();
    Task* raw = t.get();
    t->thread = std::jthread([raw, task = std::move(task)] {
      task();
      raw->done = true;
    });
    threads_.push_back(std::move(t));
  }

  // Joins every transfer thread; cancel their context first.
  void joinAll() {
    std::vector<std::unique_ptr<Task>> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t->thread.joinable()) t->thread.join();
    }
  }

 private:
  struct Task {
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  std::shared_ptr<Pending> find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    return it != pending_.end() ? it->second : nullptr;
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  std::vector<std::unique_ptr<Task>> threads_;               // guarded by mu_
};

// Time allowed for the agent's answer to an offer, and for each stall of a
// data stream; the end of a transfer may take as long as its bytes do.
constexpr auto kAnswerTimeout = std::chrono::seconds(30);
constexpr auto kStallTimeout = std::chrono::seconds(60);
constexpr auto kCompleteTimeout = std::chrono::minutes(30);

// The next message of one of the given types for a transfer; an error when
// the context ends or the agent goes away first.
base::Result<protocol::Message> awaitMessage(const base::Context& ctx, Pending& p,
                                             std::initializer_list<std::string_view> types) {
  std::unique_lock lock(p.mu);
  for (;;) {
    if (!ctx.wait(p.cv, lock, [&] { return !p.messages.empty() || p.lost; })) {
      return ctx.err();
    }
    while (!p.messages.empty()) {
      protocol::Message m = std::move(p.messages.front());
      p.messages.pop_front();
      const std::string t = textMember(m, "type");
      if (std::find(types.begin(), types.end(), t) != types.end()) return m;
    }
    if (p.lost) return base::Error("agent disconnected");
  }
}

// A pull's data stream, past its header, and that header.
struct Incoming {
  std::shared_ptr<quic::Stream> stream;
  protocol::CVDSHeader header;
};

base::Result<Incoming> awaitStream(const base::Context& ctx, Pending& p) {
  std::unique_lock lock(p.mu);
  if (!ctx.wait(p.cv, lock, [&] { return p.stream != nullptr || p.lost; })) return ctx.err();
  if (!p.stream) return base::Error("agent disconnected");
  return Incoming{p.stream, p.header};
}

std::string errnoText(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

std::string describeRefusal(const protocol::Message& m) {
  std::string text = textMember(m, "code");
  if (const std::string msg = textMember(m, "message"); !msg.empty()) text += ": " + msg;
  return text;
}

// A local file about to be pushed: open, measured and hashed.
struct Source {
  base::UniqueFd fd;
  std::uint64_t size = 0;
  std::string sha256;
  std::int64_t mode = 0;
  std::int64_t mtimeMs = 0;
};

base::Result<Source> openSource(const std::string& path) {
  Source src;
  src.fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.fd) return base::Error(errnoText("open", path));
  struct stat st {};
  if (::fstat(src.fd.get(), &st) != 0) return base::Error(errnoText("stat", path));
  if (!S_ISREG(st.st_mode)) return base::Error(path + " is not a regular file");
  base::Sha256 hash;
  std::vector<std::uint8_t> buf(64 << 10);
  for (;;) {
    const ssize_t n = ::read(src.fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error(errnoText("read", path));
    if (n == 0) break;
    hash.update(std::span(buf.data(), static_cast<std::size_t>(n)));
    src.size += static_cast<std::uint64_t>(n);
  }
  if (::lseek(src.fd.get(), 0, SEEK_SET) != 0) return base::Error(errnoText("seek", path));
  const auto digest = hash.finish();
  src.sha256 = base::hexEncode(digest);
  src.mode = static_cast<std::int64_t>(st.st_mode & 07777);
  src.mtimeMs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return src;
}

// Tells the agent this side gave up a transfer it had accepted.
void cancelTransfer(testrelay::AgentSession& agent, const std::string& id) {
  if (auto st = agent.send(protocol::Message{{"type", "file_cancel"}, {"request_id", id}}); !st) {
    base::log().warn("send file_cancel", {{"request_id", id}, base::errAttr(st.error())});
  }
}

// Writes the source's bytes after the header on a new data stream; the agent
// checks the count and digest against the offer.
base::Status sendBytes(const base::Context& ctx, testrelay::AgentSession& agent, const Source& src,
                       const base::Uuid& id, const std::string& local) {
  protocol::CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = protocol::kCVDSDirectionPush;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID = id;
  h.Length = src.size;
  auto s = agent.openDataStream(ctx.withTimeout(kAnswerTimeout), h);
  if (!s) return s.error();
  std::vector<std::uint8_t> buf(64 << 10);
  std::uint64_t sent = 0;
  while (sent < src.size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), src.size - sent));
    const ssize_t n = ::read(src.fd.get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      (*s)->reset(0);
      return base::Error(n == 0 ? local + " shrank while it was sent" : errnoText("read", local));
    }
    if (auto st = (*s)->write(ctx.withTimeout(kStallTimeout),
                              std::span(buf.data(), static_cast<std::size_t>(n)));
        !st) {
      (*s)->reset(0);
      return st.error();
    }
    sent += static_cast<std::uint64_t>(n);
  }
  return (*s)->finish();
}

void runPush(const base::Context& ctx, Transfers& transfers,
             const std::shared_ptr<testrelay::AgentSession>& agent, const std::string& local,
             const std::string& remote) {
  auto src = openSource(local);
  if (!src) {
    base::log().warn("push failed", {{"local", local}, base::errAttr(src.error())});
    return;
  }
  auto uuid = base::Uuid::random();
  if (!uuid) {
    base::log().warn("push failed", {{"local", local}, base::errAttr(uuid.error())});
    return;
  }
  const std::string id = uuid->text();
  auto pending = transfers.open(id, agent.get(), false);
  const auto fail = [&](const std::string& why) {
    base::log().warn("push failed", {{"request_id", id}, {"local", local}, {"error", why}});
  };
  const protocol::Message offer{{"type", "file_offer"},
                                {"request_id", id},
                                {"direction", "push"},
                                {"path", remote},
                                {"size", static_cast<std::int64_t>(src->size)},
                                {"sha256", src->sha256},
                                {"mode", src->mode},
                                {"mtime_ms", src->mtimeMs}};
  base::log().info("push offered", {{"request_id", id},
                                    {"local", local},
                                    {"remote", remote},
                                    {"size", static_cast<unsigned long long>(src->size)}});
  if (auto st = agent->send(offer); !st) {
    fail(st.error().text());
  } else if (auto a = awaitMessage(ctx.withTimeout(kAnswerTimeout), *pending,
                                   {"file_accept", "file_error"});
             !a) {
    fail("waiting for file_accept: " + a.error().text());
  } else if (textMember(*a, "type") == "file_error") {
    fail("refused: " + describeRefusal(*a));
  } else if (auto sent = sendBytes(ctx, *agent, *src, *uuid, local); !sent) {
    fail(sent.error().text());
    cancelTransfer(*agent, id);
  } else if (auto c = awaitMessage(ctx.withTimeout(kCompleteTimeout), *pending,
                                   {"file_complete", "file_error"});
             !c) {
    fail("waiting for file_complete: " + c.error().text());
  } else if (textMember(*c, "type") == "file_error") {
    fail(describeRefusal(*c));
  } else {
    base::log().info("push done", {{"request_id", id},
                                   {"remote", remote},
                                   {"size", static_cast<unsigned long long>(src->size)},
                                   {"sha256", src->sha256}});
  }
  transfers.close(id);
}

// Reads exactly `length` bytes of a pull into fd and checks that the stream
// ends there; returns the digest of what was written.
base::Result<std::string> receiveBytes(const base::Context& ctx, quic::Stream& s, int fd,
                                       std::uint64_t length, const std::string& tmp) {
  base::Sha256 hash;
  std::vector<std::uint8_t> buf(64 << 10);
  std::uint64_t got = 0;
  while (got < length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - got));
    auto n = s.read(ctx.withTimeout(kStallTimeout), std::span(buf.data(), want));
    if (!n) {
      return base::Error("stream ended after " + std::to_string(got) + " of " +
                         std::to_string(length) + " bytes: " + n.error().text());
    }
    hash.update(std::span(buf.data(), *n));
    for (std::size_t off = 0; off < *n;) {
      const ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Error(errnoText("write", tmp));
      off += static_cast<std::size_t>(w);
    }
    got += *n;
  }
  std::uint8_t extra[1];
  auto n = s.read(ctx.withTimeout(kStallTimeout), extra);
  if (n) return base::Error("stream carried more bytes than announced");
  if (!base::is(n.error(), base::kEOF)) return n.error();
  const auto digest = hash.finish();
  return base::hexEncode(digest);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Fills a temporary file beside `local` from the stream and renames it into
// place once the bytes match what the agent announced.
base::Status storePull(const base::Context& ctx, const Incoming& in,
                       const protocol::Message& accept, const std::string& local) {
  quic::Stream& s = *in.stream;
  const protocol::CVDSHeader* h = &in.header;
  const auto size = intMember(accept, "size");
  if (!size || *size < 0 || static_cast<std::uint64_t>(*size) != h->Length) {
    return base::Error("stream length " + std::to_string(h->Length) +
                       " differs from the accepted size");
  }
  std::string tmp = local + ".devrelay-XXXXXX";
  base::UniqueFd fd(::mkstemp(tmp.data()));
  if (!fd) return base::Error(errnoText("create", tmp));
  auto done = [&]() -> base::Status {
    auto digest = receiveBytes(ctx, s, fd.get(), h->Length, tmp);
    if (!digest) return digest.error();
    if (*digest != lower(textMember(accept, "sha256"))) {
      return base::Error("sha256 mismatch: received " + *digest + ", announced " +
                         textMember(accept, "sha256"));
    }
    if (const auto mode = intMember(accept, "mode")) {
      if (::fchmod(fd.get(), static_cast<mode_t>(*mode & 0777)) != 0) {
        return base::Error(errnoText("chmod", tmp));
      }
    }
    if (const auto mtime = intMember(accept, "mtime_ms")) {
      const timespec times[2] = {{0, UTIME_OMIT}, {*mtime / 1000, (*mtime % 1000) * 1000000}};
      if (*mtime >= 0 && ::futimens(fd.get(), times) != 0) {
        return base::Error(errnoText("set times of", tmp));
      }
    }
    if (::close(fd.release()) != 0) return base::Error(errnoText("close", tmp));
    if (std::rename(tmp.c_str(), local.c_str()) != 0) {
      return base::Error(errnoText("rename " + tmp + " to", local));
    }
    return base::ok();
  }();
  if (!done) {
    fd.reset();
    ::unlink(tmp.c_str());
  }
  return done;
}

void runPull(const base::Context& ctx, Transfers& transfers,
             const std::shared_ptr<testrelay::AgentSession>& agent, const std::string& remote,
             const std::string& local) {
  auto uuid = base::Uuid::random();
  if (!uuid) {
    base::log().warn("pull failed", {{"remote", remote}, base::errAttr(uuid.error())});
    return;
  }
  const std::string id = uuid->text();
  // Registered before the offer goes out: the agent's stream may overtake
  // our reading of its accept.
  auto pending = transfers.open(id, agent.get(), true);
  const auto fail = [&](const std::string& why) {
    base::log().warn("pull failed", {{"request_id", id}, {"remote", remote}, {"error", why}});
  };
  const protocol::Message offer{{"type", "file_offer"},
                                {"request_id", id},
                                {"direction", "pull"},
                                {"path", remote},
                                {"size", 0}};
  base::log().info("pull offered", {{"request_id", id}, {"remote", remote}, {"local", local}});
  if (auto st = agent->send(offer); !st) {
    fail(st.error().text());
  } else if (auto a = awaitMessage(ctx.withTimeout(kAnswerTimeout), *pending,
                                   {"file_accept", "file_error"});
             !a) {
    fail("waiting for file_accept: " + a.error().text());
  } else if (textMember(*a, "type") == "file_error") {
    fail("refused: " + describeRefusal(*a));
  } else if (auto s = awaitStream(ctx.withTimeout(kAnswerTimeout), *pending); !s) {
    fail("waiting for the data stream: " + s.error().text());
    cancelTransfer(*agent, id);
  } else if (auto st2 = storePull(ctx, *s, *a, local); !st2) {
    s->stream->stopReading(protocol::kCodeStreamRefused);
    fail(st2.error().text());
    cancelTransfer(*agent, id);
  } else {
    base::log().info("pull done",
                     {{"request_id", id},
                      {"local", local},
                      {"size", static_cast<long long>(intMember(*a, "size").value_or(0))},
                      {"sha256", textMember(*a, "sha256")}});
  }
  transfers.close(id);
}

// The agents that connected, each with the task that logs its messages.
class Agents {
 public:
  Agents(base::Context ctx, Transfers& transfers) : ctx_(std::move(ctx)), transfers_(transfers) {}
  ~Agents() { closeAll(); }
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  void add(std::shared_ptr<testrelay::AgentSession> session) {
    const std::string remote = session->connection()->remoteAddress();
    base::log().info("agent connected", {{"remote", remote}});
    std::lock_guard lock(mu_);
    pruneLocked();
    auto entry = std::make_unique<Entry>();
    entry->session = session;
    Entry* e = entry.get();
    entry->logger = std::jthread([this, e, remote] { logMessages(*e, remote); });
    entry->streams = std::jthread([this, e] { drainStreams(*e); });
    entries_.push_back(std::move(entry));
    latest_ = std::move(session);
  }

  std::shared_ptr<testrelay::AgentSession> latest() {
    std::lock_guard lock(mu_);
    return latest_;
  }

  void closeAll() {
    std::vector<std::unique_ptr<Entry>> entries;
    {
      std::lock_guard lock(mu_);
      entries.swap(entries_);
      latest_.reset();
    }
    for (auto& e : entries) {
      e->session->close(protocol::kCodeShutdown, "relay shutdown");
      e->join();
    }
  }

 private:
  struct Entry {
    std::shared_ptr<testrelay::AgentSession> session;
    std::jthread logger;   // logs the control messages
    std::jthread streams;  // takes the streams the agent opens
    std::atomic<bool> done{false};

    void join() {
      if (logger.joinable()) logger.join();
      if (streams.joinable()) streams.join();
    }
  };

  // The agent opens streams to send file bytes; the relay would forward them
  // to a controller. A stream of a pull typed here goes to that pull; any
  // other is read to its end and summarised, one after another, so the
  // agent's transfers complete instead of stalling.
  void drainStreams(Entry& e) {
    std::vector<std::uint8_t> buf(64 << 10);
    for (;;) {
      auto s = e.session->acceptStream(ctx_);
      if (!s) return;
      std::array<std::uint8_t, protocol::kCVDSHeaderSize> head{};
      std::uint64_t total = 0;
      base::Error end;
      bool ended = false;
      while (total < head.size()) {
        auto n = (*s)->read(ctx_, std::span(head).subspan(static_cast<std::size_t>(total)));
        if (!n) {
          end = n.error();
          ended = true;
          break;
        }
        total += *n;
      }
      std::string request = "-";
      std::string length = "-";
      if (!ended) {
        if (auto h = protocol::ParseCVDSHeader(head)) {
          if (transfers_.deliverStream(*h, *s)) continue;
          request = h->RequestID.text();
          length = std::to_string(h->Length);
        }
      }
      while (!ended) {
        auto n = (*s)->read(ctx_, buf);
        if (!n) {
          end = n.error();
          break;
        }
        total += *n;
      }
      base::log().info("agent stream", {{"id", static_cast<long long>((*s)->id())},
                                        {"request_id", request},
                                        {"length", length},
                                        {"bytes", static_cast<unsigned long long>(total)},
                                        {"end", base::is(end, base::kEOF) ? std::string("fin")
                                                                          : end.text()}});
    }
  }

  void logMessages(Entry& e, const std::string& remote) {
    for (;;) {
      auto m = e.session->receive(ctx_);
      if (!m) {
        if (!ctx_.done()) {
          // Give the connection a moment to record how the agent closed it.
          const auto info = e.session->waitClosed(ctx_.withTimeout(std::chrono::seconds(1)));
          if (info && info->byPeer) {
            base::log().info("agent disconnected",
                             {{"remote", remote}, {"code", info->code}, {"reason", info->reason}});
          } else {
            base::log().info("agent disconnected", {{"remote", remote}, base::errAttr(m.error())});
          }
        }
        // The control stream is gone; the connection is of no further use.
        e.session->close(protocol::kCodeShutdown, "relay shutdown");
        break;
      }
      auto type = m->find("type");
      const std::string* t = type != m->end() ? type->second.asString() : nullptr;
      base::log().info("agent message", {{"type", t != nullptr ? *t : std::string()},
                                         {"message", messageText(*m)}});
      transfers_.deliver(*m);
    }
    transfers_.sessionEnded(e.session.get());
    e.done = true;
  }

  // Drops the agents that have gone, joining their finished tasks.
  void pruneLocked() {
    std::erase_if(entries_, [](const std::unique_ptr<Entry>& e) {
      if (!e->done) return false;
      e->join();
      return true;
    });
  }

  base::Context ctx_;
  Transfers& transfers_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;        // guarded by mu_
  std::shared_ptr<testrelay::AgentSession> latest_;    // guarded by mu_
};

// What a typed line is handed to.
struct Input {
  Agents& agents;
  Transfers& transfers;
  base::Context ctx;
};

// The words of a line, split at spaces and tabs.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  for (;;) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return out;
    line.remove_prefix(start);
    const auto stop = line.find_first_of(" \t");
    out.emplace_back(line.substr(0, stop));
    if (stop == std::string_view::npos) return out;
    line.remove_prefix(stop);
  }
}

// "push LOCAL REMOTE" or "pull REMOTE LOCAL": starts the transfer on a thread
// of its own with the latest agent.
void startTransfer(Input& in, const std::vector<std::string>& w) {
  const bool push = w[0] == "push";
  if (w.size() != 3) {
    base::log().warn("bad input line",
                     {{"error", push ? "usage: push LOCAL REMOTE" : "usage: pull REMOTE LOCAL"}});
    return;
  }
  auto agent = in.agents.latest();
  if (!agent) {
    base::log().warn("no agent connected; line dropped", {{"command", w[0]}});
    return;
  }
  Transfers& transfers = in.transfers;
  const base::Context ctx = in.ctx;
  in.transfers.start([push, ctx, &transfers, agent, a = w[1], b = w[2]] {
    if (push) {
      runPush(ctx, transfers, agent, a, b);
    } else {
      runPull(ctx, transfers, agent, a, b);
    }
  });
}

// Sends one typed line to the latest agent, or says why not.
void sendLine(Input& in, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty()) return;
  if (const auto w = words(line); w[0] == "push" || w[0] == "pull") {
    startTransfer(in, w);
    return;
  }
  auto value = base::json::parse(line);
  if (!value) {
    base::log().warn("bad input line", {base::errAttr(value.error())});
    return;
  }
  const base::json::Object* obj = value->asObject();
  if (obj == nullptr) {
    base::log().warn("bad input line", {{"error", "not a JSON object"}});
    return;
  }
  const base::json::Value* type = value->find("type");
  const std::string* t = type != nullptr ? type->asString() : nullptr;
  if (t == nullptr || t->empty() || t->size() > protocol::kMaxTypeBytes) {
    base::log().warn("bad input line", {{"error", "\"type\" must be a text of 1 to 64 bytes"}});
    return;
  }
  auto agent = in.agents.latest();
  if (!agent) {
    base::log().warn("no agent connected; line dropped", {{"type", *t}});
    return;
  }
  if (auto st = agent->send(*obj); !st) {
    base::log().warn("send to agent", {{"type", *t}, base::errAttr(st.error())});
    return;
  }
  base::log().info("sent", {{"type", *t}});
}

// Reads standard input and the signal descriptor until a signal arrives.
// Standard input may end (or be /dev/null); the relay then keeps serving.
int serve(Input& in, int sigFd) {
  std::string pending;
  bool stdinOpen = true;
  bool overlong = false;
  for (;;) {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::log().error("poll", {{"error", std::strerror(errno)}});
      return kExitFailure;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      [[maybe_unused]] const ssize_t r = ::read(sigFd, &info, sizeof info);
      return kExitOK;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (!pending.empty() && !overlong) sendLine(in, pending);
      pending.clear();
      stdinOpen = false;
      continue;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(r));
    for (;;) {
      const auto nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        if (pending.size() + part.size() > kMaxInputLine) {
          overlong = true;
          pending.clear();
        } else {
          pending.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (overlong) {
        base::log().warn("bad input line", {{"error", "line exceeds 512 KiB"}});
      } else {
        sendLine(in, pending);
      }
      pending.clear();
      overlong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
}

int run(const std::vector<std::string>& args) {
  Flags flags;
  std::string flagErr;
  if (!parseFlags(args, flags, flagErr)) {
    if (!flagErr.empty()) std::fprintf(stderr, "%s\n", flagErr.c_str());
    std::fputs(kUsage.data(), stderr);
    return flagErr.empty() ? kExitOK : kExitUsage;
  }
  auto level = base::parseLogLevel(flags.logLevel);
  if (!level) {
    std::fprintf(stderr, "%s\n", level.error().text().c_str());
    return kExitUsage;
  }
  base::log().setThreshold(*level);

  // Signals are taken from a descriptor, not a handler; they are blocked
  // before any thread starts so that every thread inherits the mask. A
  // shell may have started us with interrupts ignored (a background job):
  // restore the default so they reach the descriptor.
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ::signal(sig, SIG_DFL);
    sigaddset(&set, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  base::UniqueFd sigFd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!sigFd) {
    base::log().error("signalfd", {{"error", std::strerror(errno)}});
    return kExitFailure;
  }

  testrelay::RelayOptions opts;
  opts.address = flags.listen;
  opts.answerHeartbeats = true;
  auto relay = testrelay::Relay::start(opts);
  if (!relay) {
    base::log().error("relay start", {base::errAttr(relay.error())});
    return kExitFailure;
  }
  const std::string fingerprint = (*relay)->fingerprint();
  if (!flags.fingerprintFile.empty()) {
    if (auto st = writeFingerprint(flags.fingerprintFile, fingerprint); !st) {
      base::log().error("fingerprint file", {base::errAttr(st.error())});
      return kExitFailure;
    }
  }
  base::log().info("relay listening",
                   {{"address", (*relay)->address()}, {"fingerprint", fingerprint}});

  const base::Context ctx = base::Context::background().withCancel();
  int status = kExitOK;
  {
    // Declared first so that it outlives the agents' tasks that feed it.
    Transfers transfers;
    Agents agents(ctx, transfers);
    std::jthread acceptor([&] {
      for (;;) {
        auto session = (*relay)->acceptAgent(ctx);
        if (!session) {
          if (!ctx.done()) base::log().error("accept", {base::errAttr(session.error())});
          return;
        }
        agents.add(std::move(*session));
      }
    });
    Input input{agents, transfers, ctx};
    status = serve(input, sigFd.get());
    ctx.cancel();
    acceptor.join();
    transfers.joinAll();
    agents.closeAll();
  }
  (*relay)->close();
  base::log().info("relay stopped");
  return status;
}

}  // namespace
}  // namespace corvane::devrelay

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvane::devrelay::run(args);
}
