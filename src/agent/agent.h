// The supervisor: runs connection attempts to the relay one after another,
// builds each attempt's services, says "hello", keeps the heartbeat going
// and dispatches every control message to the service that claims it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "ipc/broker.h"
#include "latency/tracker.h"
#include "metrics/metrics.h"
#include "protocol/protocol.h"
#include "transport/client.h"

namespace corvane::pty {
class Manager;
}
namespace corvane::resourcesideband {
class Service;
}

namespace corvane::agent {

inline constexpr std::string_view kProtoVersion = "2.3.0";

// What tests may shorten or replace; the defaults are the agent's own.
struct Options {
  std::chrono::milliseconds heartbeatFirst{1000};     // after "hello"
  std::chrono::milliseconds heartbeatInterval{5000};  // between heartbeats
  std::size_t controlQueue = 64;                      // control-I/O tasks
  // The wait after an attempt, from the attempt counter.
  std::function<std::chrono::nanoseconds(std::int64_t attempt)> delay;  // empty: backoff::Delay
  // Called with every computed wait, before waiting (tests record them).
  std::function<void(std::int64_t attempt, std::chrono::nanoseconds)> onDelay;
  transport::ClientOptions transport;
  // Adjusts the metrics sampler once it is made (tests replace measurements).
  std::function<void(metrics::Sampler&)> tuneSampler;
  // The local endpoint's time limits and credential checks.
  ipc::BrokerOptions broker;
};

class Runner {
 public:
  Runner(config::Config cfg, std::string configPath, Options opts = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs until ctx ends or the relay orders a stop; an error only when the
  // agent cannot run at all (the local endpoint, a forbidden combination of
  // settings).
  [[nodiscard]] base::Status Run(const base::Context& ctx);

  // The configuration as it is now (the pairing code changes while running).
  [[nodiscard]] const config::Config& Config() const { return cfg_; }

 private:
  struct Attempt;
  struct OnceResult {
    bool stop = false;
    bool connected = false;
    base::Error err;
  };
  enum class Dispatch { kContinue, kStop };

  [[nodiscard]] OnceResult once(const base::Context& ctx);
  [[nodiscard]] Dispatch dispatch(Attempt& a, const protocol::Message& m);
  [[nodiscard]] base::Status recordPairingCode(std::string code,
                                               std::chrono::system_clock::time_point now);
  [[nodiscard]] protocol::Message hello(const metrics::SampleResult& sample) const;
  [[nodiscard]] base::Status heartbeatLoop(const base::Context& ctx, Attempt& a);

  config::Config cfg_;
  std::string configPath_;
  Options opts_;
  std::string home_;
  std::unique_ptr<metrics::Sampler> sampler_;
  std::unique_ptr<ipc::Broker> broker_;
  // Made on the first attempt and kept: terminals outlive reconnects.
  std::unique_ptr<pty::Manager> ptys_;
  // The shared terminal service, made on the first attempt when a resource
  // store is configured, and kept. Declared after ptys_: it goes first.
  std::shared_ptr<resourcesideband::Service> shared_;
};

// Reads a message member as a count of milliseconds: a base-10 signed 64-bit
// integer (a fraction or an exponent does not read; a negative value does).
[[nodiscard]] std::optional<std::int64_t> messageMillis(const base::json::Value* value);

// The answer to an "e2e_ping", given the tracker's snapshot at its arrival;
// none when the probe id is not a UUID.
[[nodiscard]] std::optional<protocol::Message> probeReply(const protocol::Message& request,
                                                          const latency::SnapshotResult& snap);

// The "latency_ping" of one sample with the given "ts".
[[nodiscard]] protocol::Message heartbeatMessage(const metrics::SampleResult& sample,
                                                 std::int64_t ts);

}  // namespace corvane::agent
