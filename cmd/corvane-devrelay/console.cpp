#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::devrelay {
namespace {

constexpr char kCtrlC = 0x03;
constexpr std::string_view kPrompt = "corvane> ";

}  // namespace

Console::Console(int in, int out) : in_(in), out_(out), tty_(isTerminal(in)), editor_(std::string(kPrompt)) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = base::UniqueFd(p[0]);
    wakeWrite_ = base::UniqueFd(p[1]);
  }
}

Console::~Console() { commands_.close(); }

WindowSize Console::size() const { return windowSize(out_).value_or(WindowSize{}); }

void Console::writeLocked(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(out_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the screen is gone; nothing else to do with the text
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Console::eraseLineLocked() {
  if (promptShown_ || !progress_.empty()) {
    writeLocked("\r\x1b[K");
    promptShown_ = false;
  }
  if (!atLineStart_) {
    writeLocked("\n");
    atLineStart_ = true;
  }
}

void Console::drawPromptLocked() {
  if (!tty_ || mode_ != Mode::kPrompt || quit_) return;
  writeLocked(editor_.render(size().cols));
  promptShown_ = true;
}

void Console::println(std::string_view text) {
  std::lock_guard lock(mu_);
  if (mode_ == Mode::kAttached) {
    held_.emplace_back(text);
    return;
  }
  eraseLineLocked();
  std::string line(text);
  line.push_back('\n');
  writeLocked(line);
  if (!progress_.empty()) writeLocked("\r" + progress_ + "\x1b[K");
  drawPromptLocked();
}

void Console::writeRaw(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(mu_);
  if (mode_ != Mode::kAttached && promptShown_) {
    writeLocked("\r\x1b[K");
    promptShown_ = false;
  }
  writeLocked(bytes);
  atLineStart_ = bytes.back() == '\n';
  if (mode_ != Mode::kAttached && atLineStart_) drawPromptLocked();
}

void Console::progress(std::string_view line) {
  std::lock_guard lock(mu_);
  if (mode_ == Mode::kAttached) return;
  progress_ = line;
  if (!atLineStart_) {
    writeLocked("\n");
    atLineStart_ = true;
  }
  writeLocked("\r" + progress_ + "\x1b[K");
}

void Console::clearProgress() {
  std::lock_guard lock(mu_);
  if (progress_.empty()) return;
  progress_.clear();
  writeLocked("\r\x1b[K");
}

void Console::beginAttach(AttachSink* sink, std::string_view banner) {
  {
    std::lock_guard lock(sinkMu_);
    sink_ = sink;
  }
  std::lock_guard lock(mu_);
  eraseLineLocked();
  writeLocked(std::string(banner) + "\n");
  if (tty_) {
    auto raw = RawMode::enter(in_, RawMode::Kind::kPassThrough);
    if (raw) attachMode_ = std::move(*raw);
  }
  mode_ = Mode::kAttached;
}

void Console::endAttach() {
  {
    std::lock_guard lock(sinkMu_);
    sink_ = nullptr;
  }
  std::vector<std::string> held;
  {
    std::lock_guard lock(mu_);
    attachMode_.reset();  // back to the editing mode
    mode_ = Mode::kBusy;
    atLineStart_ = false;  // the remote screen may have left the cursor anywhere
    eraseLineLocked();
    held.swap(held_);
  }
  for (const auto& line : held) println(line);
}

void Console::startCommand(const std::string& line) {
  {
    std::lock_guard lock(mu_);
    mode_ = Mode::kBusy;
  }
  commandRunning_ = true;
  commandCtx_ = stop_.withCancel();
  auto st = commands_.start([this, line, ctx = commandCtx_](const base::Context&) {
    runner_(ctx, line);
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.get(), &b, 1);
  });
  if (!st) {
    println("cannot run the command: " + st.error().text());
    commandDone();
  }
}

void Console::commandDone() {
  commands_.wait();
  commandRunning_ = false;
  {
    std::lock_guard lock(mu_);
    mode_ = Mode::kPrompt;
    if (!progress_.empty()) {
      progress_.clear();
      writeLocked("\r\x1b[K");
    }
    if (!atLineStart_) {
      writeLocked("\n");
      atLineStart_ = true;
    }
    drawPromptLocked();
  }
  process();
}

bool Console::showCandidates(std::vector<std::string> cands) {
  std::string text;
  std::size_t widest = 0;
  for (const auto& c : cands) widest = std::max(widest, c.size());
  const std::size_t cols = std::max<std::size_t>(1, size().cols / (widest + 2));
  for (std::size_t i = 0; i < cands.size(); ++i) {
    text += cands[i];
    if ((i + 1) % cols == 0 || i + 1 == cands.size()) {
      if (i + 1 != cands.size()) text += "\n";
    } else {
      text.append(widest + 2 - cands[i].size(), ' ');
    }
  }
  println(text);
  return true;
}

void Console::process() {
  while (!quit_ && !commandRunning_ && !typeahead_.empty()) {
    const char byte = typeahead_.front();
    typeahead_.erase(0, 1);
    if (!tty_) {
      if (byte != '\n') {
        if (pendingLine_.size() < (1u << 20)) pendingLine_.push_back(byte);
        continue;
      }
      std::string line = std::move(pendingLine_);
      pendingLine_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "quit" || line == "exit") {
        quit_ = true;
        return;
      }
      if (line.find_first_not_of(" \t") != std::string::npos) startCommand(line);
      continue;
    }
    std::unique_lock lock(mu_);
    const LineEditor::Event ev = editor_.feed(byte);
    switch (ev) {
      case LineEditor::Event::kNone:
        break;
      case LineEditor::Event::kLine: {
        std::string line = editor_.takeLine();
        // Leave the typed line on the screen, then run it.
        writeLocked("\n");
        promptShown_ = false;
        atLineStart_ = true;
        editor_.addHistory(line);
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos) break;
        const std::string word = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
        if (word == "quit" || word == "exit") {
          quit_ = true;
          return;
        }
        lock.unlock();
        startCommand(line);
        lock.lock();
        break;
      }
      case LineEditor::Event::kInterrupt:
        writeLocked("^C\n");
        promptShown_ = false;
        break;
      case LineEditor::Event::kEof:
        writeLocked("\n");
        promptShown_ = false;
        quit_ = true;
        return;
      case LineEditor::Event::kClearScreen:
        writeLocked("\x1b[H\x1b[2J");
        break;
      case LineEditor::Event::kCandidates: {
        auto cands = editor_.takeCandidates();
        lock.unlock();
        showCandidates(std::move(cands));
        lock.lock();
        break;
      }
    }
    if (mode_ == Mode::kPrompt && (editor_.redraw() || !promptShown_)) drawPromptLocked();
  }
}

void Console::onInput(std::string_view bytes) {
  {
    std::lock_guard lock(sinkMu_);
    if (sink_ != nullptr) {
      // Keys typed while the terminal was being opened belong to it.
      if (!typeahead_.empty()) {
        sink_->input(typeahead_);
        typeahead_.clear();
      }
      sink_->input(bytes);
      return;
    }
  }
  if (commandRunning_) {
    std::string rest;
    for (const char c : bytes) {
      if (tty_ && c == kCtrlC) {
        commandCtx_.cancel();
      } else {
        rest.push_back(c);
      }
    }
    typeahead_ += rest;
    return;
  }
  typeahead_.append(bytes);
  process();
}

int Console::run(Signals& signals, Runner runner, Completer completer,
                 const std::string& greeting) {
  runner_ = std::move(runner);
  editor_.setCompleter(std::move(completer));
  if (tty_) {
    auto raw = RawMode::enter(in_, RawMode::Kind::kEditing);
    if (!raw) {
      println("cannot use the terminal: " + raw.error().text());
      return 1;
    }
    editingMode_ = std::move(*raw);
  }
  println(greeting);
  bool inOpen = true;
  while (!quit_) {
    pollfd fds[3] = {{signals.fd(), POLLIN, 0},
                     {wakeRead_.get(), POLLIN, 0},
                     {inOpen ? in_ : -1, POLLIN, 0}};
    const int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const Signals::Kind k = signals.take();
      if (k == Signals::Kind::kStop) break;
      if (k == Signals::Kind::kWindowChanged) {
        std::lock_guard lock(sinkMu_);
        if (sink_ != nullptr) {
          sink_->resized();
        } else {
          std::lock_guard l2(mu_);
          if (promptShown_) drawPromptLocked();
        }
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      char b[16];
      while (::read(wakeRead_.get(), b, sizeof b) > 0) {
      }
      if (commandRunning_) commandDone();
    }
    if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[4096];
      const ssize_t r = ::read(in_, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        inOpen = false;
        // A terminal that hangs up ends the console; a pipe or a file that
        // ends leaves the relay serving until it is stopped.
        if (tty_) break;
        if (!pendingLine_.empty()) typeahead_.push_back('\n');
        process();
        continue;
      }
      onInput(std::string_view(buf, static_cast<std::size_t>(r)));
    }
  }
  quit_ = true;
  stop_.cancel();
  commands_.close();
  std::lock_guard lock(mu_);
  attachMode_.reset();
  eraseLineLocked();
  editingMode_.reset();
  return 0;
}

}  // namespace corvane::devrelay
