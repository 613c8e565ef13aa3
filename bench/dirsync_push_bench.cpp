// Directory syncs pushed from one agent to another through the test relay:
// two real corvane-agent programs run as child processes connected to the
// relay in this process, which passes Sync v1 and File v1 messages and data
// streams between them as a relay does between two endpoints. The real
// `corvane sync SRC peer:DST` asks the sending agent for each sync; the
// receiving agent is the sync target, with DST below its file root.
//
// - BM_SyncPushSmallFiles/files:N: a tree of N files of 1 KiB (100 to a
//   directory) into an empty directory. N is CORVANE_SYNC_FILES (default
//   10000).
// - BM_SyncPushOneFile/MiB:N: one file of N MiB of random bytes into an
//   empty directory. N is CORVANE_SYNC_MIB (default 1024; e.g. 64 for a
//   short run).
//
// Each iteration is one whole sync, timed from starting the command to its
// exit: both walks, the manifest, the directory blocks, every transfer
// (hashed on both sides and flushed to disk by the receiver) and the finish.
// The destination is emptied between iterations, outside the timing.
//
// Counters: files_per_s and MB_per_s (file bytes over the whole sync);
// sender_peak_MiB and receiver_peak_MiB, the peak resident set (VmHWM) of
// each agent process over the benchmark's syncs, reset before the first:
// everything the agent holds (code, QUIC buffers, the walk's manifest, the
// file service's buffers), not the relay or the command. idle_MiB is the
// sender's resident set before the first sync, for scale. sender_cpu_s and
// receiver_cpu_s: each agent's user and system CPU time over the syncs.
//
// Files live in CORVANE_BENCH_DIR, or "sync-push-bench" below the working
// directory (keep it off tmpfs: the disk is part of what is measured).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testrelay/relay.h"
#include "proc.h"

#ifndef CORVANE_AGENT_PROGRAM
#error "CORVANE_AGENT_PROGRAM must name the agent program"
#endif
#ifndef CORVANE_TOOL_PROGRAM
#error "CORVANE_TOOL_PROGRAM must name the corvane program"
#endif

extern char** environ;

namespace {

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

constexpr std::size_t kChunk = std::size_t{256} << 10;
constexpr int kFilesPerDir = 100;
constexpr std::size_t kSmallFileSize = 1024;
// More than the sending agent's transfer workers, so no stream waits for a
// pump.
constexpr int kPumps = 6;

base::Context limit() { return base::Context::background().withTimeout(900s); }

fs::path benchDir() { return corvane::benchsupport::scratchDir("sync-push-bench"); }

std::int64_t envCount(const char* name, std::int64_t fallback) {
  const char* env = std::getenv(name);
  if (env == nullptr) return fallback;
  const long long v = std::atoll(env);
  return v > 0 ? v : fallback;
}

// User and system CPU seconds the process has used.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which is in parentheses: utime and
  // stime are the 12th and 13th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The source trees, made once and reused.
fs::path smallFiles(std::int64_t count) {
  const fs::path root = benchDir() / ("small-" + std::to_string(count));
  const fs::path done = benchDir() / ("small-" + std::to_string(count) + ".done");
  if (fs::exists(done)) return root;
  fs::remove_all(root);
  const std::string content(kSmallFileSize, 'x');
  for (std::int64_t i = 0; i < count; ++i) {
    const fs::path dir = root / ("dir-" + std::to_string(i / kFilesPerDir));
    if (i % kFilesPerDir == 0) fs::create_directories(dir);
    std::ofstream(dir / ("file-" + std::to_string(i % kFilesPerDir)), std::ios::binary) << content;
  }
  std::ofstream(done) << "ok";
  return root;
}

fs::path oneFile(std::uint64_t size) {
  const fs::path root = benchDir() / ("large-" + std::to_string(size));
  const fs::path file = root / "file.bin";
  if (fs::exists(file) && fs::file_size(file) == size) return root;
  fs::create_directories(root);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> block(kChunk / 8);
  for (std::uint64_t done = 0; done < size; done += kChunk) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(kChunk, size - done)));
  }
  return root;
}

// One agent program against the relay, killed with the object.
struct AgentProcess {
  pid_t pid = -1;
  std::unique_ptr<testrelay::AgentSession> session;

  AgentProcess(testrelay::Relay& relay, const fs::path& dir, const fs::path& fileRoot,
               std::string& error) {
    fs::create_directories(dir);
    fs::create_directories(fileRoot);
    const std::string config = (dir / "agent.json").string();
    const std::string ipc = (dir / "ipc.sock").string();
    const std::string server = relay.address();
    const std::string pin = relay.fingerprint();
    const std::string root = fileRoot.string();
    const std::string log = (dir / "agent.log").string();
    pid = ::fork();
    if (pid == 0) {
      // The agent's log is kept beside its configuration, to see why a
      // sync failed.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execl(CORVANE_AGENT_PROGRAM, CORVANE_AGENT_PROGRAM, "-config", config.c_str(), "-server",
              server.c_str(), "-cert-fingerprint", pin.c_str(), "-file-root", root.c_str(),
              "-ipc", ipc.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto s = relay.acceptAgent(limit());
    if (!s) {
      error = s.error().text();
      return;
    }
    session = std::move(*s);
    if (auto hello = session->receiveType(limit(), "hello"); !hello) error = "no hello";
  }
  ~AgentProcess() {
    if (session) session->close(protocol::kCodeShutdown, "bench over");
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
};

bool forwarded(const Message& m) {
  const std::string type = protocol::textMember(m, "type");
  return type.starts_with("sync_") || type.starts_with("file_");
}

// Copies one data stream, its header included, to a new stream to the other
// agent.
base::Status pump(const base::Context& ctx, const StreamPtr& from, testrelay::AgentSession& to) {
  CORVANE_ASSIGN_OR_RETURN(StreamPtr out, to.openStream(ctx));
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    auto n = from->read(ctx, buf);
    if (!n) {
      if (!base::is(n.error(), base::kEOF)) {
        out->reset(protocol::kCodeStreamRefused);
        return n.error();
      }
      return out->finish();
    }
    CORVANE_RETURN_IF_ERROR(out->write(ctx, std::span(buf).first(*n)));
  }
}

// The sending agent, the receiving one and the relay between them.
struct Pair {
  fs::path dir;
  fs::path destination;  // the sync root at the receiver
  std::unique_ptr<testrelay::Relay> relay;
  std::unique_ptr<AgentProcess> sender;
  std::unique_ptr<AgentProcess> receiver;
  base::Context life = base::Context::background().withCancel();
  std::vector<std::jthread> threads;
  std::string error;

  Pair() {
    dir = benchDir() / "agents";
    fs::remove_all(dir);
    destination = dir / "b-root" / "dst";
    auto r = testrelay::Relay::start({.answerHeartbeats = true});
    if (!r) {
      error = r.error().text();
      return;
    }
    relay = std::move(*r);
    sender = std::make_unique<AgentProcess>(*relay, dir / "a", dir / "a-root", error);
    if (!error.empty()) return;
    receiver = std::make_unique<AgentProcess>(*relay, dir / "b", dir / "b-root", error);
    if (!error.empty()) return;
    // Control messages of both protocols go across; answered heartbeats and
    // anything else stay here.
    for (auto [from, to] : {std::pair{sender.get(), receiver.get()},
                            std::pair{receiver.get(), sender.get()}}) {
      threads.emplace_back([this, from, to] {
        for (;;) {
          auto m = from->session->receive(life);
          if (!m) return;
          if (forwarded(*m) && !to->session->send(life, *m)) return;
        }
      });
    }
    // Data streams go from the sender to the receiver (a push).
    for (int i = 0; i < kPumps; ++i) {
      threads.emplace_back([this] {
        for (;;) {
          auto s = sender->session->acceptStream(life);
          if (!s) return;
          (void)pump(life, *s, *receiver->session);
        }
      });
    }
  }
  ~Pair() {
    life.cancel();
    threads.clear();  // joins
    receiver.reset();
    sender.reset();
  }

  // Runs `corvane sync` from source to the receiver's destination: its exit
  // status, with the command's output in `output` when it failed.
  int sync(const fs::path& source, std::string& output) const {
    const std::string log = (dir / "sync.log").string();
    std::vector<std::string> args = {CORVANE_TOOL_PROGRAM,
                                     "--ipc",
                                     (dir / "a" / "ipc.sock").string(),
                                     "--config",
                                     (dir / "a" / "agent.json").string(),
                                     "sync",
                                     "--timeout",
                                     "3600",
                                     source.string(),
                                     "peer:" + destination.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) {
      output = "corvane not started";
      return -1;
    }
    int st = 0;
    const int rc = ::waitpid(child, &st, 0) == child && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (rc != 0) {
      std::ostringstream text;
      text << std::ifstream(log).rdbuf();
      output = text.str();
    }
    return rc;
  }
};

// The files below root and their bytes.
std::pair<std::int64_t, std::uint64_t> countFiles(const fs::path& root) {
  std::int64_t files = 0;
  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    bytes += e.file_size();
  }
  return {files, bytes};
}

void runSyncs(benchmark::State& state, const fs::path& source) {
  const auto [files, bytes] = countFiles(source);
  Pair p;
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  const double idleMiB = statusField(p.sender->pid, "VmRSS") / 1024;
  resetPeak(p.sender->pid);
  resetPeak(p.receiver->pid);
  const double senderCpu = cpuSeconds(p.sender->pid);
  const double receiverCpu = cpuSeconds(p.receiver->pid);
  double wall = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(p.destination, ec);
    const auto t0 = std::chrono::steady_clock::now();
    std::string output;
    if (p.sync(source, output) != 0) return state.SkipWithError(("sync failed: " + output).c_str());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(took);
    wall += took;
    if (countFiles(p.destination) != std::pair{files, bytes}) {
      return state.SkipWithError("the destination does not hold the source's files");
    }
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(iterations * static_cast<double>(bytes)));
  state.counters["files_per_s"] = iterations * static_cast<double>(files) / wall;
  state.counters["MB_per_s"] = iterations * static_cast<double>(bytes) / 1e6 / wall;
  state.counters["sender_peak_MiB"] = statusField(p.sender->pid, "VmHWM") / 1024;
  state.counters["receiver_peak_MiB"] = statusField(p.receiver->pid, "VmHWM") / 1024;
  state.counters["idle_MiB"] = idleMiB;
  state.counters["sender_cpu_s"] = cpuSeconds(p.sender->pid) - senderCpu;
  state.counters["receiver_cpu_s"] = cpuSeconds(p.receiver->pid) - receiverCpu;
  std::error_code ec;
  fs::remove_all(p.destination, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t files = envCount("CORVANE_SYNC_FILES", 10000);
  const std::int64_t mib = envCount("CORVANE_SYNC_MIB", 1024);
  benchmark::RegisterBenchmark(("BM_SyncPushSmallFiles/files:" + std::to_string(files)).c_str(),
                               [files](benchmark::State& state) {
                                 runSyncs(state, smallFiles(files));
                               })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark(("BM_SyncPushOneFile/MiB:" + std::to_string(mib)).c_str(),
                               [mib](benchmark::State& state) {
                                 runSyncs(state, oneFile(static_cast<std::uint64_t>(mib) << 20));
                               })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
