// corvane-devrelay: a relay on this machine for driving an agent by hand.
//
// It listens with a fresh self-signed certificate (the agent pins its
// fingerprint), logs every control message an agent sends, answers its
// heartbeats, and sends each JSON object typed on standard input, one per
// line, to the agent that connected last. Interrupt or termination stops it
// with status 0.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/handle.h"
#include "base/json.h"
#include "base/log.h"
#include "protocol/protocol.h"
#include "testrelay/relay.h"

namespace corvane::devrelay {
namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A typed line longer than this is refused; it could not be a message.
constexpr std::size_t kMaxInputLine = protocol::kMaxMessageBytes + 1;

struct Flags {
  std::string listen = "127.0.0.1:9090";
  std::string fingerprintFile;
  std::string logLevel = "info";
};

constexpr std::string_view kUsage =
    "usage: corvane-devrelay [-listen host:port] [-fingerprint-file path] [-log-level level]\n"
    "  -listen            UDP address to listen on (default 127.0.0.1:9090)\n"
    "  -fingerprint-file  write the certificate's SHA-256 fingerprint to this file\n"
    "  -log-level         debug, info, warn or error (default info; debug shows heartbeats)\n"
    "Each JSON object typed on standard input is sent to the agent that connected last.\n";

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

std::string messageText(const protocol::Message& m) {
  auto text = base::json::write(base::json::Value(m));
  return text ? *text : std::string("(unprintable)");
}

// The agents that connected, each with the task that logs its messages.
class Agents {
 public:
  explicit Agents(base::Context ctx) : ctx_(std::move(ctx)) {}
  ~Agents() { closeAll(); }
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  void add(std::shared_ptr<testrelay::AgentSession> session) {
    const std::string remote = session->connection()->remoteAddress();
    base::log().info("agent connected", {{"remote", remote}});
    std::lock_guard lock(mu_);
    pruneLocked();
    auto entry = std::make_unique<Entry>();
    entry->session = session;
    Entry* e = entry.get();
    entry->logger = std::jthread([this, e, remote] { logMessages(*e, remote); });
    entry->streams = std::jthread([this, e] { drainStreams(*e); });
    entries_.push_back(std::move(entry));
    latest_ = std::move(session);
  }

  std::shared_ptr<testrelay::AgentSession> latest() {
    std::lock_guard lock(mu_);
    return latest_;
  }

  void closeAll() {
    std::vector<std::unique_ptr<Entry>> entries;
    {
      std::lock_guard lock(mu_);
      entries.swap(entries_);
      latest_.reset();
    }
    for (auto& e : entries) {
      e->session->close(testrelay::kCodeShutdown, "relay shutdown");
      e->join();
    }
  }

 private:
  struct Entry {
    std::shared_ptr<testrelay::AgentSession> session;
    std::jthread logger;   // logs the control messages
    std::jthread streams;  // takes the streams the agent opens
    std::atomic<bool> done{false};

    void join() {
      if (logger.joinable()) logger.join();
      if (streams.joinable()) streams.join();
    }
  };

  // The agent opens streams to send file bytes; the relay would forward them
  // to a controller. Here each is read to its end and summarised, one after
  // another, so the agent's transfers complete instead of stalling.
  void drainStreams(Entry& e) {
    std::vector<std::uint8_t> buf(64 << 10);
    for (;;) {
      auto s = e.session->acceptStream(ctx_);
      if (!s) return;
      std::string head;
      std::uint64_t total = 0;
      base::Error end;
      for (;;) {
        auto n = (*s)->read(ctx_, buf);
        if (!n) {
          end = n.error();
          break;
        }
        if (head.size() < protocol::kCVDSHeaderSize) {
          head.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                     *n, protocol::kCVDSHeaderSize - head.size())));
        }
        total += *n;
      }
      std::string request = "-";
      std::string length = "-";
      if (auto h = protocol::ParseCVDSHeader(base::asBytes(head))) {
        request = h->RequestID.text();
        length = std::to_string(h->Length);
      }
      base::log().info("agent stream", {{"id", static_cast<long long>((*s)->id())},
                                        {"request_id", request},
                                        {"length", length},
                                        {"bytes", static_cast<unsigned long long>(total)},
                                        {"end", base::is(end, base::kEOF) ? std::string("fin")
                                                                          : end.text()}});
    }
  }

  void logMessages(Entry& e, const std::string& remote) {
    for (;;) {
      auto m = e.session->receive(ctx_);
      if (!m) {
        if (!ctx_.done()) {
          // Give the connection a moment to record how the agent closed it.
          const auto info = e.session->waitClosed(ctx_.withTimeout(std::chrono::seconds(1)));
          if (info && info->byPeer) {
            base::log().info("agent disconnected",
                             {{"remote", remote}, {"code", info->code}, {"reason", info->reason}});
          } else {
            base::log().info("agent disconnected", {{"remote", remote}, base::errAttr(m.error())});
          }
        }
        // The control stream is gone; the connection is of no further use.
        e.session->close(testrelay::kCodeShutdown, "relay shutdown");
        break;
      }
      auto type = m->find("type");
      const std::string* t = type != m->end() ? type->second.asString() : nullptr;
      base::log().info("agent message", {{"type", t != nullptr ? *t : std::string()},
                                         {"message", messageText(*m)}});
    }
    e.done = true;
  }

  // Drops the agents that have gone, joining their finished tasks.
  void pruneLocked() {
    std::erase_if(entries_, [](const std::unique_ptr<Entry>& e) {
      if (!e->done) return false;
      e->join();
      return true;
    });
  }

  base::Context ctx_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;        // guarded by mu_
  std::shared_ptr<testrelay::AgentSession> latest_;    // guarded by mu_
};

// Sends one typed line to the latest agent, or says why not.
void sendLine(Agents& agents, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty()) return;
  auto value = base::json::parse(line);
  if (!value) {
    base::log().warn("bad input line", {base::errAttr(value.error())});
    return;
  }
  const base::json::Object* obj = value->asObject();
  if (obj == nullptr) {
    base::log().warn("bad input line", {{"error", "not a JSON object"}});
    return;
  }
  const base::json::Value* type = value->find("type");
  const std::string* t = type != nullptr ? type->asString() : nullptr;
  if (t == nullptr || t->empty() || t->size() > protocol::kMaxTypeBytes) {
    base::log().warn("bad input line", {{"error", "\"type\" must be a text of 1 to 64 bytes"}});
    return;
  }
  auto agent = agents.latest();
  if (!agent) {
    base::log().warn("no agent connected; line dropped", {{"type", *t}});
    return;
  }
  if (auto st = agent->send(*obj); !st) {
    base::log().warn("send to agent", {{"type", *t}, base::errAttr(st.error())});
    return;
  }
  base::log().info("sent", {{"type", *t}});
}

// Reads standard input and the signal descriptor until a signal arrives.
// Standard input may end (or be /dev/null); the relay then keeps serving.
int serve(Agents& agents, int sigFd) {
  std::string pending;
  bool stdinOpen = true;
  bool overlong = false;
  for (;;) {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::log().error("poll", {{"error", std::strerror(errno)}});
      return kExitFailure;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      [[maybe_unused]] const ssize_t r = ::read(sigFd, &info, sizeof info);
      return kExitOK;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (!pending.empty() && !overlong) sendLine(agents, pending);
      pending.clear();
      stdinOpen = false;
      continue;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(r));
    for (;;) {
      const auto nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        if (pending.size() + part.size() > kMaxInputLine) {
          overlong = true;
          pending.clear();
        } else {
          pending.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (overlong) {
        base::log().warn("bad input line", {{"error", "line exceeds 512 KiB"}});
      } else {
        sendLine(agents, pending);
      }
      pending.clear();
      overlong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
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

  // Signals are taken from a descriptor, not a handler; they are blocked
  // before any thread starts so that every thread inherits the mask. A
  // shell may have started us with interrupts ignored (a background job):
  // restore the default so they reach the descriptor.
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ::signal(sig, SIG_DFL);
    sigaddset(&set, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  base::UniqueFd sigFd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!sigFd) {
    base::log().error("signalfd", {{"error", std::strerror(errno)}});
    return kExitFailure;
  }

  testrelay::RelayOptions opts;
  opts.address = flags.listen;
  opts.answerHeartbeats = true;
  auto relay = testrelay::Relay::start(opts);
  if (!relay) {
    base::log().error("relay start", {base::errAttr(relay.error())});
    return kExitFailure;
  }
  const std::string fingerprint = (*relay)->fingerprint();
  if (!flags.fingerprintFile.empty()) {
    if (auto st = writeFingerprint(flags.fingerprintFile, fingerprint); !st) {
      base::log().error("fingerprint file", {base::errAttr(st.error())});
      return kExitFailure;
    }
  }
  base::log().info("relay listening",
                   {{"address", (*relay)->address()}, {"fingerprint", fingerprint}});

  const base::Context ctx = base::Context::background().withCancel();
  int status = kExitOK;
  {
    Agents agents(ctx);
    std::jthread acceptor([&] {
      for (;;) {
        auto session = (*relay)->acceptAgent(ctx);
        if (!session) {
          if (!ctx.done()) base::log().error("accept", {base::errAttr(session.error())});
          return;
        }
        agents.add(std::move(*session));
      }
    });
    status = serve(agents, sigFd.get());
    ctx.cancel();
    acceptor.join();
    agents.closeAll();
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
