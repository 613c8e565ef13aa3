// Shared pieces of the terminal tests: a Sender that records, and a scratch
// directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "protocol/protocol.h"
#include "support/files.h"

namespace corvane::pty::testing {

using namespace std::chrono_literals;
using protocol::Message;

inline const std::string* text(const Message& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.asString();
}

inline std::optional<std::int64_t> integer(const Message& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? std::nullopt : it->second.asInt64();
}

inline bool isType(const Message& m, std::string_view type) {
  const std::string* t = text(m, "type");
  return t != nullptr && *t == type;
}

inline bool isFor(const Message& m, std::string_view type, std::int64_t id) {
  return isType(m, type) && integer(m, "pty_id") == id;
}

inline std::string b64(std::string_view s) { return base::base64Encode(s); }

// Collects every message a Manager sends, for waiting on them.
class Recorder {
 public:
  protocol::Sender sender() {
    return [this](const Message& m) {
      {
        std::lock_guard lock(mu_);
        msgs_.push_back(m);
      }
      cv_.notify_all();
      return base::ok();
    };
  }

  std::vector<Message> messages() {
    std::lock_guard lock(mu_);
    return msgs_;
  }

  // The first message matching pred, waiting up to 20 s for it.
  std::optional<Message> waitFor(const std::function<bool(const Message&)>& pred) {
    std::unique_lock lock(mu_);
    std::optional<Message> found;
    cv_.wait_for(lock, 20s, [&] {
      for (const Message& m : msgs_) {
        if (pred(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::optional<Message> waitFor(std::string_view type, std::int64_t id) {
    return waitFor([&](const Message& m) { return isFor(m, type, id); });
  }

  // All "PTY_DATA" of one session so far, decoded and joined.
  std::string output(std::int64_t id) {
    std::lock_guard lock(mu_);
    return outputLocked(id);
  }

  // Waits up to 20 s until the output of session id holds needle.
  bool waitOutput(std::int64_t id, std::string_view needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s,
                        [&] { return outputLocked(id).find(needle) != std::string::npos; });
  }

  std::size_t count(const std::function<bool(const Message&)>& pred) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(msgs_.begin(), msgs_.end(), pred));
  }

  void clear() {
    std::lock_guard lock(mu_);
    msgs_.clear();
  }

 private:
  std::string outputLocked(std::int64_t id) {
    std::string out;
    for (const Message& m : msgs_) {
      if (!isFor(m, "PTY_DATA", id)) continue;
      auto bytes = base::base64Decode(*text(m, "data"));
      if (bytes) out.append(bytes->begin(), bytes->end());
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> msgs_;
};

// A fresh directory under /tmp, removed at the end; the shell is the plain
// /bin/sh so that no start-up file of the machine's user shell takes part.
// A scratch directory for terminals, with the shell fixed to /bin/sh so that
// the user's own shell start-up files stay out of the tests.
class ScratchDir : public testsupport::TempDir {
 public:
  ScratchDir() { ::setenv("SHELL", "/bin/sh", 1); }
  // A new subdirectory.
  [[nodiscard]] std::string sub(const std::string& name) const {
    return TempDir::sub(name).string();
  }
};

}  // namespace corvane::pty::testing
