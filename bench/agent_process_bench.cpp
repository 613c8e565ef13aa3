// The agent program measured from outside: the real corvane-agent runs as
// a child process connected to the test relay in this process, and its
// /proc figures are read.
//
// - BM_AgentAtRest: resident memory and threads of an idle connected agent,
//   and again once a push and a pull of a 64 MiB file have ended.
//   Targets: idle at most 8 MiB; after transfers within 1 MiB of idle.
// - BM_AgentStuckProxyStreams/N: the relay opens N proxy streams to a local
//   service that never reads and writes without end, keeps sending on every
//   stream and never reads what the agent sends back. The agent's peak
//   resident memory (VmHWM) over the run must stay below a fixed ceiling
//   whatever N is.
// - BM_AgentProxyStreams: the relay sends the same bytes through the agent's
//   proxy to a local TCP receiver over one stream and over eight at once,
//   alternating, and the two rates are given with their ratio
//   (x8_vs_1; target: at least 1), with the CPU per GB for each of the
//   agent and of this process (the relay and the receiver). The receiver
//   reads every connection on one thread, so that eight streams add no
//   thread to this process beyond the relay's eight writers.
//
// Files live in CORVANE_BENCH_DIR, or "agent-bench" below the working
// directory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/handle.h"
#include "testrelay/relay.h"
#include "net.h"
#include "proc.h"

#ifndef CORVANE_AGENT_PROGRAM
#error "CORVANE_AGENT_PROGRAM must name the agent program"
#endif

namespace {

using corvane::benchsupport::listenLoopback;
using corvane::benchsupport::raiseFileLimit;
using corvane::benchsupport::resetPeak;
using corvane::benchsupport::statusField;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace base = corvane::base;
namespace protocol = corvane::protocol;
namespace quic = corvane::quic;
namespace testrelay = corvane::testrelay;
using protocol::Message;
using StreamPtr = std::shared_ptr<quic::Stream>;

base::Context limit(std::chrono::seconds s = 120s) {
  return base::Context::background().withTimeout(s);
}

fs::path benchDir() { return corvane::benchsupport::scratchDir("agent-bench"); }

// The agent program, started against a relay and killed with the object.
class AgentProcess {
 public:
  AgentProcess(const testrelay::Relay& relay, const fs::path& dir, const fs::path& root) {
    const std::string config = (dir / "agent.json").string();
    const std::string ipc = (dir / "ipc.sock").string();
    const std::string server = relay.address();
    const std::string pin = relay.fingerprint();
    const std::string fileRoot = root.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execl(CORVANE_AGENT_PROGRAM, CORVANE_AGENT_PROGRAM, "-config", config.c_str(), "-server",
              server.c_str(), "-cert-fingerprint", pin.c_str(), "-file-root", fileRoot.c_str(),
              "-ipc", ipc.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] double rssMiB() const { return statusField(pid_, "VmRSS") / 1024; }
  [[nodiscard]] double peakMiB() const { return statusField(pid_, "VmHWM") / 1024; }
  [[nodiscard]] double threads() const { return statusField(pid_, "Threads"); }

 private:
  pid_t pid_ = -1;
};

struct Setup {
  fs::path dir, root;
  std::unique_ptr<testrelay::Relay> relay;
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<testrelay::AgentSession> session;
};

base::Result<Setup> startAgent(const std::string& name) {
  Setup s;
  s.dir = benchDir() / name;
  fs::remove_all(s.dir);
  s.root = s.dir / "root";
  fs::create_directories(s.root);
  auto relay = testrelay::Relay::start({.answerHeartbeats = true});
  if (!relay) return relay.error();
  s.relay = std::move(*relay);
  s.agent = std::make_unique<AgentProcess>(*s.relay, s.dir, s.root);
  auto session = s.relay->acceptAgent(limit(30s));
  if (!session) return session.error();
  s.session = std::move(*session);
  if (auto hello = s.session->receiveType(limit(30s), "hello"); !hello) return hello.error();
  return s;
}

Message offer(const std::string& id, const char* direction, const fs::path& path,
              std::uint64_t size, const std::string& sha) {
  return Message{{"type", "file_offer"},
                 {"request_id", id},
                 {"direction", direction},
                 {"path", path.string()},
                 {"size", static_cast<std::int64_t>(size)},
                 {"sha256", sha}};
}

base::Status expect(testrelay::AgentSession& session, const base::Context& ctx,
                    std::string_view type) {
  auto m = session.receiveType(ctx, type);
  if (!m) {
    std::string seen;
    for (const Message& other : session.takeSkipped()) seen += " " + protocol::EncodeLine(other).value();
    return base::Error("waiting for " + std::string(type) + ": " + m.error().text() + ";" + seen);
  }
  return base::ok();
}

// A push of `content` to path, then a pull of it back.
base::Status pushAndPull(testrelay::AgentSession& session, const fs::path& path,
                         const std::vector<std::uint8_t>& content, int round) {
  const base::Context ctx = limit();
  const std::string sha = base::hexEncode(base::sha256(content));
  char id[40];
  std::snprintf(id, sizeof id, "11111111-2222-4333-8444-%012d", round * 2);
  CORVANE_RETURN_IF_ERROR(session.send(offer(id, "push", path, content.size(), sha)));
  CORVANE_RETURN_IF_ERROR(expect(session, ctx, "file_accept"));
  protocol::CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = protocol::kCVDSDirectionPush;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID = *base::Uuid::parseCanonical(id);
  h.Length = content.size();
  CORVANE_ASSIGN_OR_RETURN(StreamPtr s, session.openDataStream(ctx, h));
  CORVANE_RETURN_IF_ERROR(s->write(ctx, content));
  CORVANE_RETURN_IF_ERROR(s->finish());
  CORVANE_RETURN_IF_ERROR(expect(session, ctx, "file_complete"));

  std::snprintf(id, sizeof id, "11111111-2222-4333-8444-%012d", round * 2 + 1);
  const std::string noSha = base::hexEncode(base::sha256(std::string_view()));
  CORVANE_RETURN_IF_ERROR(session.send(offer(id, "pull", path, 0, noSha)));
  CORVANE_RETURN_IF_ERROR(expect(session, ctx, "file_accept"));
  CORVANE_ASSIGN_OR_RETURN(StreamPtr in, session.acceptStream(ctx));
  std::vector<std::uint8_t> buf(256 << 10);
  std::uint64_t got = 0;
  for (;;) {
    auto n = in->read(ctx, buf);
    if (!n) {
      if (base::is(n.error(), base::kEOF)) break;
      return n.error();
    }
    got += *n;
  }
  if (got != protocol::kCVDSHeaderSize + content.size()) {
    return base::Error("pull got " + std::to_string(got) + " bytes");
  }
  return base::ok();
}

void BM_AgentAtRest(benchmark::State& state) {
  for (auto _ : state) {
    auto setup = startAgent("rest");
    if (!setup) {
      state.SkipWithError(setup.error().text().c_str());
      return;
    }
    Setup& s = *setup;
    // Let start-up work (first metrics, heartbeats) settle.
    std::this_thread::sleep_for(3s);
    const double idle = s.agent->rssMiB();
    state.counters["idle_rss_MiB"] = idle;
    state.counters["idle_threads"] = s.agent->threads();
    std::vector<std::uint8_t> content(64 << 20);
    for (std::size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<std::uint8_t>(i * 131 + i / 8191);
    }
    for (int round = 0; round < 2; ++round) {
      if (auto st = pushAndPull(*s.session, s.root / ("big" + std::to_string(round)), content, round); !st) {
        state.SkipWithError(st.error().text().c_str());
        return;
      }
    }
    state.counters["peak_rss_MiB"] = s.agent->peakMiB();
    std::this_thread::sleep_for(7s);  // past a heartbeat, after which the agent trims its heap
    const double after = s.agent->rssMiB();
    state.counters["after_rss_MiB"] = after;
    state.counters["after_minus_idle_MiB"] = after - idle;
    state.counters["after_threads"] = s.agent->threads();
    s.session->close(0, "bye");
    fs::remove_all(s.dir);
  }
}

// Accepts connections and, on one thread, writes to every one of them
// without end and never reads.
class FloodService {
 public:
  FloodService() : listener_(listenLoopback(4096, /*nonBlocking=*/true)) {
    if (ok()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  [[nodiscard]] bool ok() const { return static_cast<bool>(listener_.fd); }
  [[nodiscard]] std::uint16_t port() const { return listener_.port; }
  [[nodiscard]] int held() const { return held_.load(); }

 private:
  void run(const std::stop_token& stop) {
    std::vector<base::UniqueFd> conns;
    const std::vector<char> junk(64 << 10, 'f');
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds;
      fds.push_back({listener_.fd.get(), POLLIN, 0});
      for (auto& c : conns) fds.push_back({c.get(), POLLOUT, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        for (int c; (c = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          conns.emplace_back(c);
          ++held_;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & POLLOUT) {
          (void)::send(fds[i].fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  const corvane::benchsupport::Listener listener_;
  std::atomic<int> held_{0};
  std::jthread thread_;
};

void BM_AgentStuckProxyStreams(benchmark::State& state) {
  raiseFileLimit();
  const auto count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FloodService service;
    if (!service.ok()) {
      state.SkipWithError("cannot listen for the service");
      return;
    }
    auto setup = startAgent("stuck");
    if (!setup) {
      state.SkipWithError(setup.error().text().c_str());
      return;
    }
    Setup& s = *setup;
    const double before = s.agent->rssMiB();
    const base::Context ctx = limit(300s);
    std::vector<StreamPtr> streams;
    for (int i = 0; i < count; ++i) {
      auto st = s.session->openProxyStream(ctx, service.port());
      if (!st) {
        state.SkipWithError(st.error().text().c_str());
        return;
      }
      streams.push_back(std::move(*st));
    }
    // The relay keeps sending on every stream and never reads: a few
    // threads go round the streams with short write deadlines.
    const base::Context pressure = ctx.withCancel();
    std::atomic<std::uint64_t> sent{0};
    std::vector<std::jthread> writers;
    constexpr int kWriters = 4;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const std::vector<std::uint8_t> chunk(16 << 10, 'r');
        while (!pressure.done()) {
          for (std::size_t i = static_cast<std::size_t>(w); i < streams.size(); i += kWriters) {
            streams[i]->setWriteDeadline(quic::Clock::now() + 1ms);
            if (streams[i]->write(pressure, chunk)) sent += chunk.size();
          }
        }
      });
    }
    // Pressure for a while: the agent fills what it may and then holds.
    std::this_thread::sleep_for(10s);
    state.counters["streams_connected"] = service.held();
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_MiB"] = s.agent->rssMiB();
    state.counters["peak_rss_MiB"] = s.agent->peakMiB();
    state.counters["threads"] = s.agent->threads();
    state.counters["relay_sent_MiB"] = static_cast<double>(sent.load()) / (1 << 20);
    state.counters["relay_connection_alive"] = s.session->closeInfo().has_value() ? 0 : 1;
    pressure.cancel();
    writers.clear();
    s.session->close(0, "bye");
    streams.clear();
    fs::remove_all(s.dir);
  }
}

// Accepts connections and reads all of them on one thread until each ends,
// then closes it.
class DrainService {
 public:
  DrainService() : listener_(listenLoopback(64, /*nonBlocking=*/true)) {
    if (ok()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  [[nodiscard]] bool ok() const { return static_cast<bool>(listener_.fd); }
  [[nodiscard]] std::uint16_t port() const { return listener_.port; }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_.load(); }

 private:
  void run(const std::stop_token& stop) {
    std::vector<base::UniqueFd> conns;
    std::vector<char> buf(256 << 10);
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds;
      fds.push_back({listener_.fd.get(), POLLIN, 0});
      for (auto& c : conns) fds.push_back({c.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<base::UniqueFd> open;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        bool ended = false;
        if (fds[i].revents != 0) {
          for (;;) {
            const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
            if (n > 0) {
              bytes_ += static_cast<std::uint64_t>(n);
              continue;
            }
            ended = n == 0 || (errno != EAGAIN && errno != EINTR);
            break;
          }
        }
        if (!ended) open.push_back(std::move(conns[i - 1]));
      }
      conns = std::move(open);
      if (fds[0].revents & POLLIN) {
        for (int c; (c = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          conns.emplace_back(c);
        }
      }
    }
  }

  const corvane::benchsupport::Listener listener_;
  std::atomic<std::uint64_t> bytes_{0};
  std::jthread thread_;
};

// User and system CPU seconds of a process, its ended threads included.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in brackets may hold blanks: count fields after its end.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0;
  double stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Pass {
  double seconds = 0;
  double agentCpu = 0;
  double relayCpu = 0;
};

// total bytes over `streams` proxy streams at once: each relay writer opens
// its stream, writes its share, ends it and waits for the agent's end.
base::Result<Pass> proxyPass(Setup& s, const DrainService& sink, int streams, std::uint64_t total) {
  const base::Context ctx = limit(300s);
  const std::uint64_t before = sink.bytes();
  const double cpu0 = processCpuSeconds(s.agent->pid());
  const double self0 = processCpuSeconds(::getpid());
  const auto t0 = std::chrono::steady_clock::now();
  std::mutex mu;
  std::string failure;
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < streams; ++i) {
      writers.emplace_back([&] {
        const auto fail = [&](const base::Error& e) {
          std::lock_guard lock(mu);
          if (failure.empty()) failure = e.text();
        };
        auto st = s.session->openProxyStream(ctx, sink.port());
        if (!st) return fail(st.error());
        const StreamPtr stream = *st;
        const std::vector<std::uint8_t> chunk(256 << 10, 'p');
        for (std::uint64_t left = total / static_cast<std::uint64_t>(streams); left > 0;) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
          if (auto w = stream->write(ctx, std::span(chunk.data(), n)); !w) return fail(w.error());
          left -= n;
        }
        if (auto f = stream->finish(); !f) return fail(f.error());
        std::vector<std::uint8_t> sinkhole(4096);
        for (;;) {
          auto n = stream->read(ctx, sinkhole);
          if (!n) {
            if (!base::is(n.error(), base::kEOF)) fail(n.error());
            return;
          }
        }
      });
    }
  }
  if (!failure.empty()) return base::Error(failure);
  Pass p;
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  p.agentCpu = processCpuSeconds(s.agent->pid()) - cpu0;
  p.relayCpu = processCpuSeconds(::getpid()) - self0;
  if (sink.bytes() - before != total) {
    return base::Error("the receiver got " + std::to_string(sink.bytes() - before) + " bytes");
  }
  return p;
}

void BM_AgentProxyStreams(benchmark::State& state) {
  constexpr std::uint64_t kTotal = std::uint64_t{256} << 20;
  DrainService sink;
  if (!sink.ok()) {
    state.SkipWithError("cannot listen for the receiver");
    return;
  }
  auto setup = startAgent("proxy");
  if (!setup) {
    state.SkipWithError(setup.error().text().c_str());
    return;
  }
  Setup& s = *setup;
  Pass one;
  Pass eight;
  int round = 0;
  for (auto _ : state) {
    // Alternate which goes first, so that neither always meets a machine
    // still busy with the other.
    for (const int streams : round++ % 2 == 0 ? std::array{1, 8} : std::array{8, 1}) {
      auto p = proxyPass(s, sink, streams, kTotal);
      if (!p) {
        state.SkipWithError(p.error().text().c_str());
        return;
      }
      Pass& sum = streams == 1 ? one : eight;
      sum.seconds += p->seconds;
      sum.agentCpu += p->agentCpu;
      sum.relayCpu += p->relayCpu;
    }
  }
  const double gb = static_cast<double>(kTotal) * round / 1e9;
  const double rate1 = gb * 1e3 / one.seconds;
  const double rate8 = gb * 1e3 / eight.seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal) * round * 2);
  state.counters["MB_per_s_1"] = rate1;
  state.counters["MB_per_s_8"] = rate8;
  state.counters["x8_vs_1"] = rate8 / rate1;
  state.counters["agent_cpu_s_per_GB_1"] = one.agentCpu / gb;
  state.counters["agent_cpu_s_per_GB_8"] = eight.agentCpu / gb;
  state.counters["relay_cpu_s_per_GB_1"] = one.relayCpu / gb;
  state.counters["relay_cpu_s_per_GB_8"] = eight.relayCpu / gb;
  s.session->close(0, "bye");
  fs::remove_all(s.dir);
}

BENCHMARK(BM_AgentAtRest)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentStuckProxyStreams)
    ->Arg(16)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentProxyStreams)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
