// forward, forwards, unforward: local TCP ports carried over proxy streams
// to the agent's loopback ports. The POSIX socket calls of the console.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "app.h"
#include "base/completion.h"
#include "base/handle.h"
#include "base/log.h"

namespace corvane::devrelay {

namespace {

std::optional<std::uint16_t> parsePort(const std::string& s, std::uint32_t min) {
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < min || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool writeAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct Forwards::Forward {
  std::uint16_t local = 0;
  std::uint16_t remote = 0;
  base::UniqueFd listener;
  base::UniqueFd stopRead;   // the acceptor wakes when stopWrite closes
  base::UniqueFd stopWrite;
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> open{0};
  std::atomic<std::uint64_t> bytesOut{0};  // toward the agent
  std::atomic<std::uint64_t> bytesIn{0};

  std::mutex mu;
  std::set<int> sockets;  // guarded by mu; live connections, shut down on stop

  base::TaskGroup tasks;  // last: the acceptor and the copies use the above

  void stop() {
    stopWrite.reset();
    {
      std::lock_guard lock(mu);
      for (const int fd : sockets) ::shutdown(fd, SHUT_RDWR);
    }
    tasks.close();
  }
};

namespace {

// Copies one accepted connection to a proxy stream and back.
void serveConnection(Console& console, AgentLink& link, Forwards::Forward& f,
                     const base::Context& ctx, base::UniqueFd conn) {
  const int fd = conn.get();
  {
    std::lock_guard lock(f.mu);
    f.sockets.insert(fd);
  }
  f.open++;
  const auto done = [&] {
    {
      std::lock_guard lock(f.mu);
      f.sockets.erase(fd);
    }
    f.open--;
  };
  auto agent = link.current();
  if (!agent) {
    console.println("forward " + std::to_string(f.local) + ": no agent connected; connection closed");
    done();
    return;
  }
  auto stream = agent->openProxyStream(ctx.withTimeout(kAnswerTimeout), f.remote);
  if (!stream) {
    console.println("forward " + std::to_string(f.local) + ": " + stream.error().text());
    done();
    return;
  }
  std::shared_ptr<quic::Stream> s = *stream;
  // Local to agent on a task of its own; agent to local here. The task holds
  // its own copy of the signal: it may raise it after this function has seen
  // it raised and returned, so nothing it touches last may live on our stack.
  const base::Completion upDone;
  auto st = f.tasks.start([&f, &ctx, s, fd, upDone](const base::Context&) {
    std::vector<std::uint8_t> buf(32 << 10);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!s->write(ctx, std::span(buf.data(), static_cast<std::size_t>(n)))) break;
      f.bytesOut += static_cast<std::uint64_t>(n);
    }
    (void)s->finish();
    upDone.raise();
  });
  if (st) {
    std::vector<std::uint8_t> buf(32 << 10);
    for (;;) {
      auto n = s->read(ctx, buf);
      if (!n) break;
      if (!writeAll(fd, std::span(buf.data(), *n))) break;
      f.bytesIn += *n;
    }
    ::shutdown(fd, SHUT_WR);
    // The other direction ends when the local side stops sending or the
    // forward stops (which shuts the socket down).
    upDone.wait(base::Context::background());
  } else {
    s->reset(0);
  }
  s->stopReading(0);
  done();
}

void acceptLoop(Console& console, AgentLink& link, Forwards::Forward& f, const base::Context& ctx) {
  for (;;) {
    pollfd fds[2] = {{f.listener.get(), POLLIN, 0}, {f.stopRead.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;  // stopped
    if ((fds[0].revents & POLLIN) == 0) continue;
    base::UniqueFd conn(::accept4(f.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    f.connections++;
    auto fdHolder = std::make_shared<base::UniqueFd>(std::move(conn));
    auto st = f.tasks.start([&console, &link, &f, fdHolder](const base::Context& c) {
      serveConnection(console, link, f, c, std::move(*fdHolder));
    });
    if (!st) console.println("forward " + std::to_string(f.local) + ": " + st.error().text());
  }
  (void)ctx;
}

}  // namespace

Forwards::Forwards(Console& console, AgentLink& link) : console_(console), link_(link) {}

Forwards::~Forwards() { closeAll(); }

void Forwards::forward(const Args& a) {
  if (a.size() != 2) {
    console_.println("usage: forward LOCALPORT REMOTEPORT");
    return;
  }
  const auto local = parsePort(a[0], 1);
  const auto remote = parsePort(a[1], 1024);
  if (!local || !remote) {
    console_.println(
        "forward: LOCALPORT is 1 to 65535; REMOTEPORT is 1024 to 65535 (the agent connects to "
        "no lower port)");
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (forwards_.contains(*local)) {
      console_.println("forward: port " + a[0] + " is already forwarded");
      return;
    }
  }
  auto f = std::make_shared<Forward>();
  f->local = *local;
  f->remote = *remote;
  f->listener = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!f->listener) {
    console_.println(std::string("forward: socket: ") + std::strerror(errno));
    return;
  }
  const int one = 1;
  ::setsockopt(f->listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*local);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(f->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(f->listener.get(), 64) != 0) {
    console_.println("forward: cannot listen on 127.0.0.1:" + a[0] + ": " + std::strerror(errno));
    return;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    console_.println(std::string("forward: pipe: ") + std::strerror(errno));
    return;
  }
  f->stopRead = base::UniqueFd(p[0]);
  f->stopWrite = base::UniqueFd(p[1]);
  Forward* raw = f.get();
  auto st = f->tasks.start(
      [this, raw](const base::Context& ctx) { acceptLoop(console_, link_, *raw, ctx); });
  if (!st) {
    console_.println("forward: " + st.error().text());
    return;
  }
  {
    std::lock_guard lock(mu_);
    forwards_[*local] = f;
  }
  console_.println("forwarding 127.0.0.1:" + a[0] + " to the agent's 127.0.0.1:" + a[1]);
}

void Forwards::list() {
  std::lock_guard lock(mu_);
  if (forwards_.empty()) {
    console_.println("no forwarded ports; forward LOCALPORT REMOTEPORT adds one");
    return;
  }
  std::string out;
  for (const auto& [port, f] : forwards_) {
    if (!out.empty()) out += "\n";
    out += "  127.0.0.1:" + std::to_string(port) + " -> agent port " + std::to_string(f->remote) +
           "  " + std::to_string(f->connections.load()) + " connection(s), " +
           std::to_string(f->open.load()) + " open, " + humanBytes(f->bytesOut.load()) + " out, " +
           humanBytes(f->bytesIn.load()) + " in";
  }
  console_.println(out);
}

void Forwards::unforward(const Args& a) {
  const auto port = a.size() == 1 ? parsePort(a[0], 1) : std::nullopt;
  if (!port) {
    console_.println("usage: unforward LOCALPORT");
    return;
  }
  std::shared_ptr<Forward> f;
  {
    std::lock_guard lock(mu_);
    auto it = forwards_.find(*port);
    if (it != forwards_.end()) {
      f = it->second;
      forwards_.erase(it);
    }
  }
  if (!f) {
    console_.println("unforward: port " + a[0] + " is not forwarded");
    return;
  }
  f->stop();
  console_.println("stopped forwarding port " + a[0]);
}

void Forwards::closeAll() {
  std::map<std::uint16_t, std::shared_ptr<Forward>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(forwards_);
  }
  for (auto& [port, f] : all) f->stop();
}

}  // namespace corvane::devrelay
