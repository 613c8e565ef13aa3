#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ipc/broker.h"

namespace corvane::ipc {

namespace {

// The login name: $USER, else $LOGNAME, else the password database entry of
// the process's user id, so that a shell without USER (a root shell started
// by su or sudo) still names its own user; "" when none is known.
std::string loginName() {
  for (const char* var : {"USER", "LOGNAME"}) {
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') return v;
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return "";
}

}  // namespace

std::string DefaultPath() {
  if (const char* env = std::getenv("CORVANE_SOCKET"); env != nullptr && *env != '\0') return env;
  // The POSIX stand-in for a per-user pipe name: a socket in the user's
  // private runtime directory, or in a per-uid directory under /tmp that
  // the endpoint creates owner-only.
  std::string dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    dir = run;
  } else {
    dir = "/tmp/corvane-" + std::to_string(::getuid());
  }
  return dir + "/corvane-" + pipeNameUser(loginName()) + ".sock";
}

}  // namespace corvane::ipc
