// The console's screen and keyboard: one object that every thread prints
// through, so that a notification from the agent, a command's output, a
// progress bar and the prompt line being edited never overwrite each other.
//
// The main thread runs run(): it reads the keyboard and signals, edits the
// command line and starts each command on a thread of its own. While a
// command runs, Ctrl-C cancels its context; a command that attaches a
// remote terminal gets the keyboard's bytes through an AttachSink until it
// detaches. With standard input not a terminal (a pipe, a file) lines are
// read as they come, without editing, one command after another.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/handle.h"
#include "base/tasks.h"
#include "line_editor.h"
#include "terminal.h"

namespace corvane::devrelay {

// Takes the keyboard while a remote terminal is attached. Called on the main
// thread, never at the same time as beginAttach/endAttach return.
class AttachSink {
 public:
  virtual ~AttachSink() = default;
  virtual void input(std::string_view bytes) = 0;
  virtual void resized() = 0;
};

class Console {
 public:
  Console(int in, int out);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  [[nodiscard]] bool interactive() const { return tty_; }
  [[nodiscard]] WindowSize size() const;

  // One line (no line feed needed) from any thread. While a terminal is
  // attached, lines are held and shown after it detaches.
  void println(std::string_view text);
  // Bytes as they are: a remote terminal's or a command's output.
  void writeRaw(std::string_view bytes);
  // A line drawn in place of the previous progress line; clearProgress()
  // removes it.
  void progress(std::string_view line);
  void clearProgress();

  // From a command's thread: the keyboard goes to sink and the terminal is
  // fully raw until endAttach(). The banner is shown once keys already go
  // to the sink, so whoever reads it may type at once.
  void beginAttach(AttachSink* sink, std::string_view banner);
  void endAttach();

  using Runner = std::function<void(const base::Context& ctx, const std::string& line)>;
  // Runs until "quit"/"exit", Ctrl-D, the end of a terminal or a stop
  // signal; cancels a running command and waits for it before returning.
  // Returns 0, or 1 when the terminal could not be used.
  int run(Signals& signals, Runner runner, Completer completer, const std::string& greeting);

 private:
  void writeLocked(std::string_view bytes);
  void drawPromptLocked();
  void eraseLineLocked();
  void onInput(std::string_view bytes);
  void process();
  void startCommand(const std::string& line);
  void commandDone();
  bool showCandidates(std::vector<std::string> cands);

  const int in_;
  const int out_;
  const bool tty_;
  base::UniqueFd wakeRead_;
  base::UniqueFd wakeWrite_;

  enum class Mode { kPrompt, kBusy, kAttached };

  mutable std::mutex mu_;  // guards everything below, and the screen
  Mode mode_ = Mode::kPrompt;
  bool promptShown_ = false;
  bool atLineStart_ = true;
  std::string progress_;
  std::vector<std::string> held_;  // lines held while attached
  LineEditor editor_;
  std::unique_ptr<RawMode> editingMode_;
  std::unique_ptr<RawMode> attachMode_;

  std::mutex sinkMu_;  // held while the main thread calls the sink
  AttachSink* sink_ = nullptr;

  // Main thread only.
  std::string typeahead_;
  std::string pendingLine_;  // line mode: the unfinished line
  bool quit_ = false;
  Runner runner_;
  base::Context stop_ = base::Context::background().withCancel();
  base::Context commandCtx_;
  bool commandRunning_ = false;
  base::TaskGroup commands_;  // the running command; last, it uses the above
};

}  // namespace corvane::devrelay
