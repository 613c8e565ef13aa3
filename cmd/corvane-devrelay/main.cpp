// corvane-devrelay: a relay on this machine with a console for driving an
// agent by hand.
//
// It listens with a fresh self-signed certificate (the agent pins its
// fingerprint), answers the agent's heartbeats, logs every control message
// (to standard error), and reads commands on standard input: terminals,
// browsing, file transfers, remote commands, port forwarding, probes and raw
// JSON messages, each spoken to the agent that connected last (see
// app.h). Interrupt or termination stops it with status 0.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "console.h"
#include "terminal.h"
#include "testrelay/relay.h"

namespace corvane::devrelay {
namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// An agent that stops sending (its process killed) is noticed after this
// long: the agent sends a heartbeat every 5 s.
constexpr auto kIdleTimeout = std::chrono::seconds(20);

struct Flags {
  std::string listen = "127.0.0.1:9090";
  std::string fingerprintFile;
  std::string logLevel = "info";
  std::string fileRoot;
};

constexpr std::string_view kUsage =
    "usage: corvane-devrelay [-listen host:port] [-fingerprint-file path] [-log-level level]\n"
    "                        [-file-root dir]\n"
    "  -listen            UDP address to listen on (default 127.0.0.1:9090)\n"
    "  -fingerprint-file  write the certificate's SHA-256 fingerprint to this file\n"
    "  -log-level         debug, info, warn or error (default info; debug shows heartbeats)\n"
    "  -file-root         the agent's first file root, below which relative push and pull\n"
    "                     paths are taken (default: the agent's home directory)\n"
    "Commands are read on standard input; type help for the list. The log goes to\n"
    "standard error.\n";

// Accepts -name value, -name=value and the same with two dashes.
bool parseFlags(const std::vector<std::string>& args, Flags& out, std::string& err) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      err = "unexpected argument: " + args[i];
      return false;
    }
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string name(a);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      err.clear();
      return false;
    }
    std::string* target = nullptr;
    if (name == "listen") target = &out.listen;
    if (name == "fingerprint-file") target = &out.fingerprintFile;
    if (name == "log-level") target = &out.logLevel;
    if (name == "file-root") target = &out.fileRoot;
    if (target == nullptr) {
      err = "flag provided but not defined: -" + name;
      return false;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        err = "flag needs an argument: -" + name;
        return false;
      }
      value = args[++i];
    }
    *target = *value;
  }
  return true;
}

// Writes the fingerprint through a temporary file and a rename, so a
// script waiting for the file never reads half of it.
base::Status writeFingerprint(const std::string& path, const std::string& fingerprint) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << fingerprint << '\n';
    f.close();
    if (!f) return base::Error("write " + tmp + ": " + std::strerror(errno));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Error("rename " + tmp + ": " + std::strerror(errno));
  }
  return base::ok();
}

// A failure before the console runs: in the log and on the screen.
int startFailure(std::string_view what, const base::Error& err) {
  base::log().error(what, {base::errAttr(err)});
  std::fprintf(stdout, "corvane-devrelay: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               err.text().c_str());
  return kExitFailure;
}

int run(const std::vector<std::string>& args) {
  Flags flags;
  std::string flagErr;
  if (!parseFlags(args, flags, flagErr)) {
    if (!flagErr.empty()) std::fprintf(stderr, "%s\n", flagErr.c_str());
    std::fputs(kUsage.data(), stderr);
    return flagErr.empty() ? kExitOK : kExitUsage;
  }
  auto level = base::parseLogLevel(flags.logLevel);
  if (!level) {
    std::fprintf(stderr, "%s\n", level.error().text().c_str());
    return kExitUsage;
  }
  base::log().setThreshold(*level);

  // Before any thread starts, so that every thread inherits the mask.
  auto signals = Signals::open();
  if (!signals) return startFailure("signals", signals.error());

  testrelay::RelayOptions opts;
  opts.address = flags.listen;
  opts.answerHeartbeats = true;
  opts.transport.idleTimeout = kIdleTimeout;
  auto relay = testrelay::Relay::start(opts);
  if (!relay) return startFailure("relay start", relay.error());
  const std::string fingerprint = (*relay)->fingerprint();
  if (!flags.fingerprintFile.empty()) {
    if (auto st = writeFingerprint(flags.fingerprintFile, fingerprint); !st) {
      return startFailure("fingerprint file", st.error());
    }
  }
  base::log().info("relay listening",
                   {{"address", (*relay)->address()}, {"fingerprint", fingerprint}});

  const base::Context ctx = base::Context::background().withCancel();
  int status = kExitOK;
  {
    Console console(STDIN_FILENO, STDOUT_FILENO);
    AgentLink link(console);
    Terminals terminals(console, link);
    Forwards forwards(console, link);
    App app{console, link, terminals, forwards, flags.fileRoot};
    base::TaskGroup acceptor(ctx);
    auto started = acceptor.start([&](const base::Context& c) {
      for (;;) {
        auto session = (*relay)->acceptAgent(c);
        if (!session) {
          if (!c.done()) base::log().error("accept", {base::errAttr(session.error())});
          return;
        }
        link.add(std::move(*session));
      }
    });
    if (!started) return startFailure("accept", started.error());
    status = console.run(
        **signals, [&app](const base::Context& c, const std::string& line) { runLine(app, c, line); },
        [&app](std::string_view before) { return completeLine(app, before); },
        greeting() + "\nListening on " + (*relay)->address() + "; waiting for the agent...");
    ctx.cancel();
    acceptor.close();
    forwards.closeAll();
    link.close();
  }
  (*relay)->close();
  base::log().info("relay stopped");
  return status;
}

}  // namespace
}  // namespace corvane::devrelay

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvane::devrelay::run(args);
}
