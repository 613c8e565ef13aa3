// The console's line editor, fed keystrokes as a terminal sends them.
#include "line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app.h"

namespace corvane::devrelay {
namespace {

// Feeds keys and returns the first completed line ("<eof>", "<interrupt>").
std::string typeKeys(LineEditor& e, std::string_view keys) {
  for (const char k : keys) {
    switch (e.feed(k)) {
      case LineEditor::Event::kLine:
        return e.takeLine();
      case LineEditor::Event::kEof:
        return "<eof>";
      case LineEditor::Event::kInterrupt:
        return "<interrupt>";
      default:
        break;
    }
  }
  return "<unfinished:" + e.buffer() + ">";
}

TEST(DevRelayLineEditor, KeysEditTheLine) {
  struct Case {
    std::string keys;
    std::string line;
  };
  const std::vector<Case> kCases = {
      {"ls\r", "ls"},
      {"lx\x7fs\r", "ls"},                        // Backspace
      {"s\x1b[Dl\r", "ls"},                       // Left, then insert
      {"ab\x1b[D\x1b[D\x1b[3~\r", "b"},           // Delete at the cursor
      {"cd x\x01\x1b[3~\x1b[3~\x1b[3~p\r", "px"}, // Ctrl-A to the start
      {"push a b\x17\x17" "c\r", "push c"},       // Ctrl-W deletes words
      {"hello\x01\x0b" "bye\r", "bye"},           // Ctrl-K kills to the end
      {"x\x1b[Hy\x1b[Fz\r", "yxz"},               // Home and End
      {"h\xc3\xa9\x1b[D\x7f" "a\r", "a\xc3\xa9"}, // the cursor moves by character
      {"abc\x03", "<interrupt>"},
      {"\x04", "<eof>"},
      {"ab\x1b[D\x04\r", "a"},                    // Ctrl-D deletes when not empty
      {"\x1b" "b" "ok\r", "ok"},                  // Alt+key is ignored
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.keys);
    LineEditor e("> ");
    EXPECT_EQ(typeKeys(e, c.keys), c.line);
  }
}

TEST(DevRelayLineEditor, HistoryRecallsEarlierLinesAndKeepsTheDraft) {
  LineEditor e("> ");
  for (const std::string line : {"first", "second"}) {
    ASSERT_EQ(typeKeys(e, line + "\r"), line);
    e.addHistory(line);
  }
  EXPECT_EQ(typeKeys(e, "\x1b[A\x1b[A\r"), "first");
  EXPECT_EQ(typeKeys(e, "dr\x1b[A\x1b[B\r"), "dr");
  EXPECT_EQ(typeKeys(e, "\x1b[A\x1b[A\x1b[A\x1b[B\r"), "second");
}

TEST(DevRelayLineEditor, TabCompletesTheCommonPrefix) {
  LineEditor e("> ");
  e.setCompleter([](std::string_view before) {
    Completion c;
    c.start = before.rfind(' ') == std::string_view::npos ? 0 : before.rfind(' ') + 1;
    for (const std::string cand : {"forward", "forwards", "sub/"}) {
      if (cand.starts_with(before.substr(c.start))) c.candidates.push_back(cand);
    }
    return c;
  });
  EXPECT_EQ(typeKeys(e, "fo\t\r"), "forward");
  EXPECT_EQ(e.feed('f'), LineEditor::Event::kNone);
  for (const char k : std::string_view("orward")) (void)e.feed(k);
  EXPECT_EQ(e.feed('\t'), LineEditor::Event::kCandidates);
  EXPECT_EQ(e.takeCandidates(), (std::vector<std::string>{"forward", "forwards"}));
  EXPECT_EQ(typeKeys(e, "\x15ls s\t\r"), "ls sub/");
}

TEST(DevRelayLineEditor, RenderScrollsALongLineToKeepTheCursorVisible) {
  LineEditor e("> ");
  (void)typeKeys(e, std::string(50, 'a') + "XYZ");
  const std::string out = e.render(20);
  EXPECT_NE(out.find("XYZ"), std::string::npos);
  EXPECT_EQ(out.find(std::string(40, 'a')), std::string::npos);
}

TEST(DevRelaySplitWords, QuotesAndBackslashes) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const std::vector<Case> kCases = {
      {"push a b", {"push", "a", "b"}},
      {"  push   \"my file.txt\"  docs/ ", {"push", "my file.txt", "docs/"}},
      {"x 'it''s' a\\ b \"q\\\"\"", {"x", "its", "a b", "q\""}},
      {"x \"\"", {"x", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    auto w = splitWords(c.line);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, c.words);
  }
  EXPECT_FALSE(splitWords("push \"open"));
}

}  // namespace
}  // namespace corvane::devrelay
