// The command table, help, completion, and the commands that are one
// request and its answers: browsing, probes, exec and raw messages.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>

#include "app.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"

namespace corvane::devrelay {

using protocol::intMember;
using protocol::Message;
using protocol::textMember;

namespace {

enum class Complete { kNone, kRemote, kLocal, kLocalThenRemote, kRemoteThenLocal };

struct Command {
  std::string_view name;
  std::string_view args;
  std::string_view help;
  Complete complete;
  std::function<void(App&, const base::Context&, const Args&)> run;
};

const std::vector<Command>& table();

bool boolMember(const Message& m, std::string_view key) {
  const auto* v = protocol::member(m, key);
  return v != nullptr && v->asBool() != nullptr && *v->asBool();
}

// Sends a request and waits for the first answer that filter picks.
base::Result<Message> ask(App& app, const base::Context& ctx, const Message& request,
                          Subscription::Filter filter) {
  auto sub = app.link.subscribe(std::move(filter));
  if (!sub) return sub.error();
  if (auto st = (*sub)->session()->send(ctx.withTimeout(kAnswerTimeout), request); !st) {
    return base::Error("cannot send to the agent: " + st.error().text());
  }
  auto m = (*sub)->next(ctx.withTimeout(kAnswerTimeout));
  if (!m && !ctx.done() && !(*sub)->session()->closeInfo()) {
    if (base::is(m.error(), base::kDeadlineExceeded)) {
      return base::Error("the agent did not answer within 10 s; it may have gone away");
    }
  }
  if (!m && ctx.done()) return base::Error("interrupted");
  return m;
}

base::Result<Message> fsOp(App& app, const base::Context& ctx, const std::string& op,
                           const std::string& path) {
  Message req{{"type", "fs_op"}, {"op", op}};
  if (!path.empty()) req["path"] = path;
  auto m = ask(app, ctx, req, [](const Message& r) { return textMember(r, "type") == "fs_result"; });
  if (!m) return m;
  if (!boolMember(*m, "success")) {
    std::string why = textMember(*m, "error_msg");
    if (why.empty()) why = textMember(*m, "error");
    return base::Error(why + " (" + textMember(*m, "error") + ")");
  }
  return m;
}

// "2026-05-01T09:30:12.5+02:00" -> "2026-05-01 09:30".
std::string shortTime(const std::string& t) {
  if (t.size() < 16) return t;
  return t.substr(0, 10) + " " + t.substr(11, 5);
}

std::string infoLine(const base::json::Value& e) {
  const auto text = [&](std::string_view k) {
    const auto* v = e.find(k);
    return v != nullptr && v->asString() != nullptr ? *v->asString() : std::string();
  };
  const std::string type = text("type");
  const char kind = type == "directory" ? 'd' : type == "link" ? 'l' : '-';
  const auto* sz = e.find("size");
  const std::uint64_t size =
      sz != nullptr && sz->asInt64() ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, *sz->asInt64())) : 0;
  std::string name = text("name");
  if (kind == 'd') name += "/";
  if (kind == 'l' && !text("symlink_target").empty()) name += " -> " + text("symlink_target");
  std::string sizeText = kind == 'd' ? "-" : humanBytes(size);
  char line[160];
  std::snprintf(line, sizeof line, "%c%s %10s  %s  ", kind, text("mode").c_str(), sizeText.c_str(),
                shortTime(text("modified_time")).c_str());
  return line + name;
}

void cmdLs(App& app, const base::Context& ctx, const Args& a) {
  auto m = fsOp(app, ctx, "list", a.empty() ? "" : a[0]);
  if (!m) {
    app.console.println("ls: " + m.error().text());
    return;
  }
  const auto* data = protocol::member(*m, "data");
  const auto* arr = data != nullptr ? data->asArray() : nullptr;
  if (arr == nullptr || arr->empty()) {
    app.console.println("(empty)");
    return;
  }
  std::string out;
  for (const auto& e : *arr) {
    if (!out.empty()) out += "\n";
    out += infoLine(e);
  }
  app.console.println(out);
}

void cmdCd(App& app, const base::Context& ctx, const Args& a) {
  if (a.size() != 1) {
    app.console.println("usage: cd PATH");
    return;
  }
  auto m = fsOp(app, ctx, "cd", a[0]);
  app.console.println(m ? textMember(*m, "path") : "cd: " + m.error().text());
}

void cmdPwd(App& app, const base::Context& ctx, const Args&) {
  auto m = fsOp(app, ctx, "pwd", "");
  app.console.println(m ? textMember(*m, "path") : "pwd: " + m.error().text());
}

void cmdStat(App& app, const base::Context& ctx, const Args& a) {
  if (a.size() != 1) {
    app.console.println("usage: stat PATH");
    return;
  }
  auto m = fsOp(app, ctx, "stat", a[0]);
  if (!m) {
    app.console.println("stat: " + m.error().text());
    return;
  }
  const auto* d = protocol::member(*m, "data");
  if (d == nullptr || d->asObject() == nullptr) {
    app.console.println("stat: the answer holds no description");
    return;
  }
  const auto text = [&](std::string_view k) {
    const auto* v = d->find(k);
    if (v == nullptr) return std::string();
    if (v->asString() != nullptr) return *v->asString();
    if (v->numberText() != nullptr) return *v->numberText();
    return std::string();
  };
  std::string out = infoLine(*d) + "\n";
  out += "  path:     " + text("path") + "\n";
  out += "  type:     " + text("type") + "\n";
  out += "  size:     " + text("size") + " bytes\n";
  out += "  mode:     " + text("mode") + "\n";
  out += "  owner:    " + text("owner") + ":" + text("group") + "\n";
  out += "  modified: " + text("modified_time");
  app.console.println(out);
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void cmdPing(App& app, const base::Context& ctx, const Args&) {
  auto id = base::Uuid::random();
  if (!id) {
    app.console.println("ping: " + id.error().text());
    return;
  }
  const std::string probe = id->text();
  const auto start = std::chrono::steady_clock::now();
  auto m = ask(app, ctx, Message{{"type", "e2e_ping"}, {"probe_id", probe}, {"ts", nowMs()}},
               [probe](const Message& r) {
                 return textMember(r, "type") == "e2e_pong" && textMember(r, "probe_id") == probe;
               });
  if (!m) {
    app.console.println("ping: " + m.error().text());
    return;
  }
  const double rtt =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  char line[256];
  const std::string status = textMember(*m, "agent_rtt_status");
  if (status == "ok") {
    std::snprintf(line, sizeof line,
                  "pong: %.1f ms round trip from this console; the agent's own link: %" PRId64
                  " ms, measured %.1f s ago",
                  rtt, intMember(*m, "agent_rtt_ms").value_or(0),
                  static_cast<double>(intMember(*m, "agent_rtt_age_ms").value_or(0)) / 1000.0);
  } else {
    std::snprintf(line, sizeof line,
                  "pong: %.1f ms round trip from this console; the agent's own link: %s%s", rtt,
                  status.c_str(),
                  status == "pending" ? " (no heartbeat answered yet; it comes every 5 s)" : "");
  }
  app.console.println(line);
}

void cmdSys(App& app, const base::Context& ctx, const Args&) {
  auto m = ask(app, ctx, Message{{"type", "payload_req"}, {"k", "sys"}},
               [](const Message& r) { return textMember(r, "type") == "payload_res"; });
  if (!m) {
    app.console.println("sys: " + m.error().text());
    return;
  }
  auto d = base::json::parse(textMember(*m, "d"));
  if (!d || d->asObject() == nullptr) {
    app.console.println("sys: " + textMember(*m, "d"));
    return;
  }
  std::size_t widest = 0;
  for (const auto& [k, v] : *d->asObject()) widest = std::max(widest, k.size());
  std::string out;
  for (const auto& [k, v] : *d->asObject()) {
    std::string value;
    if (v.asString() != nullptr) {
      value = *v.asString();
    } else if (auto w = base::json::write(v)) {
      value = *w;
    }
    if (!out.empty()) out += "\n";
    out += k + ":" + std::string(widest + 2 - k.size(), ' ') + value;
  }
  app.console.println(out);
}

void cmdSend(App& app, const base::Context& ctx, const std::string& json) {
  auto value = base::json::parse(json);
  if (!value) {
    app.console.println("send: not JSON: " + value.error().text());
    return;
  }
  const base::json::Object* obj = value->asObject();
  const base::json::Value* type = value->find("type");
  const std::string* t = type != nullptr ? type->asString() : nullptr;
  if (obj == nullptr || t == nullptr || t->empty() || t->size() > protocol::kMaxTypeBytes) {
    app.console.println("send: a message is a JSON object with a \"type\" of 1 to 64 bytes");
    return;
  }
  auto agent = app.link.current();
  if (!agent) {
    app.console.println("send: no agent connected");
    return;
  }
  if (auto st = agent->send(ctx.withTimeout(kAnswerTimeout), *obj); !st) {
    app.console.println("send: " + st.error().text());
    return;
  }
  base::log().info("sent", {{"type", *t}});
  app.console.println("sent " + *t + "; the agent's answers appear as they come");
}

void cmdExec(App& app, const base::Context& ctx, const Args& a) {
  if (a.empty()) {
    app.console.println("usage: exec PROGRAM ARGS...");
    return;
  }
  auto info = app.link.awaitHello(ctx.withTimeout(kAnswerTimeout));
  if (!info) {
    app.console.println("exec: " + info.error().text());
    return;
  }
  auto id = base::Uuid::random();
  if (!id) {
    app.console.println("exec: " + id.error().text());
    return;
  }
  const std::string rid = id->text();
  auto sub = app.link.subscribe([rid](const Message& m) {
    return textMember(m, "type").starts_with("exec_") && textMember(m, "request_id") == rid;
  });
  if (!sub) {
    app.console.println("exec: " + sub.error().text());
    return;
  }
  base::json::Array argv;
  for (const auto& w : a) argv.emplace_back(w);
  const Message start{{"type", "exec_start"},     {"request_id", rid},
                      {"target_id", info->machineId}, {"source_id", "devrelay"},
                      {"argv", std::move(argv)}};
  if (auto st = (*sub)->session()->send(ctx.withTimeout(kAnswerTimeout), start); !st) {
    app.console.println("exec: cannot send to the agent: " + st.error().text());
    return;
  }
  bool accepted = false;
  bool cancelled = false;
  for (;;) {
    // Until accepted the agent must answer promptly; after that the command
    // runs as long as it does (Ctrl-C cancels it).
    base::Context wait = base::Context::background();
    if (!accepted || cancelled) wait = wait.withTimeout(kAnswerTimeout);
    if (accepted && !cancelled) wait = ctx;
    auto m = (*sub)->next(wait);
    if (!m) {
      if (accepted && !cancelled && ctx.done()) {
        cancelled = true;
        app.console.println("^C: cancelling the command");
        if (auto st = (*sub)->session()->send(
                Message{{"type", "exec_cancel"}, {"request_id", rid}, {"signal", "TERM"}});
            !st) {
          app.console.println("exec: cannot send the cancel: " + st.error().text());
          return;
        }
        continue;
      }
      if (base::is(m.error(), base::kDeadlineExceeded)) {
        app.console.println(std::string("exec: the agent did not answer within 10 s") +
                            (accepted ? "" : "; exec may not be available in this agent"));
      } else {
        app.console.println("exec: " + m.error().text());
      }
      return;
    }
    const std::string type = textMember(*m, "type");
    if (type == "exec_rejected") {
      const std::string reason = textMember(*m, "reason");
      if (reason == "permission_denied") {
        app.console.println(
            "exec: the agent does not allow commands. Start it with -allow-exec "
            "(make run RUN_ARGS=-allow-exec)");
      } else {
        const std::string msg = textMember(*m, "message");
        app.console.println("exec: refused: " + reason + (msg.empty() ? "" : ": " + msg));
      }
      return;
    }
    if (type == "exec_accepted") {
      accepted = true;
      app.console.println("[pid " + std::to_string(intMember(*m, "remote_pid").value_or(0)) +
                          " on the agent; Ctrl-C stops it]");
      continue;
    }
    if (type == "exec_output") {
      auto data = base::base64Decode(textMember(*m, "data"));
      if (data) {
        app.console.writeRaw(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
      }
      continue;
    }
    if (type == "exec_exit") {
      std::string line = "[exit code " + std::to_string(intMember(*m, "exit_code").value_or(0));
      if (boolMember(*m, "timed_out")) line += ", timed out";
      if (boolMember(*m, "cancelled")) line += ", cancelled";
      line += ", " + std::to_string(intMember(*m, "duration_ms").value_or(0)) + " ms]";
      app.console.println(line);
      return;
    }
    if (type == "exec_error") {
      const std::string msg = textMember(*m, "message");
      app.console.println("exec: " + textMember(*m, "code") + (msg.empty() ? "" : ": " + msg));
      return;
    }
  }
}

void cmdHelp(App& app, const base::Context&, const Args& a) {
  std::string out;
  for (const auto& c : table()) {
    if (!a.empty() && c.name != a[0]) continue;
    std::string head = "  " + std::string(c.name);
    if (!c.args.empty()) head += " " + std::string(c.args);
    head.append(head.size() < 32 ? 32 - head.size() : 2, ' ');
    if (!out.empty()) out += "\n";
    out += head + std::string(c.help);
  }
  if (a.empty()) {
    out = "Commands (Tab completes commands and paths, Up/Down recall earlier lines):\n" + out;
    out += "\n  quit                          leave (Ctrl-D does too)";
    out += "\n  {\"type\":...}                  a line starting with { is sent as a raw message";
    out += "\nRemote paths of ls/cd/stat are below the agent's home directory.";
    out += "\nA relative REMOTE of push/pull is below the agent's first file root: ";
    out += app.fileRoot.empty() ? "its home directory unless it was started with -file-root "
                                  "(then give the relay -file-root too: make run FILE_ROOT=DIR)"
                                : app.fileRoot;
    out += ".\nQuote local paths with spaces: push \"my file.txt\" docs/";
  } else if (out.empty()) {
    out = "no command " + a[0] + "; help lists them";
  }
  app.console.println(out);
}

const std::vector<Command>& table() {
  static const std::vector<Command> kTable = {
      {"help", "[COMMAND]", "this list", Complete::kNone, cmdHelp},
      {"term", "[DIR | N]",
       "open a terminal on the agent where ls/cd are (or in DIR; one per directory, a second "
       "replaces the first), or re-attach terminal N; Ctrl-] detaches",
       Complete::kRemote,
       [](App& app, const base::Context& ctx, const Args& a) { app.terminals.term(ctx, a); }},
      {"terms", "", "list the agent's terminals", Complete::kNone,
       [](App& app, const base::Context& ctx, const Args&) { app.terminals.list(ctx); }},
      {"ls", "[PATH]", "list a remote directory", Complete::kRemote, cmdLs},
      {"cd", "PATH", "change the remote directory", Complete::kRemote, cmdCd},
      {"pwd", "", "show the remote directory", Complete::kNone, cmdPwd},
      {"stat", "PATH", "describe a remote file or directory", Complete::kRemote, cmdStat},
      {"push", "LOCAL REMOTE", "copy a local file to the agent", Complete::kLocal, push},
      {"pull", "REMOTE LOCAL", "copy a file from the agent", Complete::kRemoteThenLocal, pull},
      {"exec", "PROGRAM ARGS...", "run a command on the agent (needs RUN_ARGS=-allow-exec)",
       Complete::kNone, cmdExec},
      {"forward", "LOCALPORT REMOTEPORT",
       "carry connections to 127.0.0.1:LOCALPORT to the agent's loopback port REMOTEPORT",
       Complete::kNone, [](App& app, const base::Context&, const Args& a) { app.forwards.forward(a); }},
      {"forwards", "", "list forwarded ports", Complete::kNone,
       [](App& app, const base::Context&, const Args&) { app.forwards.list(); }},
      {"unforward", "LOCALPORT", "stop forwarding a port", Complete::kNone,
       [](App& app, const base::Context&, const Args& a) { app.forwards.unforward(a); }},
      {"ping", "", "probe the agent end to end and show round trips", Complete::kNone, cmdPing},
      {"sys", "", "the agent's system description", Complete::kNone, cmdSys},
      {"send", "JSON", "send a raw control message", Complete::kNone,
       [](App&, const base::Context&, const Args&) {}},
  };
  return kTable;
}

std::vector<std::string> localCandidates(const std::string& word) {
  const auto slash = word.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : word.substr(0, slash));
  const std::string prefix = slash == std::string::npos ? "" : word.substr(0, slash + 1);
  const std::string stem = slash == std::string::npos ? word : word.substr(slash + 1);
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!name.starts_with(stem) || (stem.empty() && name.starts_with("."))) continue;
    out.push_back(prefix + name + (e->d_type == DT_DIR ? "/" : ""));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> remoteCandidates(App& app, const std::string& word) {
  const auto slash = word.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : (slash == 0 ? "/" : word.substr(0, slash));
  const std::string prefix = slash == std::string::npos ? "" : word.substr(0, slash + 1);
  const std::string stem = slash == std::string::npos ? word : word.substr(slash + 1);
  std::vector<std::string> out;
  // A short wait: completion must not hold the keyboard for long.
  const base::Context ctx = base::Context::background().withTimeout(std::chrono::milliseconds(1500));
  auto m = fsOp(app, ctx, "list", dir);
  if (!m) return out;
  const auto* data = protocol::member(*m, "data");
  const auto* arr = data != nullptr ? data->asArray() : nullptr;
  if (arr == nullptr) return out;
  for (const auto& e : *arr) {
    const auto* n = e.find("name");
    const auto* t = e.find("type");
    if (n == nullptr || n->asString() == nullptr || !n->asString()->starts_with(stem)) continue;
    const bool isDir = t != nullptr && t->asString() != nullptr && *t->asString() == "directory";
    out.push_back(prefix + *n->asString() + (isDir ? "/" : ""));
  }
  return out;
}

}  // namespace

base::Result<Args> splitWords(std::string_view line) {
  Args out;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        word.push_back(line[++i]);
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inWord) out.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < line.size()) {
      word.push_back(line[++i]);
    } else {
      word.push_back(c);
    }
  }
  if (quote != 0) return base::Error(std::string("unfinished quote ") + quote);
  if (inWord) out.push_back(std::move(word));
  return out;
}

std::string humanBytes(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = -1;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string greeting() {
  return "Corvane console. Type help for the commands; term opens a shell on the agent. "
         "Ctrl-D or quit leaves.";
}

void runLine(App& app, const base::Context& ctx, const std::string& line) {
  std::string_view text = line;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return;
  if (text.front() == '{') {
    cmdSend(app, ctx, std::string(text));
    return;
  }
  if (text.starts_with("send ") || text.starts_with("send\t")) {
    cmdSend(app, ctx, std::string(text.substr(5)));
    return;
  }
  auto words = splitWords(text);
  if (!words) {
    app.console.println(words.error().text());
    return;
  }
  if (words->empty()) return;
  const std::string name = words->front();
  words->erase(words->begin());
  for (const auto& c : table()) {
    if (c.name != name) continue;
    if (name == "send") {
      app.console.println("usage: send JSON");
      return;
    }
    c.run(app, ctx, *words);
    return;
  }
  app.console.println("unknown command " + name + "; help lists the commands");
}

Completion completeLine(App& app, std::string_view before) {
  Completion c;
  // The word being completed starts after the last unquoted blank.
  std::size_t start = 0;
  std::size_t words = 0;
  char quote = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const char ch = before[i];
    if (quote != 0) {
      if (ch == quote) quote = 0;
      continue;
    }
    if (ch == '"' || ch == '\'') quote = ch;
    if (ch == ' ' || ch == '\t') {
      if (inWord) ++words;
      inWord = false;
      start = i + 1;
      continue;
    }
    inWord = true;
  }
  if (quote != 0) return c;  // inside quotes: leave it to the user
  c.start = start;
  const std::string word(before.substr(start));
  if (words == 0) {
    for (const auto& cmd : table()) {
      if (cmd.name.starts_with(word)) c.candidates.emplace_back(cmd.name);
    }
    return c;
  }
  const auto first = splitWords(before.substr(0, start));
  if (!first || first->empty()) return c;
  for (const auto& cmd : table()) {
    if (cmd.name != first->front()) continue;
    const std::size_t arg = words - 1;  // index of the argument being completed
    Complete kind = Complete::kNone;
    switch (cmd.complete) {
      case Complete::kRemote:
        if (arg == 0) kind = Complete::kRemote;
        break;
      case Complete::kLocal:
        if (arg == 0) kind = Complete::kLocal;
        break;
      case Complete::kRemoteThenLocal:
        kind = arg == 1 ? Complete::kLocal : Complete::kNone;
        break;
      default:
        break;
    }
    if (kind == Complete::kLocal) c.candidates = localCandidates(word);
    if (kind == Complete::kRemote && app.link.current()) c.candidates = remoteCandidates(app, word);
  }
  return c;
}

}  // namespace corvane::devrelay
