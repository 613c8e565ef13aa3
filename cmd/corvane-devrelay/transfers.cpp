// push and pull: File v1 transfers with a progress bar.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "app.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/handle.h"
#include "base/log.h"

namespace corvane::devrelay {

using protocol::intMember;
using protocol::Message;
using protocol::textMember;

namespace {

// Time allowed for each stall of a data stream; the end of a transfer may
// take as long as its bytes do.
constexpr auto kStallTimeout = std::chrono::seconds(60);
constexpr auto kCompleteTimeout = std::chrono::minutes(30);
// How often the progress bar is drawn.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

std::string errnoText(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

std::string describeRefusal(const Message& m) {
  std::string text = textMember(m, "code");
  if (const std::string msg = textMember(m, "message"); !msg.empty()) text += ": " + msg;
  return text;
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Draws "[#####-----]  52%  1.5 MiB / 2.9 MiB  12.3 MiB/s" now and then.
class Progress {
 public:
  Progress(Console& console, std::uint64_t total)
      : console_(console), total_(total), start_(std::chrono::steady_clock::now()) {}

  void update(std::uint64_t done, bool force = false) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < kProgressEvery) return;
    last_ = now;
    const double pct = total_ == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total_);
    constexpr int kWidth = 24;
    const int filled = std::clamp(static_cast<int>(pct * kWidth / 100.0), 0, kWidth);
    char line[160];
    std::snprintf(line, sizeof line, "[%s%s] %3.0f%%  %s / %s  %s/s",
                  std::string(static_cast<std::size_t>(filled), '#').c_str(),
                  std::string(static_cast<std::size_t>(kWidth - filled), '-').c_str(), pct,
                  humanBytes(done).c_str(), humanBytes(total_).c_str(), humanBytes(rate(done)).c_str());
    console_.progress(line);
  }

  std::uint64_t rate(std::uint64_t done) const {
    const double s = seconds();
    return s > 0 ? static_cast<std::uint64_t>(static_cast<double>(done) / s) : done;
  }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  Console& console_;
  std::uint64_t total_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_{};
};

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
  if (auto st = agent.send(Message{{"type", "file_cancel"}, {"request_id", id}}); !st) {
    base::log().warn("send file_cancel", {{"request_id", id}, base::errAttr(st.error())});
  }
}

// Writes the source's bytes after the header on a new data stream; the agent
// checks the count and digest against the offer.
base::Status sendBytes(const base::Context& ctx, testrelay::AgentSession& agent, const Source& src,
                       const base::Uuid& id, const std::string& local, Progress& progress) {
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
      return ctx.done() ? base::Error("interrupted") : st.error();
    }
    sent += static_cast<std::uint64_t>(n);
    progress.update(sent);
  }
  progress.update(sent, true);
  return (*s)->finish();
}

// Reads exactly `length` bytes of a pull into fd and checks that the stream
// ends there; returns the digest of what was written.
base::Result<std::string> receiveBytes(const base::Context& ctx, quic::Stream& s, int fd,
                                       std::uint64_t length, const std::string& tmp,
                                       Progress& progress) {
  base::Sha256 hash;
  std::vector<std::uint8_t> buf(64 << 10);
  std::uint64_t got = 0;
  while (got < length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - got));
    auto n = s.read(ctx.withTimeout(kStallTimeout), std::span(buf.data(), want));
    if (!n) {
      if (ctx.done()) return base::Error("interrupted");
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
    progress.update(got);
  }
  progress.update(got, true);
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
base::Status storePull(const base::Context& ctx, const IncomingStream& in, const Message& accept,
                       const std::string& local, Progress& progress) {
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
    auto digest = receiveBytes(ctx, s, fd.get(), h->Length, tmp, progress);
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

// The file root relative remote paths are taken below, and where it came from.
std::string fileRoot(App& app) {
  if (!app.fileRoot.empty()) return app.fileRoot;
  return app.link.info().homeDir;
}

// A remote path made absolute below the file root; says so when it did.
std::string remotePath(App& app, const std::string& remote, const std::string& localName) {
  std::string path = remote;
  if (!path.starts_with("/")) {
    std::string root = fileRoot(app);
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
    path = (root == "/" ? "" : root) + "/" + (path == "." ? "" : path);
    app.console.println("(relative to the agent's file root " + root + ")");
  }
  if (path.ends_with('/') && !localName.empty()) path += localName;
  return path;
}

std::string hint(App& app, const Message& err) {
  if (textMember(err, "code") != "path_outside_root") return "";
  return "\n  the agent takes files only below its file roots (" +
         (app.fileRoot.empty() ? "its home directory " + app.link.info().homeDir +
                                     " unless started with -file-root"
                               : app.fileRoot) +
         "); make run FILE_ROOT=DIR starts both with another, and the agent keeps a root "
         "once given in its configuration file";
}

base::Result<Message> await(Subscription& sub, const base::Context& ctx,
                            std::chrono::seconds limit) {
  auto m = sub.next(ctx.withTimeout(limit));
  if (!m && ctx.done()) return base::Error("interrupted");
  if (!m && base::is(m.error(), base::kDeadlineExceeded)) {
    return base::Error("the agent did not answer within " + std::to_string(limit.count()) +
                       " s; it may have gone away");
  }
  return m;
}

}  // namespace

void push(App& app, const base::Context& ctx, const Args& a) {
  if (a.size() != 2) {
    app.console.println("usage: push LOCAL REMOTE");
    return;
  }
  const std::string& local = a[0];
  auto src = openSource(local);
  if (!src) {
    base::log().warn("push failed", {{"local", local}, base::errAttr(src.error())});
    app.console.println("push: " + src.error().text());
    return;
  }
  if (!app.link.current()) {
    app.console.println("push: no agent connected");
    return;
  }
  if (auto hello = app.link.awaitHello(ctx.withTimeout(kAnswerTimeout)); !hello) {
    app.console.println("push: " + hello.error().text());
    return;
  }
  const std::string remote = remotePath(app, a[1], baseName(local));
  auto uuid = base::Uuid::random();
  if (!uuid) {
    app.console.println("push: " + uuid.error().text());
    return;
  }
  const std::string id = uuid->text();
  auto sub = app.link.subscribe([id](const Message& m) {
    return textMember(m, "type").starts_with("file_") && textMember(m, "request_id") == id;
  });
  if (!sub) {
    app.console.println("push: " + sub.error().text());
    return;
  }
  auto& agent = *(*sub)->session();
  const auto fail = [&](const std::string& why) {
    base::log().warn("push failed", {{"request_id", id}, {"local", local}, {"error", why}});
    app.console.clearProgress();
    app.console.println("push failed: " + why);
  };
  const Message offer{{"type", "file_offer"},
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
  app.console.println("push " + local + " -> " + remote + " (" + humanBytes(src->size) + ")");
  Progress progress(app.console, src->size);
  if (auto st = agent.send(ctx.withTimeout(kAnswerTimeout), offer); !st) {
    fail(st.error().text());
  } else if (auto acc = await(**sub, ctx, std::chrono::seconds(30)); !acc) {
    fail(acc.error().text());
    if (acc.error().text() == "interrupted") cancelTransfer(agent, id);
  } else if (textMember(*acc, "type") == "file_error") {
    fail("refused: " + describeRefusal(*acc) + hint(app, *acc));
  } else if (auto sent = sendBytes(ctx, agent, *src, *uuid, local, progress); !sent) {
    fail(sent.error().text());
    cancelTransfer(agent, id);
  } else if (auto c = await(**sub, ctx, std::chrono::duration_cast<std::chrono::seconds>(kCompleteTimeout));
             !c) {
    fail(c.error().text());
    if (c.error().text() == "interrupted") cancelTransfer(agent, id);
  } else if (textMember(*c, "type") == "file_error") {
    fail(describeRefusal(*c));
  } else {
    base::log().info("push done", {{"request_id", id},
                                   {"remote", remote},
                                   {"size", static_cast<unsigned long long>(src->size)},
                                   {"sha256", src->sha256}});
    app.console.clearProgress();
    char line[256];
    std::snprintf(line, sizeof line, "pushed %s in %.1f s (%s/s), sha256 %s",
                  humanBytes(src->size).c_str(), progress.seconds(),
                  humanBytes(progress.rate(src->size)).c_str(), src->sha256.c_str());
    app.console.println(line);
  }
}

void pull(App& app, const base::Context& ctx, const Args& a) {
  if (a.size() != 2) {
    app.console.println("usage: pull REMOTE LOCAL");
    return;
  }
  if (!app.link.current()) {
    app.console.println("pull: no agent connected");
    return;
  }
  if (auto hello = app.link.awaitHello(ctx.withTimeout(kAnswerTimeout)); !hello) {
    app.console.println("pull: " + hello.error().text());
    return;
  }
  const std::string remote = remotePath(app, a[0], "");
  std::string local = a[1];
  struct stat st {};
  if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    local += (local.ends_with('/') ? "" : "/") + baseName(remote);
  }
  auto uuid = base::Uuid::random();
  if (!uuid) {
    app.console.println("pull: " + uuid.error().text());
    return;
  }
  const std::string id = uuid->text();
  // Subscribed before the offer goes out: the agent's stream may overtake
  // our reading of its accept.
  auto sub = app.link.subscribe(
      [id](const Message& m) {
        return textMember(m, "type").starts_with("file_") && textMember(m, "request_id") == id;
      },
      id);
  if (!sub) {
    app.console.println("pull: " + sub.error().text());
    return;
  }
  auto& agent = *(*sub)->session();
  const auto fail = [&](const std::string& why) {
    base::log().warn("pull failed", {{"request_id", id}, {"remote", remote}, {"error", why}});
    app.console.clearProgress();
    app.console.println("pull failed: " + why);
  };
  const Message offer{{"type", "file_offer"},
                      {"request_id", id},
                      {"direction", "pull"},
                      {"path", remote},
                      {"size", 0}};
  base::log().info("pull offered", {{"request_id", id}, {"remote", remote}, {"local", local}});
  if (auto sent = agent.send(ctx.withTimeout(kAnswerTimeout), offer); !sent) {
    fail(sent.error().text());
    return;
  }
  auto acc = await(**sub, ctx, std::chrono::seconds(30));
  if (!acc) {
    fail(acc.error().text());
    if (acc.error().text() == "interrupted") cancelTransfer(agent, id);
    return;
  }
  if (textMember(*acc, "type") == "file_error") {
    fail("refused: " + describeRefusal(*acc) + hint(app, *acc));
    return;
  }
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, intMember(*acc, "size").value_or(0)));
  app.console.println("pull " + remote + " -> " + local + " (" + humanBytes(size) + ")");
  Progress progress(app.console, size);
  auto s = (*sub)->stream(ctx.withTimeout(std::chrono::seconds(30)));
  if (!s) {
    fail(ctx.done() ? std::string("interrupted") : "waiting for the data stream: " + s.error().text());
    cancelTransfer(agent, id);
    return;
  }
  if (auto stored = storePull(ctx, *s, *acc, local, progress); !stored) {
    s->stream->stopReading(protocol::kCodeStreamRefused);
    fail(stored.error().text());
    cancelTransfer(agent, id);
    return;
  }
  // The receiving side reports the file in place; the agent takes it as
  // the transfer's end.
  if (auto sent = agent.send(ctx.withTimeout(kAnswerTimeout),
                             Message{{"type", "file_complete"},
                                     {"request_id", id},
                                     {"size", static_cast<std::int64_t>(size)},
                                     {"sha256", textMember(*acc, "sha256")}});
      !sent) {
    base::log().warn("send file_complete", {{"request_id", id}, base::errAttr(sent.error())});
  }
  base::log().info("pull done", {{"request_id", id},
                                 {"local", local},
                                 {"size", static_cast<long long>(size)},
                                 {"sha256", textMember(*acc, "sha256")}});
  app.console.clearProgress();
  char line[256];
  std::snprintf(line, sizeof line, "pulled %s in %.1f s (%s/s), sha256 %s", humanBytes(size).c_str(),
                progress.seconds(), humanBytes(progress.rate(size)).c_str(),
                textMember(*acc, "sha256").c_str());
  app.console.println(line);
}

}  // namespace corvane::devrelay
