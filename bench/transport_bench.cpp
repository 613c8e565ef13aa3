// The relay link on loopback: bulk throughput in each direction, the round
// trip of a control message, and the memory of idle proxy streams.
//
// Both ends run in this process on 127.0.0.1: the relay is the test relay,
// the agent is the real transport::Client pinned to the relay's certificate.
// CPU figures are therefore shared: cpu_s_per_GB counts the whole process;
// relay_cpu_s_per_GB is the relay's QUIC loop thread plus the relay-side
// threads of the benchmark, agent_cpu_s_per_GB is the rest, less the local
// TCP sink where one is used.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/handle.h"
#include "testrelay/relay.h"
#include "transport/client.h"
#include "net.h"
#include "proc.h"

namespace {

using corvane::benchsupport::listenLoopback;
using corvane::benchsupport::raiseFileLimit;
using corvane::benchsupport::resetPeak;
using corvane::benchsupport::statusField;

using namespace std::chrono_literals;
namespace base = corvane::base;
namespace quic = corvane::quic;
namespace protocol = corvane::protocol;
namespace testrelay = corvane::testrelay;
namespace transport = corvane::transport;

using StreamPtr = std::shared_ptr<quic::Stream>;

// Bytes moved per iteration of a bulk benchmark, over all its streams.
constexpr std::size_t kBulkBytes = std::size_t{256} << 20;
// Size of each write and read call.
constexpr std::size_t kChunk = std::size_t{256} << 10;

// Every blocking call is bounded, so that a fault ends the run with an error
// instead of hanging it.
base::Context limit(std::chrono::seconds s = 300s) {
  return base::Context::background().withTimeout(s);
}

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double processCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

double threadCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// The ids of this process's threads.
std::vector<int> taskIds() {
  std::vector<int> ids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.push_back(std::stoi(e.path().filename().string()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// CPU time of one thread of this process (0 once it has ended).
double taskCpu(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto paren = line.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(line.substr(paren + 2));
  std::string f;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the command name: state is the first field, utime the 12th.
  for (int i = 1; i <= 13 && (fields >> f); ++i) {
    if (i == 12) utime = std::stoull(f);
    if (i == 13) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/self/status, as a number ("VmRSS" in KiB, "Threads").
// Resident KiB of the mappings as large as a default thread stack (8 MiB,
// the usual stack limit): what the process's thread stacks hold.
double stackRssKiB() {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool stack = false;
  double kib = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("Size:")) {
      stack = std::stod(line.substr(5)) == 8192;
    } else if (stack && line.starts_with("Rss:")) {
      kib += std::stod(line.substr(4));
    }
  }
  return kib;
}

// Bytes handed out by malloc, over all its arenas.
double heapInUseMiB() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / (1024.0 * 1024.0);
}

// Collects the first failure of any thread.
class Failure {
 public:
  void set(const std::string& what) {
    std::lock_guard lock(mu_);
    if (text_.empty()) text_ = what;
  }
  void set(const std::string& what, const base::Error& err) { set(what + ": " + err.text()); }
  [[nodiscard]] std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A relay, the agent's client dialled to it, and the relay's session of the
// agent with the control stream known. Members end in reverse order: the
// client first, so its stream tasks are gone before the relay goes.
struct Link {
  std::unique_ptr<testrelay::Relay> relay;
  std::unique_ptr<testrelay::AgentSession> session;
  std::unique_ptr<transport::Client> client;
  std::vector<int> relayLoop;  // the relay's QUIC loop thread(s)

  [[nodiscard]] double relayLoopCpu() const {
    double s = 0;
    for (int tid : relayLoop) s += taskCpu(tid);
    return s;
  }
};

base::Result<std::unique_ptr<Link>> openLink() {
  auto link = std::make_unique<Link>();
  const std::vector<int> before = taskIds();
  auto r = testrelay::Relay::start();
  if (!r) return r.error();
  link->relay = std::move(*r);
  for (int tid : taskIds()) {
    if (!std::binary_search(before.begin(), before.end(), tid)) link->relayLoop.push_back(tid);
  }

  const base::Context ctx = limit(30s);
  auto accepted = std::async(std::launch::async, [&] { return link->relay->acceptAgent(ctx); });
  auto c = transport::Client::Dial(
      ctx, {.server = link->relay->address(), .certFingerprint = link->relay->fingerprint()});
  auto s = accepted.get();
  if (!c) return c.error();
  if (!s) return s.error();
  link->client = std::move(*c);
  link->session = std::move(*s);
  if (auto st = link->client->Send(protocol::Message{{"type", "hello"}}); !st) return st.error();
  if (auto hello = link->session->receive(ctx); !hello) return hello.error();
  return link;
}

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kChunk);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
  }();
  return bytes;
}

base::Status writeBytes(const base::Context& ctx, quic::Stream& s, std::size_t total) {
  const auto& buf = payload();
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(buf.size(), total - done);
    if (auto st = s.write(ctx, std::span(buf.data(), n)); !st) return st;
    done += n;
  }
  return s.finish();
}

// Reads until the peer's FIN; the byte count.
base::Result<std::size_t> drain(const base::Context& ctx, quic::Stream& s) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t total = 0;
  for (;;) {
    auto n = s.read(ctx, buf);
    if (!n) {
      if (base::is(n.error(), base::kEOF)) return total;
      return n.error();
    }
    total += *n;
  }
}

// A TCP listener on 127.0.0.1 that reads every connection to its end on a
// thread of its own, counting bytes and the CPU its threads spent, then
// closes it.
class TcpSink {
 public:
  TcpSink() {
    auto l = listenLoopback(128, /*nonBlocking=*/false);
    if (!l.fd) return;
    fd_ = std::move(l.fd);
    port_ = l.port;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpSink() {
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  [[nodiscard]] bool ok() const { return static_cast<bool>(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_.load(); }
  [[nodiscard]] double cpu() const { return static_cast<double>(cpuMicros_.load()) / 1e6; }

 private:
  void acceptLoop() {
    for (;;) {
      const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int fd) {
    const double start = threadCpu();
    std::vector<char> buf(kChunk);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes_ += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    cpuMicros_ += static_cast<std::uint64_t>((threadCpu() - start) * 1e6);
  }

  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only, until it is joined
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> cpuMicros_{0};
};

// A TCP listener on 127.0.0.1 that accepts connections and holds them open
// without reading, all on one thread, so that it adds no thread per
// connection to the process it measures.
class TcpHolder {
 public:
  TcpHolder() {
    auto l = listenLoopback(4096, /*nonBlocking=*/true);
    if (!l.fd) return;
    fd_ = std::move(l.fd);
    port_ = l.port;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpHolder() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
  }
  TcpHolder(const TcpHolder&) = delete;
  TcpHolder& operator=(const TcpHolder&) = delete;

  [[nodiscard]] bool ok() const { return static_cast<bool>(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int held() const { return held_.load(); }
  // Closes every held connection (the proxies then see end of input).
  void release() { releaseNow_ = true; }

 private:
  void acceptLoop() {
    std::vector<base::UniqueFd> held;
    while (!stop_) {
      if (releaseNow_) held.clear();
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      for (;;) {
        const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        held.emplace_back(c);
        ++held_;
      }
    }
  }

  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<int> held_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> releaseNow_{false};
};

enum class Path {
  kAgentToRelay,       // Client::OpenStream, read by the relay
  kRelayToAgentProxy,  // relay proxy stream -> agent's loopback proxy -> TCP sink
  kRelayToAgentData,   // relay data stream -> agent's data handler
};

// Moves kBulkBytes per iteration over `streams` streams at once, each on a
// sending and a receiving thread.
void bulk(benchmark::State& state, Path path, int streams) {
  auto link = openLink();
  if (!link) {
    state.SkipWithError(link.error().text().c_str());
    return;
  }
  Link& l = **link;
  TcpSink sink;
  if (!sink.ok()) {
    state.SkipWithError("cannot listen for the TCP sink");
    return;
  }
  const std::size_t perStream = kBulkBytes / static_cast<std::size_t>(streams);
  Failure failure;
  std::atomic<std::uint64_t> relayAppMicros{0};
  std::atomic<std::uint64_t> handled{0};
  const auto addRelayCpu = [&](double start) {
    relayAppMicros += static_cast<std::uint64_t>((threadCpu() - start) * 1e6);
  };

  if (path == Path::kRelayToAgentData) {
    l.client->SetDataHandler([&](const StreamPtr& s, std::array<std::uint8_t, 4>) {
      s->setReadDeadline(std::nullopt);
      auto n = drain(limit(), *s);
      if (!n) {
        failure.set("agent data handler", n.error());
        return;
      }
      handled += *n;
      if (auto st = s->finish(); !st) failure.set("agent data handler finish", st.error());
    });
  }

  protocol::CVDSHeader header;
  header.Kind = protocol::kCVDSKindFile;
  header.Direction = protocol::kCVDSDirectionPush;
  header.Flags = protocol::kCVDSFlags;
  header.RequestID.bytes.fill(0x5a);
  header.Length = perStream;

  const double cpu0 = processCpu();
  const double relayLoop0 = l.relayLoopCpu();
  const double sink0 = sink.cpu();
  const auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const base::Context ctx = limit();
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
      switch (path) {
        case Path::kAgentToRelay:
          threads.emplace_back([&] {  // the agent's side
            auto s = l.client->OpenStream(ctx);
            if (!s) return failure.set("agent open", s.error());
            if (auto st = writeBytes(ctx, **s, perStream); !st)
              return failure.set("agent write", st.error());
            if (auto n = drain(ctx, **s); !n) failure.set("agent read", n.error());
          });
          threads.emplace_back([&] {  // the relay's side
            const double start = threadCpu();
            auto s = l.session->acceptStream(ctx);
            if (!s) return failure.set("relay accept", s.error());
            auto n = drain(ctx, **s);
            if (!n) return failure.set("relay read", n.error());
            if (*n != perStream) failure.set("relay read " + std::to_string(*n) + " bytes");
            if (auto st = (*s)->finish(); !st) failure.set("relay finish", st.error());
            addRelayCpu(start);
          });
          break;
        case Path::kRelayToAgentProxy:
        case Path::kRelayToAgentData:
          threads.emplace_back([&] {  // the relay's side; the agent's runs in the client
            const double start = threadCpu();
            auto s = path == Path::kRelayToAgentProxy ? l.session->openProxyStream(ctx, sink.port())
                                                      : l.session->openDataStream(ctx, header);
            if (!s) return failure.set("relay open", s.error());
            if (auto st = writeBytes(ctx, **s, perStream); !st)
              return failure.set("relay write", st.error());
            // The agent ends its direction once the sink (or the handler)
            // has read everything.
            if (auto n = drain(ctx, **s); !n) failure.set("relay read", n.error());
            addRelayCpu(start);
          });
          break;
      }
    }
    for (auto& t : threads) t.join();
    if (auto f = failure.text(); !f.empty()) {
      state.SkipWithError(f.c_str());
      break;
    }
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = processCpu() - cpu0;
  const double relayCpu =
      (l.relayLoopCpu() - relayLoop0) + static_cast<double>(relayAppMicros.load()) / 1e6;
  const double sinkCpu = sink.cpu() - sink0;
  l.client->SetDataHandler(nullptr);

  const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(kBulkBytes);
  if (path == Path::kRelayToAgentProxy && static_cast<double>(sink.bytes()) != bytes) {
    state.SkipWithError(("the sink got " + std::to_string(sink.bytes()) + " bytes").c_str());
  }
  // The handler reads the header's last 44 bytes before the payload.
  const double headerBytes =
      static_cast<double>(state.iterations()) * streams *
      static_cast<double>(protocol::kCVDSHeaderSize - transport::kDataPrefixSize);
  if (path == Path::kRelayToAgentData &&
      static_cast<double>(handled.load()) != bytes + headerBytes) {
    state.SkipWithError(
        ("the data handler got " + std::to_string(handled.load()) + " bytes").c_str());
  }
  const double gb = bytes / 1e9;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB_per_s"] = bytes / 1e6 / wall;
  state.counters["cpu_s_per_GB"] = cpu / gb;
  // How many cores the process kept busy: other work on the machine shows
  // here first.
  state.counters["cores_used"] = cpu / wall;
  state.counters["relay_cpu_s_per_GB"] = relayCpu / gb;
  state.counters["agent_cpu_s_per_GB"] = (cpu - relayCpu - sinkCpu) / gb;
  if (path == Path::kRelayToAgentProxy) state.counters["tcp_sink_cpu_s_per_GB"] = sinkCpu / gb;
}

void BM_BulkAgentToRelay(benchmark::State& state) {
  bulk(state, Path::kAgentToRelay, static_cast<int>(state.range(0)));
}
void BM_BulkRelayToAgentProxy(benchmark::State& state) {
  bulk(state, Path::kRelayToAgentProxy, static_cast<int>(state.range(0)));
}
void BM_BulkRelayToAgentData(benchmark::State& state) {
  bulk(state, Path::kRelayToAgentData, static_cast<int>(state.range(0)));
}

// One control message out and one back: Client::Send, the relay's receive
// and send, Client::Receive. The message is about 100 bytes on the wire.
void BM_ControlRoundTrip(benchmark::State& state) {
  auto link = openLink();
  if (!link) {
    state.SkipWithError(link.error().text().c_str());
    return;
  }
  Link& l = **link;
  const base::Context ctx = limit();
  protocol::Message ping{{"type", "e2e_ping"},
                         {"request_id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
                         {"ts", base::json::Value::number("1765694047123")},
                         {"pad", "xxxxxxxxxx"}};
  protocol::Message pong = ping;
  pong["type"] = "e2e_pong";
  for (auto _ : state) {
    if (auto st = l.client->Send(ping); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    if (auto m = l.session->receive(ctx); !m) {
      state.SkipWithError(m.error().text().c_str());
      break;
    }
    if (auto st = l.session->send(ctx, pong); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    if (auto m = l.client->Receive(); !m) {
      state.SkipWithError(m.error().text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["message_bytes"] = static_cast<double>(protocol::EncodeLine(ping).value().size());
}

// The relay opens state.range(0) proxy streams to a local TCP server that
// accepts and holds the connections; the process's resident memory before
// and once every connection is established. Both ends count, the relay's
// streams included.
void BM_IdleProxyStreams(benchmark::State& state) {
  raiseFileLimit();
  const auto count = static_cast<int>(state.range(0));
  TcpHolder holder;
  if (!holder.ok()) {
    state.SkipWithError("cannot listen for the TCP holder");
    return;
  }
  auto link = openLink();
  if (!link) {
    state.SkipWithError(link.error().text().c_str());
    return;
  }
  Link& l = **link;
  for (auto _ : state) {
    std::this_thread::sleep_for(200ms);
    const double rss0 = statusField("self", "VmRSS") / 1024;
    const double threads0 = statusField("self", "Threads");
    const double stacks0 = stackRssKiB() / 1024;
    const double heap0 = heapInUseMiB();
    const base::Context ctx = limit(120s);
    std::vector<StreamPtr> streams;
    for (int i = 0; i < count; ++i) {
      auto s = l.session->openProxyStream(ctx, holder.port());
      if (!s) {
        state.SkipWithError(s.error().text().c_str());
        break;
      }
      streams.push_back(std::move(*s));
    }
    while (holder.held() < count && !ctx.done()) std::this_thread::sleep_for(10ms);
    if (holder.held() < count) {
      state.SkipWithError(("only " + std::to_string(holder.held()) + " connections held").c_str());
      break;
    }
    // Let every proxy settle into its copy loops.
    std::this_thread::sleep_for(1s);
    const double rss1 = statusField("self", "VmRSS") / 1024;
    state.counters["rss_before_MiB"] = rss0;
    state.counters["rss_after_MiB"] = rss1;
    state.counters["rss_delta_MiB"] = rss1 - rss0;
    state.counters["KiB_per_stream"] = (rss1 - rss0) * 1024 / count;
    state.counters["stacks_delta_MiB"] = stackRssKiB() / 1024 - stacks0;
    state.counters["heap_in_use_delta_MiB"] = heapInUseMiB() - heap0;
    state.counters["threads_before"] = threads0;
    state.counters["threads_after"] = statusField("self", "Threads");
    l.client.reset();  // closes the connection; its stream tasks end
    holder.release();
  }
}

// The idle-stream figure first, before the bulk runs grow the heap.
BENCHMARK(BM_IdleProxyStreams)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 256 MiB an iteration over one stream or eight; three runs of three
// iterations, reported as mean, median and spread, since the machine's load
// moves the figures.
void bulkArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1)
      ->Arg(8)
      ->Iterations(3)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true)
      ->UseRealTime()
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_BulkAgentToRelay)->Apply(bulkArgs);
BENCHMARK(BM_BulkRelayToAgentProxy)->Apply(bulkArgs);
BENCHMARK(BM_BulkRelayToAgentData)->Apply(bulkArgs);

}  // namespace

BENCHMARK_MAIN();
