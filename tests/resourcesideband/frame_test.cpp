// Frames: reading as a table of lines (the line bound, duplicate keys,
// surrogates, counters, base64, strict members), writing with its omission
// rules, and the deadline window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "resourcesideband/frame.h"

namespace corvane::resourcesideband {
namespace {

using namespace std::chrono_literals;

// Hands out a text in reads of at most `step` bytes.
class TextReader : public base::Reader {
 public:
  TextReader(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ == text_.size()) return base::kEOF;
    const std::size_t n = std::min({buf.size(), step_, text_.size() - pos_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

class StringWriter : public base::Writer {
 public:
  base::Status write(std::span<const std::uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    ++writes;
    return base::ok();
  }
  std::string out;
  int writes = 0;
};

// {"op":"ping","data":"<pad>"} followed by a line feed, exactly total bytes.
std::string lineOfSize(std::size_t total) {
  const std::string head = R"({"op":"ping","cwd":")";
  const std::string tail = "\"}\n";
  return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

const base::Sentinel* readError(const std::string& text) {
  TextReader r(text, 1000);
  FrameReader fr(r);
  auto f = readFrame(fr);
  if (f) return nullptr;
  return f.error().sentinel();
}

TEST(FrameTest, ReadingChecksEveryLine) {
  struct Case {
    std::string name;
    std::string line;
    const base::Sentinel* want;  // nullptr: read
  };
  const std::vector<Case> cases = {
      {"minimal", "{\"op\":\"ping\"}\n", nullptr},
      {"line of exactly 65,536 bytes", lineOfSize(kMaxLine), nullptr},
      {"line of 65,537 bytes", lineOfSize(kMaxLine + 1), &kFrameLimit},
      {"line beyond the buffer", lineOfSize(kMaxLine + 2), &kBufferFull},
      {"not JSON", "{\"op\":\n", &kInvalidJSON},
      {"trailing value", "{\"op\":\"a\"} 1\n", &kInvalidJSON},
      {"invalid UTF-8", "{\"op\":\"a\xff\"}\n", &kInvalidJSON},
      {"overlong UTF-8", "{\"op\":\"\xc0\xaf\"}\n", &kInvalidJSON},
      {"encoded surrogate", "{\"op\":\"\xed\xa0\x80\"}\n", &kInvalidJSON},
      {"surrogate pair", R"({"op":"\ud83d\ude00"})" "\n", nullptr},
      {"low surrogate alone", R"({"op":"\ude00"})" "\n", &kInvalidJSON},
      {"high surrogate alone", R"({"op":"\ud83dx"})" "\n", &kInvalidJSON},
      {"high then non-low", R"({"op":"\ud83d\u0041"})" "\n", &kInvalidJSON},
      {"escaped quote before a surrogate", R"({"op":"\"\ude00"})" "\n", &kInvalidJSON},
      {"duplicate key", R"({"op":"ping","op":"ping"})" "\n", &kDuplicateKey},
      {"duplicate key spelled with an escape", R"({"op":"ping","o\u0070":"x"})" "\n",
       &kDuplicateKey},
      {"duplicate key nested", R"({"op":"list","sessions":[{"op":"","id":"1","id":"2"}]})" "\n",
       &kDuplicateKey},
      {"same key in sibling objects", R"({"op":"list","sessions":[{"op":"a"},{"op":"b"}]})" "\n",
       nullptr},
      {"unknown member", R"({"op":"ping","extra":1})" "\n", &kDecode},
      {"member in other letter case", R"({"op":"ping","SEQ":"007"})" "\n", &kDecode},
      {"text of the wrong type", R"({"op":1})" "\n", &kDecode},
      {"integer of the wrong type", R"({"op":"resize","cols":"80"})" "\n", &kDecode},
      {"integer with a fraction", R"({"op":"resize","cols":80.5})" "\n", &kDecode},
      {"null member", R"({"op":"ping","id":null})" "\n", &kDecode},
      {"not an object", "[1]\n", &kDecode},
      {"empty op", R"({"op":""})" "\n", &kInvalidOp},
      {"missing op", R"({"id":"1"})" "\n", &kInvalidOp},
      {"seq empty", R"({"op":"ack","seq":""})" "\n", &kInvalidCounter},
      {"seq leading zero", R"({"op":"ack","seq":"007"})" "\n", &kInvalidCounter},
      {"cursor signed", R"({"op":"ack","cursor":"+1"})" "\n", &kInvalidCounter},
      {"epoch over 64 bits", R"({"op":"ack","epoch":"18446744073709551616"})" "\n",
       &kInvalidCounter},
      {"deadline with a blank", R"({"op":"ack","deadline":" 1"})" "\n", &kInvalidCounter},
      {"generation largest", R"({"op":"ack","generation":"18446744073709551615"})" "\n", nullptr},
      {"counter zero", R"({"op":"ack","cursor":"0"})" "\n", nullptr},
      {"data canonical", R"({"op":"input","data":"aGk="})" "\n", nullptr},
      {"data without padding", R"({"op":"input","data":"aGk"})" "\n", &kInvalidBase64},
      // A raw line feed ends the line inside the string.
      {"data with a raw line break", "{\"op\":\"input\",\"data\":\"aG\nk=\"}\n", &kInvalidJSON},
      {"data with an escaped line break", R"({"op":"input","data":"aG\nk="})" "\n",
       &kInvalidBase64},
      {"data with stray bits", R"({"op":"input","data":"aGl="})" "\n", &kInvalidBase64},
      {"data url alphabet", R"({"op":"input","data":"-_8="})" "\n", &kInvalidBase64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readError(c.line), c.want) << c.name;
  }
}

TEST(FrameTest, ReadsConsecutiveLinesAcrossSmallReads) {
  const std::string text =
      "{\"op\":\"join\",\"id\":\"r1\",\"cursor\":\"0\",\"cols\":80}\n"
      "{\"op\":\"list\",\"sessions\":[{\"op\":\"\",\"incarnation\":\"x\"}],"
      "\"credential\":{\"agent\":\"m\",\"ca\":\"AQI=\",\"invitation\":true}}\n";
  TextReader r(text, 7);
  FrameReader fr(r);
  auto a = readFrame(fr);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Op, "join");
  EXPECT_EQ(a->ID, "r1");
  EXPECT_EQ(a->Cursor, "0");
  EXPECT_EQ(a->Cols, 80);
  auto b = readFrame(fr);
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->Sessions.size(), 1u);
  EXPECT_EQ(b->Sessions[0].Incarnation, "x");
  ASSERT_TRUE(b->Credential.has_value());
  EXPECT_EQ(b->Credential->CA, (base::Bytes{1, 2}));
  EXPECT_TRUE(b->Credential->Invitation);
  auto end = readFrame(fr);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::is(end.error(), base::kEOF));
}

TEST(FrameTest, WritingKeepsTheOrderAndOmitsEmptyMembers) {
  Frame f;
  f.Op = "exit";
  f.Incarnation = "inc";
  f.Seq = "3";
  f.Code = 0;
  StringWriter w;
  ASSERT_TRUE(writeFrame(w, f));
  EXPECT_EQ(w.out, "{\"op\":\"exit\",\"incarnation\":\"inc\",\"seq\":\"3\"}\n");
  EXPECT_EQ(w.writes, 1);

  Frame full;
  full.Op = "result";
  full.ID = "1";
  full.Action = "join";
  full.Error = "e";
  full.Generation = "2";
  full.Deadline = "9";
  full.Incarnation = "i";
  full.CWD = "/";
  full.Seq = "4";
  full.Cursor = "0";
  full.Epoch = "1";
  full.Owner = "o";
  full.ResizeOwner = "r";
  full.Data = "AA==";
  full.State = "running";
  full.Cols = 80;
  full.Rows = 24;
  full.Code = -1;
  full.Sessions.push_back(Frame{});
  full.Credential = Credential{"a", "g", "r", {1}, {2}, {3}, false};
  auto text = encodeFrame(full);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"op":"result","id":"1","action":"join","error":"e","generation":"2",)"
            R"("deadline":"9","incarnation":"i","cwd":"/","seq":"4","cursor":"0","epoch":"1",)"
            R"("owner":"o","resize_owner":"r","data":"AA==","state":"running","cols":80,)"
            R"("rows":24,"code":-1,"sessions":[{"op":""}],"credential":{"agent":"a","group":"g",)"
            R"("resource":"r","ca":"AQ==","certificate":"Ag==","key":"Aw=="}})");
  // What is written reads back as the same frame.
  auto back = parseFrame(*text + "\n");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);
}

TEST(FrameTest, WritingRefusesAnOversizedFrame) {
  Frame f;
  f.Op = "output";
  f.Data = std::string(kMaxFrameText, 'A');
  StringWriter w;
  auto st = writeFrame(w, f);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), kFrameLimit));
  EXPECT_EQ(w.writes, 0);
  // The largest frame that fits is written.
  f.Data.resize(kMaxFrameText - std::string(R"({"op":"output","data":""})").size());
  ASSERT_TRUE(writeFrame(w, f));
  EXPECT_EQ(w.out.size(), kMaxLine);
}

TEST(FrameTest, ValueRules) {
  struct CounterCase {
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<CounterCase>{{"0", true},
                                                {"18446744073709551615", true},
                                                {"00", false},
                                                {"+1", false},
                                                {" 1", false},
                                                {"1.0", false},
                                                {"", false},
                                                {"18446744073709551616", false},
                                                {"-1", false}}) {
    EXPECT_EQ(counter(c.text).has_value(), c.ok) << c.text;
  }
  struct Base64Case {
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<Base64Case>{{"", true},
                                               {"aGk=", true},
                                               {"aGk", false},
                                               {"aG\nk=", false},
                                               {"aGl=", false},
                                               {"aGk==", false},
                                               {"aGk=aGk=", false}}) {
    EXPECT_EQ(decodeBase64(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(FrameTest, DeadlineWindowIncludesBothEnds) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'000'000));
  struct Case {
    std::string deadline;
    bool expired;
  };
  for (const auto& c : std::vector<Case>{{"1000000", false},
                                         {"1010000", false},
                                         {"1010001", true},
                                         {"999999", true},
                                         {"", true},
                                         {"01000000", true},
                                         {"18446744073709551615", true}}) {
    Frame f;
    f.Op = "ping";
    f.Deadline = c.deadline;
    EXPECT_EQ(expired(f, now), c.expired) << c.deadline;
  }
}

}  // namespace
}  // namespace corvane::resourcesideband
