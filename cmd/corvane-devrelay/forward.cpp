// forward, forwards, unforward: local TCP ports carried over proxy streams
// to the agent's loopback ports.
#include <atomic>
#include <charconv>
#include <set>

#include "app.h"
#include "base/completion.h"
#include "listener.h"

namespace corvane::devrelay {

namespace {

std::optional<std::uint16_t> parsePort(const std::string& s, std::uint32_t min) {
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < min || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

struct Forwards::Forward {
  std::uint16_t local = 0;
  std::uint16_t remote = 0;
  std::unique_ptr<LoopbackListener> listener;
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> open{0};
  std::atomic<std::uint64_t> bytesOut{0};  // toward the agent
  std::atomic<std::uint64_t> bytesIn{0};

  std::mutex mu;
  bool stopped = false;                // guarded by mu
  std::set<transport::TcpConn*> live;  // guarded by mu; aborted on stop

  base::TaskGroup tasks;  // last: the acceptor and the copies use the above

  void stop() {
    listener->stop();
    {
      std::lock_guard lock(mu);
      stopped = true;
      for (transport::TcpConn* c : live) c->abort();
    }
    tasks.close();
  }
};

namespace {

// Copies one accepted connection to a proxy stream and back.
void serveConnection(Console& console, AgentLink& link, Forwards::Forward& f,
                     const base::Context& ctx, std::unique_ptr<transport::TcpConn> conn) {
  transport::TcpConn* const c = conn.get();
  {
    std::lock_guard lock(f.mu);
    // A connection accepted as the forward stopped ends at once.
    if (f.stopped) c->abort();
    f.live.insert(c);
  }
  f.open++;
  const auto done = [&] {
    {
      std::lock_guard lock(f.mu);
      f.live.erase(c);
    }
    f.open--;
  };
  auto agent = link.current();
  if (!agent) {
    console.println("forward " + std::to_string(f.local) +
                    ": no agent connected; connection closed");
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
  auto st = f.tasks.start([&f, &ctx, s, c, upDone](const base::Context&) {
    std::vector<std::uint8_t> buf(32 << 10);
    for (;;) {
      auto n = c->read(buf);
      if (!n) break;
      if (!s->write(ctx, std::span(buf.data(), *n))) break;
      f.bytesOut += *n;
    }
    (void)s->finish();
    upDone.raise();
  });
  if (st) {
    std::vector<std::uint8_t> buf(32 << 10);
    for (;;) {
      auto n = s->read(ctx, buf);
      if (!n) break;
      if (!c->write(std::span(buf.data(), *n))) break;
      f.bytesIn += *n;
    }
    c->closeWrite();
    // The other direction ends when the local side stops sending or the
    // forward stops (which aborts the connection).
    upDone.wait(base::Context::background());
  } else {
    s->reset(0);
  }
  s->stopReading(0);
  done();
}

void acceptLoop(Console& console, AgentLink& link, Forwards::Forward& f) {
  for (;;) {
    auto conn = f.listener->accept();
    if (!conn) {
      if (base::is(conn.error(), base::kClosed)) return;
      continue;  // a connection that failed as it came
    }
    f.connections++;
    auto holder = std::make_shared<std::unique_ptr<transport::TcpConn>>(std::move(*conn));
    auto st = f.tasks.start([&console, &link, &f, holder](const base::Context& c) {
      serveConnection(console, link, f, c, std::move(*holder));
    });
    if (!st) console.println("forward " + std::to_string(f.local) + ": " + st.error().text());
  }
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
  auto listener = listenLoopback(*local);
  if (!listener) {
    console_.println("forward: cannot listen on 127.0.0.1:" + a[0] + ": " +
                     listener.error().text());
    return;
  }
  auto f = std::make_shared<Forward>();
  f->local = *local;
  f->remote = *remote;
  f->listener = std::move(*listener);
  Forward* raw = f.get();
  auto st =
      f->tasks.start([this, raw](const base::Context&) { acceptLoop(console_, link_, *raw); });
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
