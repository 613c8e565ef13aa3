#include "supervisor.h"

#include <condition_variable>
#include <mutex>

#include "base/log.h"

namespace corvane::cmd {

base::Status runSupervisor(const base::Context& ctx, config::Config cfg, std::string configPath) {
  // The relay connection is not built yet: the agent idles until it is told
  // to stop, so that start-up and the stop path can already be used.
  base::log().info("agent idle; no relay connection in this build",
                   {{"server", cfg.Server}, {"config", configPath}});
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  [[maybe_unused]] const bool never = ctx.wait(cv, lock, [] { return false; });
  return base::ok();
}

}  // namespace corvane::cmd
