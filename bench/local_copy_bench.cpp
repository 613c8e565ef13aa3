// Copies started by a local tool against copies started by the relay, side
// by side in one run: the real corvane-agent runs as a child process
// connected to the test relay in this process, and the real `corvane cp`
// is run for the local copies.
//
// - BM_RelayPush / BM_CorvanePull: the relay offers a push (File v1), or
//   `corvane cp peer:/x FILE` pulls; either way the agent receives the
//   bytes, hashes them and writes the file.
// - BM_RelayPull / BM_CorvanePush: the relay pulls a file of the agent, or
//   `corvane cp FILE peer:/x` pushes it; either way the agent hashes the file
//   and sends it.
//
// Counters: MB_per_s and the agent's peak resident memory during the copy
// (agent_peak_MiB, VmHWM reset at the start). Target: a local copy at least
// 90% of the speed of the relay's copy in the same direction.
//
// Files live in CORVANE_BENCH_DIR, or "local-copy-bench" below the working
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
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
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

base::Context limit() { return base::Context::background().withTimeout(900s); }

fs::path benchDir() { return corvane::benchsupport::scratchDir("local-copy-bench"); }

struct Source {
  fs::path path;
  std::string sha;
};

// The file to copy, made once per size and reused.
Source source(std::size_t size) {
  Source s{benchDir() / ("source-" + std::to_string(size)), ""};
  if (!fs::exists(s.path) || fs::file_size(s.path) != size) {
    std::ofstream out(s.path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(kChunk / 8);
    for (std::size_t done = 0; done < size; done += kChunk) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min(kChunk, size - done)));
    }
  }
  base::Sha256 h;
  std::ifstream in(s.path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  s.sha = base::hexEncode(h.finish());
  return s;
}

// The agent program against a relay of this process.
struct Agent {
  fs::path dir;
  fs::path root;
  std::unique_ptr<testrelay::Relay> relay;
  std::unique_ptr<testrelay::AgentSession> session;
  pid_t pid = -1;
  std::string error;

  explicit Agent(const std::string& name) {
    dir = benchDir() / name;
    fs::remove_all(dir);
    root = dir / "root";
    fs::create_directories(root);
    auto r = testrelay::Relay::start({.answerHeartbeats = true});
    if (!r) {
      error = r.error().text();
      return;
    }
    relay = std::move(*r);
    const std::string config = (dir / "agent.json").string();
    const std::string server = relay->address();
    const std::string pin = relay->fingerprint();
    const std::string fileRoot = root.string();
    const std::string ipc = ipcPath();
    pid = ::fork();
    if (pid == 0) {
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
    auto s = relay->acceptAgent(limit());
    if (!s) {
      error = s.error().text();
      return;
    }
    session = std::move(*s);
    if (auto hello = session->receiveType(limit(), "hello"); !hello) error = "no hello";
  }
  ~Agent() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  [[nodiscard]] std::string ipcPath() const { return (dir / "ipc.sock").string(); }

  // Runs `corvane cp from to` in the background.
  pid_t corvane(const std::string& from, const std::string& to) const {
    std::vector<std::string> args = {CORVANE_TOOL_PROGRAM, "--ipc", ipcPath(), "--config",
                                     (dir / "agent.json").string(), "cp", "--overwrite", from,
                                     to};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    if (::posix_spawn(&child, argv[0], &fa, nullptr, argv.data(), environ) != 0) child = -1;
    posix_spawn_file_actions_destroy(&fa);
    return child;
  }

  // The next message of a type; "file_error" ends the wait.
  base::Result<Message> await(std::string_view type) {
    for (;;) {
      auto m = session->receive(limit());
      if (!m) return m.error();
      const std::string t = protocol::textMember(*m, "type");
      if (t == type) return m;
      if (t == "file_error") return base::Error("file_error: " + protocol::textMember(*m, "code"));
    }
  }
};

protocol::CVDSHeader header(const std::string& id, std::uint8_t direction, std::uint64_t length) {
  protocol::CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = direction;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID = *base::Uuid::parseCanonical(id);
  h.Length = length;
  return h;
}

base::Status sendFile(const StreamPtr& s, const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(kChunk);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    CORVANE_RETURN_IF_ERROR(s->write(limit(), base::asBytes(std::string_view(buf.data(), got))));
  }
  return s->finish();
}

base::Result<std::uint64_t> drain(const StreamPtr& s) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t got = 0;
  for (;;) {
    auto n = s->read(limit(), buf);
    if (!n) {
      if (base::is(n.error(), base::kEOF)) return got;
      return n.error();
    }
    got += *n;
  }
}

int waitExit(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

std::string idFor(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

void report(benchmark::State& state, const Agent& a, std::size_t size, double wall) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB_per_s"] = bytes / 1e6 / wall;
  state.counters["agent_peak_MiB"] = statusField(a.pid, "VmHWM") / 1024;
}

// One copy: runs `step` once per iteration and reports the whole time.
template <class Step>
void measure(benchmark::State& state, const char* name, Step step) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Source src = source(size);
  Agent a(name);
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  resetPeak(a.pid);
  int n = 0;
  double wall = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (base::Status st = step(a, src, size, ++n); !st) {
      return state.SkipWithError(st.error().text().c_str());
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  report(state, a, size, wall);
}

void BM_RelayPush(benchmark::State& state) {
  measure(state, "relay-push", [](Agent& a, const Source& src, std::size_t size, int n) -> base::Status {
    const std::string id = idFor(n);
    CORVANE_RETURN_IF_ERROR(a.session->send(Message{{"type", "file_offer"},
                                                    {"request_id", id},
                                                    {"direction", "push"},
                                                    {"path", (a.root / "in").string()},
                                                    {"size", static_cast<std::int64_t>(size)},
                                                    {"sha256", src.sha},
                                                    {"overwrite", true}}));
    CORVANE_RETURN_IF_ERROR(a.await("file_accept"));
    CORVANE_ASSIGN_OR_RETURN(StreamPtr s,
                             a.session->openDataStream(limit(), header(id, 1, size)));
    CORVANE_RETURN_IF_ERROR(sendFile(s, src.path));
    CORVANE_RETURN_IF_ERROR(a.await("file_complete"));
    return base::ok();
  });
}

void BM_CorvanePull(benchmark::State& state) {
  measure(state, "corvane-pull", [](Agent& a, const Source& src, std::size_t size, int) -> base::Status {
    const pid_t tool = a.corvane("peer:/bench/src", (a.dir / "in").string());
    if (tool < 0) return base::Status(base::Error("corvane not started"));
    CORVANE_ASSIGN_OR_RETURN(const Message offer, a.await("file_offer"));
    const std::string id = protocol::textMember(offer, "request_id");
    CORVANE_RETURN_IF_ERROR(a.session->send(Message{{"type", "file_accept"},
                                                    {"request_id", id},
                                                    {"offset", 0},
                                                    {"size", static_cast<std::int64_t>(size)},
                                                    {"sha256", src.sha},
                                                    {"mode", 0644},
                                                    {"mtime_ms", 0}}));
    CORVANE_ASSIGN_OR_RETURN(StreamPtr s,
                             a.session->openDataStream(limit(), header(id, 2, size)));
    CORVANE_RETURN_IF_ERROR(sendFile(s, src.path));
    CORVANE_RETURN_IF_ERROR(a.await("file_complete"));
    if (waitExit(tool) != 0) return base::Status(base::Error("corvane cp failed"));
    return base::ok();
  });
}

void BM_RelayPull(benchmark::State& state) {
  measure(state, "relay-pull", [](Agent& a, const Source& src, std::size_t size, int n) -> base::Status {
    const fs::path there = a.root / "out";
    if (!fs::exists(there)) fs::create_hard_link(src.path, there);  // nothing copied here
    CORVANE_RETURN_IF_ERROR(a.session->send(Message{{"type", "file_offer"},
                                                    {"request_id", idFor(n)},
                                                    {"direction", "pull"},
                                                    {"path", there.string()},
                                                    {"size", 0}}));
    CORVANE_RETURN_IF_ERROR(a.await("file_accept"));
    CORVANE_ASSIGN_OR_RETURN(StreamPtr s, a.session->acceptStream(limit()));
    CORVANE_ASSIGN_OR_RETURN(const std::uint64_t got, drain(s));
    if (got != size + protocol::kCVDSHeaderSize) return base::Status(base::Error("short pull"));
    return base::ok();
  });
}

void BM_CorvanePush(benchmark::State& state) {
  measure(state, "corvane-push", [](Agent& a, const Source& src, std::size_t size, int) -> base::Status {
    const pid_t tool = a.corvane(src.path.string(), "peer:/bench/in");
    if (tool < 0) return base::Status(base::Error("corvane not started"));
    CORVANE_ASSIGN_OR_RETURN(const Message offer, a.await("file_offer"));
    const std::string id = protocol::textMember(offer, "request_id");
    CORVANE_RETURN_IF_ERROR(
        a.session->send(Message{{"type", "file_accept"}, {"request_id", id}, {"offset", 0}}));
    CORVANE_ASSIGN_OR_RETURN(StreamPtr s, a.session->acceptStream(limit()));
    CORVANE_ASSIGN_OR_RETURN(const std::uint64_t got, drain(s));
    if (got != size + protocol::kCVDSHeaderSize) return base::Status(base::Error("short push"));
    CORVANE_RETURN_IF_ERROR(a.session->send(Message{{"type", "file_complete"},
                                                    {"request_id", id},
                                                    {"size", static_cast<std::int64_t>(size)},
                                                    {"sha256", src.sha}}));
    if (waitExit(tool) != 0) return base::Status(base::Error("corvane cp failed"));
    return base::ok();
  });
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(std::int64_t{1} << 30)->Arg(std::int64_t{256} << 20);
  b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
}

BENCHMARK(BM_RelayPush)->Apply(sizes);
BENCHMARK(BM_CorvanePull)->Apply(sizes);
BENCHMARK(BM_RelayPull)->Apply(sizes);
BENCHMARK(BM_CorvanePush)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
