// A small line editor without I/O: it takes the bytes typed at a terminal
// one at a time and says when a line is complete, and renders the prompt
// line as the text to write. Keys: printable text, Backspace, Delete,
// Left/Right, Home/End (and Ctrl-A/Ctrl-E), Up/Down through the history,
// Ctrl-K, Ctrl-U, Ctrl-W, Ctrl-L, Tab, Enter, Ctrl-C (drop the line) and
// Ctrl-D (end on an empty line). The cursor moves by UTF-8 character; each
// character is taken to fill one column.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::devrelay {

// What completing the text before the cursor offers: the candidates each
// replace text[start, cursor).
struct Completion {
  std::size_t start = 0;
  std::vector<std::string> candidates;
};
using Completer = std::function<Completion(std::string_view textBeforeCursor)>;

class LineEditor {
 public:
  enum class Event {
    kNone,         // keep reading; render() if redraw() is set
    kLine,         // takeLine() holds the line
    kInterrupt,    // Ctrl-C: the line was dropped
    kEof,          // Ctrl-D on an empty line
    kClearScreen,  // Ctrl-L
    kCandidates,   // Tab found several candidates: takeCandidates()
  };

  explicit LineEditor(std::string prompt, std::size_t historyLimit = 500)
      : prompt_(std::move(prompt)), historyLimit_(historyLimit) {}

  void setCompleter(Completer c) { completer_ = std::move(c); }

  [[nodiscard]] Event feed(char byte);
  [[nodiscard]] std::string takeLine();
  [[nodiscard]] std::vector<std::string> takeCandidates();
  // Whether the visible line changed since the last render().
  [[nodiscard]] bool redraw() const { return redraw_; }

  // The text that draws the prompt line from the start of the terminal row,
  // clears the rest of it and puts the cursor in place, for a terminal of
  // `width` columns: a line too long for it scrolls sideways.
  [[nodiscard]] std::string render(std::size_t width);

  void addHistory(const std::string& line);
  [[nodiscard]] const std::string& buffer() const { return buf_; }
  [[nodiscard]] std::size_t cursor() const { return pos_; }

 private:
  Event key(char byte);
  Event escape(char byte);
  void insert(std::string_view text);
  void moveLeft();
  void moveRight();
  void eraseBefore();
  void eraseAt();
  void historyStep(int dir);
  Event complete();

  std::string prompt_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::string line_;
  std::vector<std::string> candidates_;
  bool redraw_ = true;

  // Escape sequences arrive byte by byte: ESC, then '[' or 'O', then
  // parameters and a final byte.
  enum class Esc { kNone, kStart, kCsi, kSs3 } esc_ = Esc::kNone;
  std::string escParams_;

  std::deque<std::string> history_;
  std::size_t historyLimit_;
  std::size_t historyPos_ = 0;  // == size(): the line being written
  std::string draft_;           // the unfinished line while browsing history
  Completer completer_;
};

}  // namespace corvane::devrelay
