// Terminal sessions: output throughput of a shell printing 100 MB through
// the Manager as "PTY_DATA", and keystroke echo latency from an "INPUT" to
// the first "PTY_DATA" holding its echo.
//
// The shell is /bin/sh on a real pseudo-terminal. The Sender encodes each
// message to its control line (as the relay connection does) and counts it;
// no network is involved, so the figures are the terminal path alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "protocol/protocol.h"
#include "pty/manager.h"

namespace {

using namespace std::chrono_literals;
namespace base = corvane::base;
namespace protocol = corvane::protocol;
namespace pty = corvane::pty;
using Clock = std::chrono::steady_clock;
using protocol::Message;

constexpr std::size_t kOutputBytes = 100'000'000;

// Counts what a session sends; wakes waiters on every message.
class Sink {
 public:
  protocol::Sender sender() {
    return [this](const Message& m) -> base::Status {
      auto line = protocol::EncodeLine(m);
      if (!line) return line.error();
      const std::string* type = m.at("type").asString();
      std::lock_guard lock(mu_);
      if (*type == "PTY_DATA") {
        const std::string& data = *m.at("data").asString();
        const std::size_t pad = data.ends_with("==") ? 2 : data.ends_with('=') ? 1 : 0;
        bytes_ += data.size() / 4 * 3 - pad;
        ++messages_;
        last_ = data;
        lastAt_ = Clock::now();
      } else if (*type == "PTY_EXIT") {
        exited_ = true;
      }
      cv_.notify_all();
      return base::ok();
    };
  }

  void reset() {
    std::lock_guard lock(mu_);
    bytes_ = 0;
    messages_ = 0;
    exited_ = false;
  }
  bool waitExit() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 300s, [&] { return exited_; });
  }
  // Waits for the next data message after `seen` messages; its arrival time.
  std::optional<Clock::time_point> waitData(std::uint64_t seen, std::string* data) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return messages_ > seen; })) return std::nullopt;
    *data = last_;
    return lastAt_;
  }
  std::uint64_t messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::uint64_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t bytes_ = 0;
  std::uint64_t messages_ = 0;
  bool exited_ = false;
  std::string last_;
  Clock::time_point lastAt_;
};

std::string scratchDir() {
  char tmpl[] = "/tmp/corvane-pty-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

void BM_OutputThroughput(benchmark::State& state) {
  ::setenv("SHELL", "/bin/sh", 1);
  const std::string dir = scratchDir();
  double bytes = 0, messages = 0, secs = 0;
  for (auto _ : state) {
    Sink sink;
    pty::Manager mgr(sink.sender(), 8);
    mgr.Handle({{"type", "CREATE_PTY"}, {"pty_id", 1}, {"cwd", dir}, {"cols", 80}, {"rows", 24}});
    // No output processing and no echo: the terminal passes the bytes as
    // they are, and the count is exactly what the shell printed. One
    // process writes them, so the figure is the terminal path's.
    mgr.Handle({{"type", "EXEC"}, {"pty_id", 1}, {"command", "stty -opost -echo"}});
    std::this_thread::sleep_for(200ms);
    sink.reset();
    const auto start = Clock::now();
    mgr.Handle({{"type", "EXEC"},
                {"pty_id", 1},
                {"command", "head -c " + std::to_string(kOutputBytes) + " /dev/zero; exit"}});
    if (!sink.waitExit()) {
      state.SkipWithError("the shell did not finish");
      break;
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    secs += s;
    bytes += static_cast<double>(sink.bytes());
    messages += static_cast<double>(sink.messages());
  }
  std::filesystem::remove_all(dir);
  state.counters["MB_per_s"] = bytes / 1e6 / secs;
  state.counters["msgs_per_MB"] = messages / (bytes / 1e6);
  state.counters["bytes_per_msg"] = bytes / messages;
}
BENCHMARK(BM_OutputThroughput)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EchoLatency(benchmark::State& state) {
  ::setenv("SHELL", "/bin/sh", 1);
  const std::string dir = scratchDir();
  Sink sink;
  pty::Manager mgr(sink.sender(), 8);
  mgr.Handle({{"type", "CREATE_PTY"}, {"pty_id", 1}, {"cwd", dir}, {"cols", 80}, {"rows", 24}});
  // cat in raw mode: the terminal echoes each key at once, nothing else
  // prints.
  mgr.Handle({{"type", "EXEC"}, {"pty_id", 1}, {"command", "stty raw; exec cat >/dev/null"}});
  std::this_thread::sleep_for(300ms);
  std::vector<double> ms;
  const std::string key = base::base64Encode(std::string_view("k"));
  for (auto _ : state) {
    const std::uint64_t seen = sink.messages();
    const auto sent = Clock::now();
    mgr.Handle({{"type", "INPUT"}, {"pty_id", 1}, {"data", key}});
    std::string data;
    auto at = sink.waitData(seen, &data);
    if (!at) {
      state.SkipWithError("no echo");
      break;
    }
    const double d = std::chrono::duration<double, std::milli>(*at - sent).count();
    state.SetIterationTime(d / 1000);
    ms.push_back(d);
    // Let the echo's batch window close before the next key.
    std::this_thread::sleep_for(10ms);
  }
  std::filesystem::remove_all(dir);
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_EchoLatency)->Iterations(500)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
