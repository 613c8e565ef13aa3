#include "app.h"

#include <cstdio>

#include "base/context.h"
#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "flags.h"
#include "signals.h"
#include "supervisor.h"

namespace corvane::cmd {

namespace {

void writeAll(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  base::Logger& log = base::log();
  // Until the configured level is known, every message is shown.
  log.setThreshold(base::LogLevel::kDebug);

  const auto defaultPath = config::DefaultPath();
  const std::string defaultConfig = defaultPath ? *defaultPath : std::string();

  const ParseOutcome parsed = parseFlags(args, defaultConfig);
  switch (parsed.kind) {
    case ParseOutcome::Kind::kHelp:
      writeAll(stderr, usage(defaultConfig));
      return kExitOK;
    case ParseOutcome::Kind::kError:
      writeAll(stderr, parsed.error + "\n" + usage(defaultConfig));
      return kExitUsage;
    case ParseOutcome::Kind::kRun:
      break;
  }
  const Flags& flags = parsed.flags;

  if (flags.version) {
    writeAll(stdout, buildinfo::Full() + "\n");
    return kExitOK;
  }

  const std::string configPath = flags.configPath.value_or(defaultConfig);
  config::Loaded loaded = config::Load(configPath);
  if (loaded.err) {
    log.warn("loading config; using recovered defaults", {base::errAttr(loaded.err)});
  }
  config::Config cfg = std::move(loaded.config);

  if (flags.resourceStore) cfg.ResourceStore = *flags.resourceStore;

  if (auto st = flags.overrides.Apply(cfg); !st) {
    log.error("invalid configuration override", {base::errAttr(st.error())});
    return kExitUsage;
  }

  const auto level = base::parseLogLevel(cfg.LogLevel);
  if (!level) {
    log.error("invalid persisted log level", {base::errAttr(level.error())});
    return kExitUsage;
  }
  log.setThreshold(*level);

  if (!cfg.Insecure && cfg.CAFile.empty() && cfg.CertFingerprint.empty()) {
    log.info("using system certificate trust");
  }

  if (auto st = config::EnsureMachineID(cfg); !st) {
    log.error("machine identity", {base::errAttr(st.error())});
    return kExitFailure;
  }

  if (auto st = cfg.Save(configPath); !st) {
    log.error("save config", {base::errAttr(st.error())});
    return kExitFailure;
  }

  const base::Context runCtx = base::Context::background().withCancel();
  auto signals = SignalCanceller::start(runCtx);
  if (!signals) {
    log.error("agent stopped", {base::errAttr(signals.error())});
    return kExitFailure;
  }

  if (auto st = runSupervisor(runCtx, cfg, configPath); !st) {
    log.error("agent stopped", {base::errAttr(st.error())});
    return kExitFailure;
  }
  signals->reset();  // release the signal handling
  return kExitOK;
}

}  // namespace corvane::cmd
