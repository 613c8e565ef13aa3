// File transfers on loopback: a push and a pull of one large file through
// the test relay, the real relay connection, data stream manager and file
// service, with hashing and the flush to disk included; and a plain copy of
// the same file on the same disk for scale.
//
// Both ends run in this process, so the memory figure is the process's peak
// resident set (agent and relay together) during the transfers, measured
// from a reset of the peak at the start of each benchmark.
//
// The files live in CORVANE_BENCH_DIR, or "file-bench" below the working
// directory (keep it off tmpfs: the disk is part of what is measured).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "datastream/manager.h"
#include "file/service.h"
#include "testrelay/relay.h"
#include "transport/client.h"
#include "proc.h"

namespace {

using corvane::benchsupport::resetPeak;
using corvane::benchsupport::statusField;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace base = corvane::base;
namespace protocol = corvane::protocol;
namespace datastream = corvane::datastream;
namespace file = corvane::file;
namespace testrelay = corvane::testrelay;
namespace transport = corvane::transport;
using protocol::Message;

constexpr std::size_t kChunk = std::size_t{256} << 10;

base::Context limit() { return base::Context::background().withTimeout(600s); }

fs::path benchDir() { return corvane::benchsupport::scratchDir("file-bench"); }

// The source file, made once per size and reused; its digest.
struct Source {
  fs::path path;
  std::string sha;
};

Source source(std::size_t size) {
  Source s{benchDir() / ("source-" + std::to_string(size)), ""};
  if (!fs::exists(s.path) || fs::file_size(s.path) != size) {
    std::ofstream out(s.path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(42);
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

// The relay, one connected client and the connection's file service.
struct Link {
  std::unique_ptr<testrelay::Relay> relay;
  std::unique_ptr<transport::Client> client;
  std::unique_ptr<testrelay::AgentSession> session;
  std::shared_ptr<file::Service> service;
  std::shared_ptr<datastream::Manager> manager;
  std::jthread loop;
  std::string error;

  explicit Link(const fs::path& root, std::int64_t max) {
    auto r = testrelay::Relay::start({});
    if (!r) {
      error = r.error().text();
      return;
    }
    relay = std::move(*r);
    auto c = transport::Client::Dial(limit(), {relay->address(), false, "", relay->fingerprint()});
    if (!c) {
      error = c.error().text();
      return;
    }
    client = std::move(*c);
    auto s = relay->acceptAgent(limit());
    if (!s) {
      error = s.error().text();
      return;
    }
    session = std::move(*s);
    if (!client->Send(Message{{"type", "hello"}}) || !session->receive(limit())) {
      error = "hello";
      return;
    }
    service = file::Service::New([cl = client.get()](const Message& m) { return cl->Send(m); },
                                 {root.string()}, max);
    manager = std::make_shared<datastream::Manager>(
        [cl = client.get()](const base::Context& x) { return cl->OpenStream(x); },
        [sv = service](const protocol::CVDSHeader& h, datastream::ExactReader& rd) {
          return sv->Receive(h, rd);
        },
        static_cast<std::uint64_t>(max));
    service->SetDataStreams(manager);
    client->SetDataHandler([m = manager](transport::StreamPtr st, std::array<std::uint8_t, 4> p) {
      m->Incoming(st, p);
    });
    // The supervisor's receive loop, reduced to the file service's stage.
    loop = std::jthread([cl = client.get(), sv = service] {
      for (;;) {
        auto m = cl->Receive();
        if (!m) return;
        sv->Handle(*m);
      }
    });
  }

  ~Link() {
    if (service) service->Close();
    if (manager) manager->Close();
    if (client) client->Close();
    if (loop.joinable()) loop.join();
  }

  // The next message with this type ("file_error" ends the wait too).
  base::Result<Message> await(std::string_view type) {
    for (;;) {
      auto m = session->receive(limit());
      if (!m) return m.error();
      const auto t = m->find("type");
      const std::string* text = t != m->end() ? t->second.asString() : nullptr;
      if (text != nullptr && *text == type) return m;
      if (text != nullptr && *text == "file_error") {
        const auto code = m->find("code");
        const std::string* c = code != m->end() ? code->second.asString() : nullptr;
        return base::Error("file_error: " + (c != nullptr ? *c : std::string("?")));
      }
    }
  }
};

std::string idFor(std::int64_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012lld",
                static_cast<long long>(n % 1000000000000));
  return buf;
}

// One copy of the file on the same disk, flushed: seconds.
double copyOnce(const fs::path& from, const fs::path& to) {
  const auto t0 = std::chrono::steady_clock::now();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// MB/s of a plain copy of each size, measured by BM_Copy or on first use,
// so that push and pull report their speed as a ratio to it.
std::map<std::size_t, double>& copyRates() {
  static std::map<std::size_t, double> rates;
  return rates;
}

double copyRate(std::size_t size, const fs::path& src) {
  auto& rates = copyRates();
  if (auto it = rates.find(size); it != rates.end()) return it->second;
  const fs::path target = benchDir() / "copied";
  const double rate = static_cast<double>(size) / 1e6 / copyOnce(src, target);
  fs::remove(target);
  rates[size] = rate;
  return rate;
}

void report(benchmark::State& state, std::size_t size, double wall,
            const fs::path* src = nullptr) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double rate = bytes / 1e6 / wall;
  state.counters["MB_per_s"] = rate;
  state.counters["peak_rss_MiB"] = statusField("self", "VmHWM") / 1024;
  if (src != nullptr) state.counters["x_copy"] = rate / copyRate(size, *src);
}

void BM_Push(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Source src = source(size);
  const fs::path root = benchDir() / "push-root";
  fs::create_directories(root);
  Link l(root, std::int64_t{1} << 40);
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  resetPeak();
  std::int64_t n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::string id = idFor(++n);
    const fs::path target = root / "pushed";
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
    if (!l.session->send(Message{{"type", "file_offer"},
                                 {"request_id", id},
                                 {"direction", "push"},
                                 {"path", target.string()},
                                 {"size", static_cast<std::int64_t>(size)},
                                 {"sha256", src.sha},
                                 {"mode", 0644}})) {
      return state.SkipWithError("offer");
    }
    if (auto a = l.await("file_accept"); !a) return state.SkipWithError(a.error().text().c_str());
    protocol::CVDSHeader h;
    h.Kind = protocol::kCVDSKindFile;
    h.Direction = protocol::kCVDSDirectionPush;
    h.Flags = protocol::kCVDSFlags;
    h.RequestID = *base::Uuid::parseCanonical(id);
    h.Length = size;
    auto s = l.session->openDataStream(limit(), h);
    if (!s) return state.SkipWithError(s.error().text().c_str());
    std::ifstream in(src.path, std::ios::binary);
    std::vector<char> buf(kChunk);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      if (!(*s)->write(limit(), base::asBytes(std::string_view(buf.data(), got)))) {
        return state.SkipWithError("stream write");
      }
    }
    if (!(*s)->finish()) return state.SkipWithError("finish");
    if (auto c = l.await("file_complete"); !c) return state.SkipWithError(c.error().text().c_str());
  }
  report(state, size, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
         &src.path);
  fs::remove_all(root);
}

void BM_Pull(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Source src = source(size);
  Link l(src.path.parent_path(), std::int64_t{1} << 40);
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  resetPeak();
  std::int64_t n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!l.session->send(Message{{"type", "file_offer"},
                                 {"request_id", idFor(++n)},
                                 {"direction", "pull"},
                                 {"path", src.path.string()},
                                 {"size", 0}})) {
      return state.SkipWithError("offer");
    }
    if (auto a = l.await("file_accept"); !a) return state.SkipWithError(a.error().text().c_str());
    auto s = l.session->acceptStream(limit());
    if (!s) return state.SkipWithError(s.error().text().c_str());
    std::vector<std::uint8_t> buf(kChunk);
    std::size_t got = 0;
    for (;;) {
      auto r = (*s)->read(limit(), buf);
      if (!r) {
        if (!base::is(r.error(), base::kEOF)) return state.SkipWithError(r.error().text().c_str());
        break;
      }
      got += *r;
    }
    if (got != size + protocol::kCVDSHeaderSize) return state.SkipWithError("short pull");
  }
  report(state, size, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
         &src.path);
}

// The same file copied on the same disk and flushed, for scale; push and
// pull report x_copy, their speed over this one's.
void BM_Copy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Source src = source(size);
  const fs::path target = benchDir() / "copied";
  resetPeak();
  double wall = 0;
  for (auto _ : state) wall += copyOnce(src.path, target);
  report(state, size, wall);
  copyRates()[size] = static_cast<double>(state.iterations()) * static_cast<double>(size) / 1e6 / wall;
  fs::remove(target);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(std::int64_t{256} << 20)->Arg(std::int64_t{1} << 30);
  b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_Copy)->Apply(sizes);
BENCHMARK(BM_Push)->Apply(sizes);
BENCHMARK(BM_Pull)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
