// What the console's commands share, and the commands themselves, grouped
// by file: commands.cpp (the table, help, browsing, probes, exec and raw
// messages), attach.cpp (terminals), transfers.cpp (push and pull),
// forward.cpp (port forwarding, its socket behind listener.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent_link.h"
#include "base/context.h"
#include "base/result.h"
#include "base/tasks.h"
#include "console.h"

namespace corvane::devrelay {

// Time the agent has to answer a request before the console says it did not.
inline constexpr auto kAnswerTimeout = std::chrono::seconds(10);

using Args = std::vector<std::string>;

// The remote terminals this console opened or found.
class Terminals {
 public:
  Terminals(Console& console, AgentLink& link);
  ~Terminals();
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  // "term [DIR]" and "term N".
  void term(const base::Context& ctx, const Args& args);
  // "terms".
  void list(const base::Context& ctx);

  struct Session;

 private:
  bool handle(const std::shared_ptr<testrelay::AgentSession>& s, const protocol::Message& m);
  void lost(const testrelay::AgentSession* s);
  void attach(const base::Context& ctx, const std::shared_ptr<Session>& t);
  [[nodiscard]] base::Result<std::vector<std::int64_t>> agentList(const base::Context& ctx);
  // The browsing directory (dir empty) or dir resolved from it, absolute.
  [[nodiscard]] base::Result<std::string> browsingPath(const base::Context& ctx,
                                                       const std::string& dir);

  Console& console_;
  AgentLink& link_;
  std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<Session>> sessions_;  // guarded by mu_
};

// The forwarded local ports.
class Forwards {
 public:
  Forwards(Console& console, AgentLink& link);
  ~Forwards();  // closeAll()
  Forwards(const Forwards&) = delete;
  Forwards& operator=(const Forwards&) = delete;

  void forward(const Args& args);
  void list();
  void unforward(const Args& args);
  void closeAll();

  struct Forward;

 private:
  Console& console_;
  AgentLink& link_;
  std::mutex mu_;
  std::map<std::uint16_t, std::shared_ptr<Forward>> forwards_;  // guarded by mu_
};

struct App {
  Console& console;
  AgentLink& link;
  Terminals& terminals;
  Forwards& forwards;
  // The agent's first file root as given to the relay; empty: the agent's
  // home directory, which is its root when none is configured.
  std::string fileRoot;
};

// Runs one typed line.
void runLine(App& app, const base::Context& ctx, const std::string& line);
// Tab completion of commands, remote paths (browsing) and local paths.
[[nodiscard]] Completion completeLine(App& app, std::string_view before);
// The one-line hint shown when the console starts.
[[nodiscard]] std::string greeting();

// Splits a line into words: blanks separate, "..." and '...' quote, a
// backslash takes the next character as it is. Error for an open quote.
[[nodiscard]] base::Result<Args> splitWords(std::string_view line);

void push(App& app, const base::Context& ctx, const Args& args);
void pull(App& app, const base::Context& ctx, const Args& args);

// Sizes and rates for people: "512 B", "1.5 KiB", "12.3 MiB".
[[nodiscard]] std::string humanBytes(std::uint64_t n);

}  // namespace corvane::devrelay
