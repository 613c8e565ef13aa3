// Command execution on loopback, through the test relay, the real relay
// connection and the exec service, with real processes:
//  - the time from handing "exec_start" to the service until the relay has
//    "exec_accepted", for `true` (spawn included): median and 99th
//    percentile over the iterations;
//  - the rate at which 16 MiB of output (the most one job may produce)
//    travels to the relay as "exec_output" chunks, from "exec_start" until
//    "exec_exit".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "exec/service.h"
#include "testrelay/relay.h"
#include "transport/client.h"

namespace {

using namespace std::chrono_literals;
namespace base = corvane::base;
namespace exec = corvane::exec;
namespace json = base::json;
namespace testrelay = corvane::testrelay;
namespace transport = corvane::transport;
using corvane::protocol::Message;
using Clock = std::chrono::steady_clock;

base::Context limit() { return base::Context::background().withTimeout(120s); }

std::string idText(std::int64_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012lld", static_cast<long long>(n % 1000000000000));
  return buf;
}

std::string type(const Message& m) {
  const auto it = m.find("type");
  return it != m.end() && it->second.asString() != nullptr ? *it->second.asString() : "";
}

// A relay, a connection to it and the exec service of that connection.
struct Setup {
  std::unique_ptr<testrelay::Relay> relay;
  std::shared_ptr<transport::Client> client;
  std::unique_ptr<testrelay::AgentSession> session;
  std::shared_ptr<exec::Service> service;

  bool open(benchmark::State& state) {
    auto r = testrelay::Relay::start({});
    if (!r) return fail(state, r.error());
    relay = std::move(*r);
    auto c = transport::Client::Dial(limit(), {relay->address(), false, "", relay->fingerprint()});
    if (!c) return fail(state, c.error());
    client = std::move(*c);
    auto s = relay->acceptAgent(limit());
    if (!s) return fail(state, s.error());
    session = std::move(*s);
    if (auto st = client->Send(Message{{"type", "hello"}}); !st) return fail(state, st.error());
    if (auto m = session->receive(limit()); !m) return fail(state, m.error());
    service = exec::Service::New([cl = client.get()](const Message& m) { return cl->Send(m); },
                                 true);
    return true;
  }

  ~Setup() {
    if (service) service->Close();
    if (client) client->Close();
  }

  static bool fail(benchmark::State& state, const base::Error& err) {
    state.SkipWithError(err.text().c_str());
    return false;
  }

  // Receives until a message of the type; false on error.
  bool until(const std::string& t, std::size_t* outputBytes = nullptr) {
    for (;;) {
      auto m = session->receive(limit());
      if (!m) return false;
      const std::string mt = type(*m);
      if (outputBytes != nullptr && mt == "exec_output") {
        const std::string& d = *m->at("data").asString();
        std::size_t pad = 0;
        for (std::size_t i = d.size(); i > 0 && d[i - 1] == '='; --i) ++pad;
        *outputBytes += d.size() / 4 * 3 - pad;
      }
      if (mt == t) return true;
      if (mt == "exec_rejected" || mt == "exec_error") return false;
    }
  }
};

Message start(std::int64_t n, json::Array argv) {
  return Message{{"type", "exec_start"}, {"request_id", idText(n)}, {"target_id", "bench"},
                 {"source_id", "bench"},  {"argv", std::move(argv)}};
}

void BM_StartToAccepted(benchmark::State& state) {
  Setup s;
  if (!s.open(state)) return;
  std::vector<double> ms;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    s.service->Handle(start(++n, json::Array{"true"}));
    if (!s.until("exec_accepted")) {
      state.SkipWithError("no exec_accepted");
      return;
    }
    const auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (!s.until("exec_exit")) {
      state.SkipWithError("no exec_exit");
      return;
    }
    while (s.service->jobs() != 0) std::this_thread::yield();
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_StartToAccepted)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_Output16MiB(benchmark::State& state) {
  Setup s;
  if (!s.open(state)) return;
  std::int64_t n = 0;
  std::size_t total = 0;
  for (auto _ : state) {
    std::size_t bytes = 0;
    const auto t0 = Clock::now();
    s.service->Handle(start(++n, json::Array{"head", "-c", "16777216", "/dev/zero"}));
    if (!s.until("exec_exit", &bytes) || bytes != 16777216) {
      state.SkipWithError("output did not arrive whole");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    total += bytes;
    while (s.service->jobs() != 0) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_Output16MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
