// The local endpoint through which tools of the same user reach other
// endpoints over the relay connection.
//
// This build has no local endpoint yet: the broker opens nothing and claims
// no relay message, but it stands where the supervisor expects it, with the
// path it would serve.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/protocol.h"

namespace corvane::ipc {

// The endpoint path when the configuration names none: $CORVANE_SOCKET as it
// stands, else "corvane-<user>.sock" in the user's runtime directory.
[[nodiscard]] std::string DefaultPath();

// The user part of the default name: the user name lower-cased, every
// character outside [a-z0-9._-] replaced by '_', and when anything was
// replaced, "-" and 8 hex digits of the SHA-256 of the name as given.
// An empty name is "current-user".
[[nodiscard]] std::string pipeNameUser(std::string_view userName);

class Broker {
 public:
  explicit Broker(std::string path) : path_(std::move(path)) {}
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Opens the endpoint.
  [[nodiscard]] base::Status Start() { return base::ok(); }
  [[nodiscard]] const std::string& Path() const { return path_; }

  // The sender of the current relay connection.
  void SetSender(protocol::Sender sender) {
    std::lock_guard lock(mu_);
    sender_ = std::move(sender);
  }
  // Offers a relay message meant for a local tool; true when claimed.
  [[nodiscard]] bool HandleRemote(const protocol::Message&) { return false; }
  // The relay connection is gone.
  void Offline() {
    std::lock_guard lock(mu_);
    sender_ = nullptr;
  }
  void Close() { Offline(); }

 private:
  std::string path_;
  std::mutex mu_;
  protocol::Sender sender_;
};

}  // namespace corvane::ipc
