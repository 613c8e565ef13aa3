// The shared terminal sideband: output frames per second through one TLS
// tunnel (16 KiB of terminal output per frame, acknowledged by the
// controller as they come), and the delay from terminal output to its
// "output" frame reaching two subscribers.
//
// The agent side is the real service, link, tunnel and TLS server; the
// controllers are GnuTLS clients in this process whose "cr1_tls" messages
// go straight to the link (no relay, no network), and the terminal is a
// scripted backend, so the figures are the sideband's own path: the
// terminal manager's batching, history, flow control, framing, TLS and the
// tunnel's base64 chunking.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "pty/manager.h"
#include "resourcesideband/service.h"
#include "support/sideband.h"

namespace {

using namespace std::chrono_literals;
namespace base = corvane::base;
namespace pty = corvane::pty;
namespace rs = corvane::resourcesideband;
using Clock = std::chrono::steady_clock;
using corvane::testsupport::SidebandClient;

// A terminal whose output the benchmark writes.
class Terminal : public pty::ptyHandle {
 public:
  void emit(std::string_view bytes) {
    {
      std::lock_guard lock(mu_);
      out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    cv_.notify_all();
  }
  base::Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return base::ok();
  }
  void Kill() override { static_cast<void>(Close()); }
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !out_.empty() || closed_; });
    if (out_.empty()) return base::Error(base::kEOF);
    const std::size_t n = std::min(buf.size(), out_.size());
    std::copy_n(out_.begin(), n, buf.begin());
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  base::Status Resize(int, int) override { return base::ok(); }
  std::int64_t Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return 0;
  }
  base::Result<bool> WaitReadable(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return !out_.empty() || closed_; });
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    return data.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> out_;
  bool closed_ = false;
};

// One service with a terminal and two joined, synchronised controllers.
class Rig {
 public:
  Rig() {
    dir_ = std::filesystem::temp_directory_path() / ("corvane-bench-" + rs::randomID());
    std::filesystem::create_directories(dir_);
    auto store = rs::provision("0123456789abcdef", std::chrono::system_clock::now() + 24h);
    auto admin = store->issue("ops", "admin", true, false, std::chrono::system_clock::now() + 24h);
    auto alice = store->issue("ops", "alice", false, false, std::chrono::system_clock::now() + 24h);
    const std::string path = (dir_ / "store.json").string();
    if (!rs::WritePrivate(path, *store)) std::abort();
    ptys_ = std::make_unique<pty::Manager>(
        [](const corvane::protocol::Message&) { return base::ok(); }, 8,
        [this](const std::string&, int, int, std::span<const std::string>)
            -> base::Result<std::shared_ptr<pty::ptyHandle>> { return terminal_; });
    service_ = *rs::Service::NewService(path, "0123456789abcdef", *ptys_);
    link_ = service_->Attach(base::Context::background(), [this](const auto& m) {
      router_.route(m);
      return base::ok();
    });
    a_ = connect(*admin);
    b_ = connect(*alice);
    rs::Frame create = a_->request("create");
    create.CWD = dir_.string();
    create.Cols = 80;
    create.Rows = 24;
    inc_ = a_->call(create)->Incarnation;
    join(*a_);
    join(*b_);
  }
  ~Rig() {
    link_->Close();
    clients_.clear();
    service_.reset();
    ptys_->Close();
    std::filesystem::remove_all(dir_);
  }

  Terminal& terminal() { return *terminal_; }
  SidebandClient& a() { return *a_; }
  SidebandClient& b() { return *b_; }

  // Reads frames until an "output" one, acknowledging it; its data size.
  std::size_t nextOutput(SidebandClient& c) {
    for (;;) {
      auto f = c.next();
      if (!f) std::abort();
      if (f->Op != "output") continue;
      rs::Frame ack = c.request("ack", inc_);
      ack.Cursor = f->Seq;
      if (!c.send(ack)) std::abort();
      return f->Data.size() / 4 * 3;
    }
  }

 private:
  SidebandClient* connect(const rs::Credential& cred) {
    auto c = std::make_unique<SidebandClient>(rs::randomID(), "c-" + cred.Resource, cred,
                                              [this](const corvane::protocol::Message& m) {
                                                link_->Handle(m);
                                                return base::ok();
                                              });
    router_.add(*c);
    if (!c->handshake()) std::abort();
    c->generation = c->next()->Generation;
    clients_.push_back(std::move(c));
    return clients_.back().get();
  }
  void join(SidebandClient& c) {
    rs::Frame j = c.request("join", inc_);
    j.Cursor = "0";
    if (!c.call(j)) std::abort();
    if (!c.nextOp("barrier")) std::abort();
    rs::Frame s = c.request("sync", inc_);
    s.Cursor = "0";
    if (!c.call(s)) std::abort();
  }

  std::filesystem::path dir_;
  std::shared_ptr<Terminal> terminal_ = std::make_shared<Terminal>();
  std::unique_ptr<pty::Manager> ptys_;
  std::shared_ptr<rs::Service> service_;
  corvane::testsupport::SidebandRouter router_;
  std::unique_ptr<rs::Link> link_;
  std::deque<std::unique_ptr<SidebandClient>> clients_;
  SidebandClient* a_ = nullptr;
  SidebandClient* b_ = nullptr;
  std::string inc_;
};

// 64 full frames of output per iteration, read and acknowledged by one
// controller (the other subscriber acknowledges too, so it never stalls the
// history).
void BM_OutputFramesThroughOneTunnel(benchmark::State& state) {
  Rig rig;
  constexpr int kFrames = 64;
  const std::string burst(kFrames * pty::kOutputBuffer, 'o');
  std::size_t bytes = 0;
  for (auto _ : state) {
    rig.terminal().emit(burst);
    std::size_t got = 0;
    while (got < burst.size()) got += rig.nextOutput(rig.a());
    state.PauseTiming();
    std::size_t other = 0;
    while (other < burst.size()) other += rig.nextOutput(rig.b());
    state.ResumeTiming();
    bytes += got;
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kFrames),
                         benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_OutputFramesThroughOneTunnel)->Unit(benchmark::kMillisecond)->UseRealTime();

// From one small burst of terminal output until both subscribers have its
// "output" frame; includes the terminal manager's 5 ms batching window.
void BM_OutputDelayToTwoSubscribers(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.terminal().emit("$ ");
    rig.nextOutput(rig.a());
    rig.nextOutput(rig.b());
  }
}
BENCHMARK(BM_OutputDelayToTwoSubscribers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
