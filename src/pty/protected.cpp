// Protected sessions: terminals owned by the shared terminal service. They
// live in the same Manager and count against the same limit, but only the
// four operations below reach them; their output and exit go to a callback,
// and plain terminal messages aimed at them are swallowed.
#include <filesystem>

#include "base/path.h"
#include "base/user.h"
#include "pty/manager.h"
#include "pty/session.h"

namespace corvane::pty {

namespace fs = std::filesystem;
using base::Error;
using base::Status;
using protocol::Message;
using protocol::member;
using protocol::textMember;

namespace {

int protectedSide(std::int64_t v, int dflt) {
  if (v == 0) return dflt;
  return static_cast<int>(std::clamp<std::int64_t>(v, 1, kMaxSide));
}

}  // namespace

base::Result<std::string> CanonicalDirectory(std::string_view dir) {
  std::string d(dir);
  if (d.empty()) d = base::userHomeDir().value_or("");
  // A NUL would cut the name short in every system call.
  if (d.find('\0') != std::string::npos) return Error(kInvalidCwd);
  std::error_code ec;
  const fs::path abs = d.empty() ? fs::current_path(ec) : fs::absolute(base::fsPath(d), ec);
  if (ec) return Error(d + ": " + ec.message());
  const fs::path real = fs::canonical(abs, ec);
  if (ec) return Error(base::utf8Text(abs) + ": " + ec.message());
  if (!fs::is_directory(real, ec)) return Error(kInvalidCwd);
  return base::cleanPath(base::utf8Text(real));
}

bool sameDirectory(std::string_view a, std::string_view b) {
  // POSIX file systems tell names apart by their bytes; the Windows build
  // compares with simple case folding here.
  return a == b;
}

base::Result<Manager::Protected> Manager::CreateProtected(std::string_view cwd, std::int64_t cols,
                                                          std::int64_t rows, OutputFunc output) {
  std::lock_guard op(opMu_);
  CORVANE_ASSIGN_OR_RETURN(const std::string canon, CanonicalDirectory(cwd));

  std::vector<std::string> dirs;
  {
    std::lock_guard lock(mu_);
    if (sessions_.size() >= max_) return Error(kSessionLimit);
    for (const auto& [n, s] : sessions_) dirs.push_back(s->cwd);
  }
  // Plain sessions keep their directory as given, so theirs are resolved
  // again; one that no longer resolves matches nothing.
  for (const std::string& d : dirs) {
    if (auto c = CanonicalDirectory(d); c && sameDirectory(*c, canon)) return Error(kCwdOccupied);
  }
  std::int64_t number = 1;
  {
    std::lock_guard lock(mu_);
    while (sessions_.contains(number)) ++number;
  }

  // No default target: the shared terminal belongs to no single controller.
  auto started = start_(canon, protectedSide(cols, kDefaultCols), protectedSide(rows, kDefaultRows),
                        std::span<const std::string>());
  if (!started) return started.error();

  auto s = std::make_shared<session>();
  s->id = number;
  s->cwd = canon;
  s->pty = std::move(*started);
  s->isProtected = true;
  s->output = std::move(output);
  {
    std::lock_guard lock(mu_);
    sessions_[number] = s;
  }
  CORVANE_RETURN_IF_ERROR(startTasks(s));
  return Protected{number, canon};
}

Status Manager::ProtectedInput(std::int64_t number, base::Bytes data,
                               std::function<bool()> valid) {
  const sessionPtr s = lookup(number);
  if (s == nullptr || !s->isProtected) return Error(kSessionLost);
  // Unlike plain input, a refusal leaves the session running: the service
  // tells its controller to slow down.
  if (!s->input.putChecked(std::move(data), std::move(valid))) return Error(kInputBacklog);
  return base::ok();
}

Status Manager::ProtectedResize(std::int64_t number, std::int64_t cols, std::int64_t rows) {
  const sessionPtr s = lookup(number);
  if (s == nullptr || !s->isProtected) return Error(kSessionLost);
  if (cols < 1 || cols > kMaxSide || rows < 1 || rows > kMaxSide) return Error(kInvalidSize);
  return s->pty->Resize(static_cast<int>(cols), static_cast<int>(rows));
}

Status Manager::ProtectedClose(std::int64_t number) {
  const sessionPtr s = lookup(number);
  if (s == nullptr || !s->isProtected) return Error(kSessionLost);
  // The exit watcher reports the rest of the output and the real exit code.
  s->pty->Kill();
  return base::ok();
}

bool Manager::denyProtected(const Message& m) {
  const std::string type = textMember(m, "type");
  if (type != "EXEC" && type != "INPUT" && type != "RESIZE" && type != "CLOSE_PTY" &&
      type != "CREATE_PTY") {
    return false;
  }
  {
    std::lock_guard lock(mu_);
    if (std::none_of(sessions_.begin(), sessions_.end(),
                     [](const auto& e) { return e.second->isProtected; })) {
      return false;
    }
  }
  std::optional<std::string> dir;
  if (type == "CREATE_PTY") {
    if (auto c = CanonicalDirectory(textMember(m, "cwd")); c) dir = std::move(*c);
  }
  const std::int64_t number = asInt(member(m, "pty_id"));
  std::lock_guard lock(mu_);
  for (const auto& [n, s] : sessions_) {
    if (!s->isProtected) continue;
    if (n == number || (dir && sameDirectory(*dir, s->cwd))) return true;
  }
  return false;
}

}  // namespace corvane::pty
