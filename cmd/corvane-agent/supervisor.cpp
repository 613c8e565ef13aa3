#include "supervisor.h"

#include "agent/agent.h"

namespace corvane::cmd {

base::Status runSupervisor(const base::Context& ctx, config::Config cfg, std::string configPath) {
  agent::Runner runner(std::move(cfg), std::move(configPath));
  return runner.Run(ctx);
}

}  // namespace corvane::cmd
