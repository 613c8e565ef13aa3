#include "cli.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/encoding.h"
#include "base/path.h"
#include "config/config.h"
#include "console.h"
#include "ipc/broker.h"
#include "ipc/endpoint.h"
#include "ipc/request.h"
#include "protocol/protocol.h"
#include "signals.h"

namespace corvane::cli {

namespace json = base::json;
using base::Error;
using base::Result;
using base::Status;
using protocol::Message;
using protocol::textMember;

namespace {

constexpr std::string_view kUsageText =
    "Usage: corvane [--ipc PATH] [--config FILE] COMMAND ...\n"
    "\n"
    "Runs commands on, and copies files and directories to and from, other\n"
    "endpoints through the corvane agent running on this machine as the same\n"
    "user.\n"
    "\n"
    "Commands:\n"
    "  exec TARGET -- PROGRAM [ARGS...]   run a program on endpoint TARGET\n"
    "  cp [--overwrite] SRC DST           copy a file; one side is TARGET:PATH\n"
    "  sync [OPTIONS] SRC DST             synchronise a directory; one side is\n"
    "                                     TARGET:PATH\n"
    "\n"
    "Options:\n"
    "  --ipc PATH      the agent's local endpoint (default: the agent's\n"
    "                  configured ipc_path, else $CORVANE_SOCKET, else the\n"
    "                  per-user default)\n"
    "  --config FILE   the agent's configuration file, for its endpoint and\n"
    "                  this machine's identifier (default: the agent's own)\n"
    "  -h, --help      show this help; `corvane COMMAND --help` for a command\n";

constexpr std::string_view kExecUsage =
    "Usage: corvane exec [--timeout SECONDS] [--cwd DIR] TARGET -- PROGRAM [ARGS...]\n"
    "\n"
    "Runs PROGRAM with ARGS on endpoint TARGET and streams its output to this\n"
    "standard output and standard error as it arrives. Standard input is\n"
    "empty. Exits with the remote exit code (0 to 255); otherwise with\n"
    "  124  the remote command ran past its time limit\n"
    "  125  the command was refused or failed, or the connection ended\n"
    "  130  it was cancelled with Ctrl+C\n"
    "\n"
    "Options:\n"
    "  --timeout SECONDS  time limit on the remote side (default 300, at most 3600)\n"
    "  --cwd DIR          working directory on the remote side\n";

constexpr std::string_view kCpUsage =
    "Usage: corvane cp [--overwrite] [--timeout SECONDS] SRC DST\n"
    "\n"
    "Copies one file between this machine and endpoint TARGET. Exactly one\n"
    "of SRC and DST is TARGET:PATH (PATH on that endpoint, absolute); the\n"
    "other is a path here. A DST that is a directory here receives the file\n"
    "under its remote name. On a terminal a progress line is shown. The\n"
    "received file appears whole or not at all. Exits 0 on success, 1 on\n"
    "failure, 130 when cancelled with Ctrl+C.\n"
    "\n"
    "Options:\n"
    "  --overwrite        replace an existing destination file\n"
    "  --timeout SECONDS  limit for the whole copy (default 300)\n";

constexpr std::string_view kSyncUsage =
    "Usage: corvane sync [--delete] [--dry-run] [--checksum] [--exclude PATTERN]...\n"
    "                    [--max-delete N] [--timeout SECONDS] SRC DST\n"
    "\n"
    "Makes directory DST like directory SRC. Exactly one of SRC and DST is\n"
    "TARGET:PATH (PATH on that endpoint, absolute); the other is a directory\n"
    "here (created when it is the destination and missing). Files missing or\n"
    "different at DST are copied; nothing at DST is removed unless --delete\n"
    "is given. On a terminal a line is shown per phase and per file. Exits 0\n"
    "on success, 1 on failure (some files not copied included), 130 when\n"
    "cancelled with Ctrl+C.\n"
    "\n"
    "Options:\n"
    "  --delete           remove entries of DST that SRC does not have\n"
    "  --dry-run          change nothing; list what would be copied and removed\n"
    "  --checksum         compare files by SHA-256 instead of size and time\n"
    "  --exclude PATTERN  leave out matching paths (relative, '/'-separated;\n"
    "                     '*' and '?' within a name, '**' across names); repeatable\n"
    "  --max-delete N     refuse, changing nothing, when more than N entries\n"
    "                     would be removed; with --delete from an empty SRC the\n"
    "                     sync is refused unless N allows the removals\n"
    "  --timeout SECONDS  limit for the whole sync (default 300, at most 3600)\n";

void errLine(std::string_view text) {
  writeErr("corvane: ");
  writeErr(text);
  writeErr("\n");
}

bool isHelp(std::string_view a) { return a == "-h" || a == "--help" || a == "-help"; }

// "--name" and "-name" are the same option.
bool isOption(std::string_view a, std::string_view name) {
  if (a.starts_with("--")) a.remove_prefix(2);
  else if (a.starts_with("-")) a.remove_prefix(1);
  else return false;
  return a == name;
}

std::optional<std::int64_t> parseSeconds(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty() || s.size() > 9) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return v;
}

std::string human(std::int64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  std::size_t u = 0;
  while (v >= 1024.0 && u + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%" PRId64 " B", bytes);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  }
  return buf;
}

// Where the agent listens and who this machine is, from the agent's
// configuration when it can be read.
struct Setup {
  std::string ipcPath;
  std::string machineId;
};

Setup setup(const std::string& ipcFlag, const std::string& configFlag) {
  Setup s;
  std::string configPath = configFlag;
  if (configPath.empty()) {
    if (auto p = config::DefaultPath(); p) configPath = *p;
  }
  if (!configPath.empty()) {
    const config::Loaded loaded = config::Load(configPath);
    s.ipcPath = loaded.config.IPCPath;
    s.machineId = loaded.config.MachineID;
  }
  if (!ipcFlag.empty()) s.ipcPath = ipcFlag;
  if (s.ipcPath.empty()) s.ipcPath = ipc::DefaultPath();
  return s;
}

// One request to the agent and its answers.
class Exchange {
 public:
  static Result<std::unique_ptr<Exchange>> open(const std::string& path) {
    auto conn = ipc::dial(path);
    if (!conn) {
      return Error::wrap("cannot reach the agent at " + path + " (is corvane-agent running?): ",
                         conn.error());
    }
    return std::unique_ptr<Exchange>(new Exchange(std::move(*conn)));
  }

  Status send(const Message& m) { return protocol::Encode(*conn_, m); }

  // The next answer; base::kEOF once the agent has closed the connection.
  Result<Message> next() {
    auto line = reader_.readBoundedLine();
    if (!line) return line.error();
    return ipc::parseRequest(*line);
  }

 private:
  explicit Exchange(std::unique_ptr<ipc::Conn> conn) : conn_(std::move(conn)), reader_(*conn_) {}
  std::unique_ptr<ipc::Conn> conn_;
  ipc::LineReader reader_;
};

// Runs `onInterrupt` once when the user interrupts (Ctrl+C), on a thread of
// its own, until destroyed.
class InterruptWatch {
 public:
  InterruptWatch(const base::Context& interrupted, std::function<void()> onInterrupt)
      : interrupted_(interrupted), wake_(interrupted.withCancel()) {
    thread_ = std::thread([this, fn = std::move(onInterrupt)] {
      wake_.waitUntilDone();
      if (interrupted_.done() && !finished_.done()) fn();
    });
  }
  ~InterruptWatch() {
    finished_.cancel();
    wake_.cancel();
    thread_.join();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  const base::Context interrupted_;
  const base::Context wake_;
  const base::Context finished_ = base::Context::background().withCancel();
  std::thread thread_;
};

std::string describe(const Message& m, std::string_view codeKey) {
  std::string out = textMember(m, codeKey);
  if (const std::string msg = textMember(m, "message"); !msg.empty()) out += ": " + msg;
  return out.empty() ? std::string(textMember(m, "type")) : out;
}

int execCommand(const Setup& s, const base::Context& interrupted,
                const std::vector<std::string>& args) {
  std::optional<std::int64_t> timeout;
  std::string cwd;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (isHelp(a)) {
      writeOut(kExecUsage);
      return 0;
    }
    if (isOption(a, "timeout") && i + 1 < args.size()) {
      timeout = parseSeconds(args[++i]);
      if (!timeout || *timeout > 3600) {
        errLine("--timeout must be a whole number of seconds from 1 to 3600");
        return kUsage;
      }
    } else if (isOption(a, "cwd") && i + 1 < args.size()) {
      cwd = args[++i];
    } else if (a.starts_with("-") && a != "--") {
      errLine("exec: unknown option " + a);
      writeErr(kExecUsage);
      return kUsage;
    } else {
      break;
    }
  }
  if (i >= args.size() || args[i] == "--") {
    errLine("exec: TARGET is missing");
    writeErr(kExecUsage);
    return kUsage;
  }
  const std::string target = args[i++];
  if (i < args.size() && args[i] == "--") ++i;
  if (i >= args.size() || args[i].empty()) {
    errLine("exec: PROGRAM is missing");
    writeErr(kExecUsage);
    return kUsage;
  }
  json::Array argv;
  for (; i < args.size(); ++i) argv.emplace_back(args[i]);

  Message request{{"target_id", target}, {"argv", std::move(argv)}};
  if (!s.machineId.empty()) request["source_id"] = s.machineId;
  if (timeout) request["timeout_ms"] = *timeout * 1000;
  if (!cwd.empty()) request["cwd"] = cwd;

  auto ex = Exchange::open(s.ipcPath);
  if (!ex) {
    errLine(ex.error().text());
    return kRemoteFailed;
  }
  if (Status st = (*ex)->send(request); !st) {
    errLine("cannot send the request to the agent: " + st.error().text());
    return kRemoteFailed;
  }
  binaryStdout();
  InterruptWatch watch(interrupted, [&ex] {
    [[maybe_unused]] const Status st = (*ex)->send(Message{{"signal", "TERM"}});
  });
  for (;;) {
    auto m = (*ex)->next();
    if (!m) {
      errLine("the agent ended the request before the command ended" +
              (base::is(m.error(), base::kEOF) ? std::string() : ": " + m.error().text()));
      return interrupted.done() ? kInterrupted : kRemoteFailed;
    }
    const std::string type = textMember(*m, "type");
    if (type == "exec_output") {
      auto data = base::base64Decode(textMember(*m, "data"));
      if (!data) continue;
      const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
      if (textMember(*m, "stream") == "stderr") {
        writeErr(bytes);
      } else {
        writeOut(bytes);
      }
    } else if (type == "exec_exit") {
      const json::Value* timedOut = protocol::member(*m, "timed_out");
      const json::Value* cancelled = protocol::member(*m, "cancelled");
      if (timedOut != nullptr && timedOut->asBool() != nullptr && *timedOut->asBool()) {
        errLine("the remote command ran past its time limit");
        return kTimedOut;
      }
      if (cancelled != nullptr && cancelled->asBool() != nullptr && *cancelled->asBool()) {
        errLine("the remote command was cancelled");
        return interrupted.done() ? kInterrupted : kRemoteFailed;
      }
      const std::int64_t code = protocol::intMember(*m, "exit_code").value_or(0);
      if (code < 0 || code > 255) {
        errLine("the remote command exited with status " + std::to_string(code));
        return 255;
      }
      return static_cast<int>(code);
    } else if (type == "exec_rejected") {
      errLine("the remote endpoint refused the command: " + describe(*m, "reason"));
      return kRemoteFailed;
    } else if (type == "exec_error") {
      errLine("the command failed: " + describe(*m, "code"));
      return kRemoteFailed;
    }
  }
}

// A local path made absolute: the agent runs in its own directory.
Result<std::string> localPath(std::string_view p) {
  if (p.empty()) return Error("a local path is empty");
  return base::absolutePath(p);
}

std::string baseName(std::string_view p) {
  const std::size_t slash = p.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

int cpCommand(const Setup& s, const base::Context& interrupted,
              const std::vector<std::string>& args) {
  bool overwrite = false;
  std::optional<std::int64_t> timeout;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (isHelp(a)) {
      writeOut(kCpUsage);
      return 0;
    }
    if (isOption(a, "overwrite")) {
      overwrite = true;
    } else if (isOption(a, "timeout") && i + 1 < args.size()) {
      timeout = parseSeconds(args[++i]);
      if (!timeout) {
        errLine("--timeout must be a positive whole number of seconds");
        return kUsage;
      }
    } else if (a == "--") {
      paths.insert(paths.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a.starts_with("-")) {
      errLine("cp: unknown option " + a);
      writeErr(kCpUsage);
      return kUsage;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.size() != 2) {
    errLine("cp: SRC and DST are needed");
    writeErr(kCpUsage);
    return kUsage;
  }
  const auto src = parseRemote(paths[0]);
  const auto dst = parseRemote(paths[1]);
  if (static_cast<bool>(src) == static_cast<bool>(dst)) {
    errLine("cp: exactly one of SRC and DST must be TARGET:PATH");
    return kUsage;
  }
  const RemotePath& remote = src ? *src : *dst;
  if (remote.target.empty() || remote.path.empty()) {
    errLine("cp: TARGET:PATH needs both a target and a path");
    return kUsage;
  }
  auto local = localPath(src ? paths[1] : paths[0]);
  if (!local) {
    errLine(local.error().text());
    return kUsage;
  }
  std::string localFile = *local;
  if (src) {
    // Like cp: into a directory, under the remote name.
    std::error_code ec;
    if (std::filesystem::is_directory(localFile, ec)) {
      localFile = (std::filesystem::path(localFile) / baseName(remote.path)).string();
    }
  }
  Message request{{"op", "file_copy"},
                  {"target_id", remote.target},
                  {"direction", src ? "pull" : "push"},
                  {"path", remote.path},
                  {"local_path", localFile},
                  {"overwrite", overwrite}};
  if (timeout) request["timeout_ms"] = *timeout * 1000;

  auto ex = Exchange::open(s.ipcPath);
  if (!ex) {
    errLine(ex.error().text());
    return kFailed;
  }
  if (Status st = (*ex)->send(request); !st) {
    errLine("cannot send the request to the agent: " + st.error().text());
    return kFailed;
  }
  const bool bar = stderrIsTerminal();
  bool drawn = false;
  std::optional<std::chrono::steady_clock::time_point> started;
  InterruptWatch watch(interrupted, [&ex] {
    [[maybe_unused]] const Status st = (*ex)->send(Message{{"type", "file_cancel"}});
  });
  const auto endBar = [&] {
    if (drawn) writeErr("\n");
    drawn = false;
  };
  for (;;) {
    auto m = (*ex)->next();
    if (!m) {
      endBar();
      errLine("the agent ended the copy without a result" +
              (base::is(m.error(), base::kEOF) ? std::string() : ": " + m.error().text()));
      return interrupted.done() ? kInterrupted : kFailed;
    }
    const std::string type = textMember(*m, "type");
    if (type == "file_progress") {
      const auto now = std::chrono::steady_clock::now();
      if (!started) started = now;
      if (bar) {
        const std::int64_t done = protocol::intMember(*m, "bytes").value_or(0);
        const std::int64_t total = protocol::intMember(*m, "total").value_or(0);
        writeErr("\r" + renderProgress(done, total, now - *started));
        drawn = true;
      }
    } else if (type == "file_complete") {
      endBar();
      return 0;
    } else if (type == "file_error") {
      endBar();
      const std::string code = textMember(*m, "code");
      errLine("copy failed: " + describe(*m, "code"));
      return interrupted.done() && code == "cancelled" ? kInterrupted : kFailed;
    }
  }
}

// A path named by the other endpoint, made safe to print as one line: a
// control character (a line feed, an escape sequence) would split the list
// or drive the terminal.
std::string printable(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::optional<std::int64_t> parseCount(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::size_t arraySize(const Message& m, std::string_view key) {
  const json::Value* v = protocol::member(m, key);
  return v != nullptr && v->asArray() != nullptr ? v->asArray()->size() : 0;
}

// Sends one sync request and reads its answers up to the final one, showing
// progress lines when asked. Ctrl+C writes the cancellation line; the
// agent's final answer still ends the exchange. An error when the agent
// cannot be reached or ends without a final answer.
Result<Message> syncExchange(const Setup& s, const base::Context& interrupted,
                             const Message& request, bool showProgress) {
  CORVANE_ASSIGN_OR_RETURN(auto ex, Exchange::open(s.ipcPath));
  if (Status st = ex->send(request); !st) {
    return Error::wrap("cannot send the request to the agent: ", st.error());
  }
  InterruptWatch watch(interrupted, [&ex] {
    [[maybe_unused]] const Status st = ex->send(Message{{"type", "sync_cancel"}});
  });
  for (;;) {
    auto m = ex->next();
    if (!m) {
      return Error("the agent ended the sync without a result" +
                   (base::is(m.error(), base::kEOF) ? std::string() : ": " + m.error().text()));
    }
    const std::string type = textMember(*m, "type");
    if (type == "sync_complete" || type == "sync_error") return std::move(*m);
    if (type != "sync_progress" || !showProgress) continue;
    const std::string phase = textMember(*m, "phase");
    const std::string current = textMember(*m, "current");
    std::string line = phase;
    if (phase == "manifest") {
      line = "comparing directories";
    } else if (phase != "finish") {
      line += " " + std::to_string(protocol::intMember(*m, "files_done").value_or(0)) + "/" +
              std::to_string(protocol::intMember(*m, "files_total").value_or(0)) + " files, " +
              human(protocol::intMember(*m, "bytes_done").value_or(0));
    }
    if (!current.empty()) line += "  " + printable(current);
    writeErr(line + "\n");
  }
}

// The dry run's plan, one entry a line.
void printPlan(const Message& m) {
  struct Part {
    std::string_view key, label, note;
  };
  constexpr Part kParts[] = {
      {"planned_transfers", "copy     ", ""},
      {"planned_deletes", "delete   ", ""},
      {"conflicts", "conflict ", "  (a directory at the destination)"},
  };
  for (const Part& part : kParts) {
    const json::Value* v = protocol::member(m, part.key);
    if (v == nullptr || v->asArray() == nullptr) continue;
    for (const json::Value& p : *v->asArray()) {
      if (p.asString() == nullptr) continue;
      writeOut(std::string(part.label) + printable(*p.asString()) + std::string(part.note) + "\n");
    }
  }
  writeOut("dry run: " + std::to_string(arraySize(m, "planned_transfers")) + " to copy, " +
           std::to_string(arraySize(m, "planned_deletes")) + " to delete, " +
           std::to_string(protocol::intMember(m, "dirs_created").value_or(0)) +
           " directories to create, " +
           std::to_string(protocol::intMember(m, "files_skipped").value_or(0)) +
           " unchanged; nothing was changed\n");
}

int syncCommand(const Setup& s, const base::Context& interrupted,
                const std::vector<std::string>& args) {
  bool del = false;
  bool dryRun = false;
  bool checksum = false;
  json::Array exclude;
  std::optional<std::int64_t> maxDelete;
  std::optional<std::int64_t> timeout;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (isHelp(a)) {
      writeOut(kSyncUsage);
      return 0;
    }
    if (isOption(a, "delete")) {
      del = true;
    } else if (isOption(a, "dry-run")) {
      dryRun = true;
    } else if (isOption(a, "checksum")) {
      checksum = true;
    } else if (isOption(a, "exclude") && i + 1 < args.size()) {
      exclude.emplace_back(args[++i]);
    } else if (isOption(a, "max-delete") && i + 1 < args.size()) {
      // 0 is allowed: no removal at all.
      maxDelete = parseCount(args[++i]);
      if (!maxDelete) {
        errLine("--max-delete must be a whole number from 0");
        return kUsage;
      }
    } else if (isOption(a, "timeout") && i + 1 < args.size()) {
      timeout = parseSeconds(args[++i]);
      if (!timeout || *timeout > 3600) {
        errLine("--timeout must be a whole number of seconds from 1 to 3600");
        return kUsage;
      }
    } else if (a == "--") {
      paths.insert(paths.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a.starts_with("-")) {
      errLine("sync: unknown option " + a);
      writeErr(kSyncUsage);
      return kUsage;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.size() != 2) {
    errLine("sync: SRC and DST are needed");
    writeErr(kSyncUsage);
    return kUsage;
  }
  const auto src = parseRemote(paths[0]);
  const auto dst = parseRemote(paths[1]);
  if (static_cast<bool>(src) == static_cast<bool>(dst)) {
    errLine("sync: exactly one of SRC and DST must be TARGET:PATH");
    return kUsage;
  }
  const RemotePath& remote = src ? *src : *dst;
  if (remote.target.empty() || remote.path.empty()) {
    errLine("sync: TARGET:PATH needs both a target and a path");
    return kUsage;
  }
  auto local = localPath(src ? paths[1] : paths[0]);
  if (!local) {
    errLine(local.error().text());
    return kUsage;
  }
  Message request{{"op", "sync_dir"},
                  {"target_id", remote.target},
                  {"direction", src ? "pull" : "push"},
                  {"path", remote.path},
                  {"local_path", *local},
                  {"delete", del},
                  {"checksum", checksum}};
  if (!exclude.empty()) request["exclude"] = std::move(exclude);
  if (timeout) request["timeout_ms"] = *timeout * 1000;

  const bool showProgress = stderrIsTerminal();
  const auto failed = [&](const Message& m) {
    const std::string code = textMember(m, "code");
    // After Ctrl+C the run ends at its next check with "timeout" or
    // "cancelled"; what it says then is about the cancellation.
    if (interrupted.done() && (code == "cancelled" || code == "timeout")) {
      errLine("sync cancelled (" + describe(m, "code") + ")");
      return kInterrupted;
    }
    errLine("sync failed: " + describe(m, "code"));
    return kFailed;
  };

  // The brakes: a dry run first, and nothing changes when its plan removes
  // more than allowed, or removes anything while the source is empty (an
  // unmounted or mistyped source must not wipe the destination).
  if (del && !dryRun) {
    Message plan = request;
    plan["dry_run"] = true;
    auto planned = syncExchange(s, interrupted, plan, showProgress);
    if (!planned) {
      errLine(planned.error().text());
      return interrupted.done() ? kInterrupted : kFailed;
    }
    if (textMember(*planned, "type") != "sync_complete") return failed(*planned);
    const std::int64_t deletes = static_cast<std::int64_t>(arraySize(*planned, "planned_deletes"));
    const bool sourceEmpty = arraySize(*planned, "planned_transfers") == 0 &&
                             protocol::intMember(*planned, "files_skipped").value_or(0) == 0 &&
                             protocol::intMember(*planned, "dirs_created").value_or(0) == 0;
    if (maxDelete && deletes > *maxDelete) {
      errLine("sync refused: it would delete " + std::to_string(deletes) +
              " entries, more than --max-delete " + std::to_string(*maxDelete) +
              "; nothing was changed (see them with --dry-run)");
      return kFailed;
    }
    if (sourceEmpty && deletes > 0 && !maxDelete) {
      errLine("sync refused: the source directory is empty and --delete would remove all " +
              std::to_string(deletes) +
              " entries of the destination; nothing was changed (give --max-delete " +
              std::to_string(deletes) + " to allow it)");
      return kFailed;
    }
    if (interrupted.done()) {
      errLine("sync cancelled; nothing was changed");
      return kInterrupted;
    }
  }
  if (dryRun) request["dry_run"] = true;
  auto result = syncExchange(s, interrupted, request, showProgress);
  if (!result) {
    errLine(result.error().text());
    return interrupted.done() ? kInterrupted : kFailed;
  }
  const Message& m = *result;
  if (textMember(m, "type") != "sync_complete") return failed(m);
  if (dryRun) {
    printPlan(m);
    return 0;
  }
  const std::int64_t filesFailed = protocol::intMember(m, "files_failed").value_or(0);
  writeOut("copied " + std::to_string(protocol::intMember(m, "files_sent").value_or(0)) +
           " files (" + human(protocol::intMember(m, "bytes_sent").value_or(0)) + "), " +
           std::to_string(protocol::intMember(m, "files_skipped").value_or(0)) + " unchanged, " +
           std::to_string(filesFailed) + " failed, " +
           std::to_string(protocol::intMember(m, "files_deleted").value_or(0)) + " deleted, " +
           std::to_string(protocol::intMember(m, "dirs_created").value_or(0)) +
           " directories\n");
  if (filesFailed > 0) {
    errLine("sync incomplete: " + std::to_string(filesFailed) + " files were not copied" +
            (del ? "; nothing was deleted" : ""));
    return kFailed;
  }
  return 0;
}

}  // namespace

std::optional<RemotePath> parseRemote(std::string_view arg) {
  const std::size_t colon = arg.find(':');
  if (colon == std::string_view::npos || startsWithDrive(arg)) return std::nullopt;
  const std::string_view target = arg.substr(0, colon);
  if (target.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  return RemotePath{std::string(target), std::string(arg.substr(colon + 1))};
}

std::string renderProgress(std::int64_t done, std::int64_t total,
                           std::chrono::steady_clock::duration elapsed) {
  constexpr int kBarWidth = 24;
  const double fraction =
      total > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0)
                : 1.0;
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  std::string left = "--:--";
  if (done >= total) {
    left = "0:00";
  } else if (rate > 0) {
    const auto s = static_cast<std::int64_t>(static_cast<double>(total - done) / rate + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%02" PRId64, s / 60, s % 60);
    left = buf;
  }
  char line[160];
  std::snprintf(line, sizeof line, "%s / %s %3d%% [%s] %s/s %s left", human(done).c_str(),
                human(total).c_str(), static_cast<int>(fraction * 100.0), bar.c_str(),
                human(static_cast<std::int64_t>(rate)).c_str(), left.c_str());
  return line;
}

int run(const std::vector<std::string>& args) {
  std::string ipcFlag;
  std::string configFlag;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (isHelp(a)) {
      writeOut(kUsageText);
      return 0;
    }
    if (isOption(a, "ipc") && i + 1 < args.size()) {
      ipcFlag = args[++i];
    } else if (isOption(a, "config") && i + 1 < args.size()) {
      configFlag = args[++i];
    } else if (a.starts_with("-")) {
      errLine("unknown option " + a);
      writeErr(kUsageText);
      return kUsage;
    } else {
      break;
    }
  }
  if (i >= args.size()) {
    writeErr(kUsageText);
    return kUsage;
  }
  const std::string command = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                      args.end());
  if (command != "exec" && command != "cp" && command != "sync") {
    errLine("unknown command " + command);
    writeErr(kUsageText);
    return kUsage;
  }
  // Ctrl+C cancels the request instead of killing the command: the agent
  // cleans up (partial files, the remote job) and says when it is done.
  const base::Context interrupted = base::Context::background().withCancel();
  auto signals = cmd::SignalCanceller::start(interrupted);
  if (!signals) {
    errLine("cannot handle Ctrl+C: " + signals.error().text());
    return kFailed;
  }
  const Setup s = setup(ipcFlag, configFlag);
  if (command == "exec") return execCommand(s, interrupted, rest);
  if (command == "cp") return cpCommand(s, interrupted, rest);
  return syncCommand(s, interrupted, rest);
}

}  // namespace corvane::cli
