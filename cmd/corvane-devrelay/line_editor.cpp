#include "line_editor.h"

#include <algorithm>

namespace corvane::devrelay {
namespace {

constexpr char kCtrlA = 0x01;
constexpr char kCtrlB = 0x02;
constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kCtrlE = 0x05;
constexpr char kCtrlF = 0x06;
constexpr char kCtrlH = 0x08;
constexpr char kTab = 0x09;
constexpr char kCtrlK = 0x0b;
constexpr char kCtrlL = 0x0c;
constexpr char kCtrlN = 0x0e;
constexpr char kCtrlP = 0x10;
constexpr char kCtrlU = 0x15;
constexpr char kCtrlW = 0x17;
constexpr char kEscape = 0x1b;
constexpr char kDelete = 0x7f;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Columns taken by text: one per UTF-8 character.
std::size_t columns(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !continuation(c); }));
}

}  // namespace

LineEditor::Event LineEditor::feed(char byte) {
  if (esc_ != Esc::kNone) return escape(byte);
  return key(byte);
}

LineEditor::Event LineEditor::key(char byte) {
  switch (byte) {
    case '\r':
    case '\n':
      line_ = buf_;
      buf_.clear();
      pos_ = 0;
      historyPos_ = history_.size();
      draft_.clear();
      redraw_ = true;
      return Event::kLine;
    case kCtrlC:
      buf_.clear();
      pos_ = 0;
      historyPos_ = history_.size();
      redraw_ = true;
      return Event::kInterrupt;
    case kCtrlD:
      if (buf_.empty()) return Event::kEof;
      eraseAt();
      return Event::kNone;
    case kCtrlA:
      pos_ = 0;
      redraw_ = true;
      return Event::kNone;
    case kCtrlE:
      pos_ = buf_.size();
      redraw_ = true;
      return Event::kNone;
    case kCtrlB:
      moveLeft();
      return Event::kNone;
    case kCtrlF:
      moveRight();
      return Event::kNone;
    case kCtrlH:
    case kDelete:
      eraseBefore();
      return Event::kNone;
    case kCtrlK:
      buf_.erase(pos_);
      redraw_ = true;
      return Event::kNone;
    case kCtrlU:
      buf_.erase(0, pos_);
      pos_ = 0;
      redraw_ = true;
      return Event::kNone;
    case kCtrlW: {
      std::size_t start = pos_;
      while (start > 0 && buf_[start - 1] == ' ') --start;
      while (start > 0 && buf_[start - 1] != ' ') --start;
      buf_.erase(start, pos_ - start);
      pos_ = start;
      redraw_ = true;
      return Event::kNone;
    }
    case kCtrlL:
      redraw_ = true;
      return Event::kClearScreen;
    case kCtrlP:
      historyStep(-1);
      return Event::kNone;
    case kCtrlN:
      historyStep(1);
      return Event::kNone;
    case kTab:
      return complete();
    case kEscape:
      esc_ = Esc::kStart;
      escParams_.clear();
      return Event::kNone;
    default:
      break;
  }
  if (static_cast<unsigned char>(byte) < 0x20) return Event::kNone;  // other control keys
  insert(std::string_view(&byte, 1));
  return Event::kNone;
}

LineEditor::Event LineEditor::escape(char byte) {
  if (esc_ == Esc::kStart) {
    if (byte == '[') {
      esc_ = Esc::kCsi;
    } else if (byte == 'O') {
      esc_ = Esc::kSs3;
    } else {
      esc_ = Esc::kNone;  // Alt+key: ignored
    }
    return Event::kNone;
  }
  if ((byte >= '0' && byte <= '9') || byte == ';') {
    if (escParams_.size() < 16) escParams_.push_back(byte);
    return Event::kNone;
  }
  esc_ = Esc::kNone;
  switch (byte) {
    case 'A':
      historyStep(-1);
      break;
    case 'B':
      historyStep(1);
      break;
    case 'C':
      moveRight();
      break;
    case 'D':
      moveLeft();
      break;
    case 'H':
      pos_ = 0;
      redraw_ = true;
      break;
    case 'F':
      pos_ = buf_.size();
      redraw_ = true;
      break;
    case '~':
      if (escParams_ == "3") eraseAt();
      if (escParams_ == "1" || escParams_ == "7") pos_ = 0;
      if (escParams_ == "4" || escParams_ == "8") pos_ = buf_.size();
      redraw_ = true;
      break;
    default:
      break;  // keys without a meaning here
  }
  return Event::kNone;
}

void LineEditor::insert(std::string_view text) {
  buf_.insert(pos_, text);
  pos_ += text.size();
  redraw_ = true;
}

void LineEditor::moveLeft() {
  while (pos_ > 0) {
    --pos_;
    if (!continuation(buf_[pos_])) break;
  }
  redraw_ = true;
}

void LineEditor::moveRight() {
  if (pos_ < buf_.size()) ++pos_;
  while (pos_ < buf_.size() && continuation(buf_[pos_])) ++pos_;
  redraw_ = true;
}

void LineEditor::eraseBefore() {
  const std::size_t end = pos_;
  moveLeft();
  buf_.erase(pos_, end - pos_);
}

void LineEditor::eraseAt() {
  const std::size_t start = pos_;
  moveRight();
  buf_.erase(start, pos_ - start);
  pos_ = start;
}

void LineEditor::historyStep(int dir) {
  if (dir < 0) {
    if (historyPos_ == 0) return;
    if (historyPos_ == history_.size()) draft_ = buf_;
    --historyPos_;
    buf_ = history_[historyPos_];
  } else {
    if (historyPos_ >= history_.size()) return;
    ++historyPos_;
    buf_ = historyPos_ == history_.size() ? draft_ : history_[historyPos_];
  }
  pos_ = buf_.size();
  redraw_ = true;
}

void LineEditor::addHistory(const std::string& line) {
  if (line.empty() || (!history_.empty() && history_.back() == line)) return;
  history_.push_back(line);
  while (history_.size() > historyLimit_) history_.pop_front();
  historyPos_ = history_.size();
}

LineEditor::Event LineEditor::complete() {
  if (!completer_) return Event::kNone;
  Completion c = completer_(std::string_view(buf_).substr(0, pos_));
  if (c.candidates.empty() || c.start > pos_) return Event::kNone;
  // The longest prefix common to every candidate replaces the word.
  std::string common = c.candidates.front();
  for (const auto& cand : c.candidates) {
    std::size_t n = 0;
    while (n < common.size() && n < cand.size() && common[n] == cand[n]) ++n;
    common.resize(n);
  }
  const std::string_view word = std::string_view(buf_).substr(c.start, pos_ - c.start);
  if (c.candidates.size() == 1) {
    // A finished word gets its space; a directory (ending in '/') does not.
    if (!common.ends_with('/')) common.push_back(' ');
  }
  if (common.size() > word.size() || c.candidates.size() == 1) {
    buf_.replace(c.start, pos_ - c.start, common);
    pos_ = c.start + common.size();
    redraw_ = true;
    return Event::kNone;
  }
  candidates_ = std::move(c.candidates);
  return Event::kCandidates;
}

std::string LineEditor::takeLine() { return std::move(line_); }

std::vector<std::string> LineEditor::takeCandidates() { return std::move(candidates_); }

std::string LineEditor::render(std::size_t width) {
  redraw_ = false;
  const std::size_t promptCols = columns(prompt_);
  std::size_t room = width > promptCols + 1 ? width - promptCols - 1 : 1;
  // Show a window of the buffer that holds the cursor.
  std::size_t first = 0;  // byte offset of the first shown character
  while (columns(std::string_view(buf_).substr(first, pos_ - first)) > room) {
    ++first;
    while (first < buf_.size() && continuation(buf_[first])) ++first;
  }
  std::size_t last = first;  // one past the last shown byte
  std::size_t cols = 0;
  while (last < buf_.size() && cols < room) {
    ++last;
    while (last < buf_.size() && continuation(buf_[last])) ++last;
    ++cols;
  }
  std::string out = "\r" + prompt_;
  out.append(buf_, first, last - first);
  out += "\x1b[K\r";
  const std::size_t cursorCol = promptCols + columns(std::string_view(buf_).substr(first, pos_ - first));
  if (cursorCol > 0) out += "\x1b[" + std::to_string(cursorCol) + "C";
  return out;
}

}  // namespace corvane::devrelay
