#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ipc/broker.h"

namespace corvane::ipc {

std::string DefaultPath() {
  if (const char* env = std::getenv("CORVANE_SOCKET"); env != nullptr && *env != '\0') return env;
  // The POSIX stand-in for a per-user pipe name: a socket in the user's
  // private runtime directory, or in a per-uid directory under /tmp.
  std::string dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    dir = run;
  } else {
    dir = "/tmp/corvane-" + std::to_string(::getuid());
  }
  const char* user = std::getenv("USER");
  return dir + "/corvane-" + pipeNameUser(user != nullptr ? user : "") + ".sock";
}

}  // namespace corvane::ipc
