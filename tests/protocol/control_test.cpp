#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace corvane::protocol {
namespace {

using base::Error;
using base::Result;
using base::Status;
namespace json = base::json;
using json::Value;

inline constexpr base::Sentinel kReset{"stream reset by peer"};

// A byte source that plays a script: chunks of bytes (each handed out in
// reads of at most maxChunk bytes, never across a chunk boundary) and
// errors, then end of input for ever.
class ScriptedReader : public base::Reader {
 public:
  struct Step {
    std::string bytes;
    Error err;
  };

  explicit ScriptedReader(std::vector<Step> steps,
                          std::size_t maxChunk = std::numeric_limits<std::size_t>::max())
      : steps_(std::move(steps)), maxChunk_(maxChunk) {}

  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    ++reads;
    while (next_ < steps_.size()) {
      const Step& step = steps_[next_];
      if (step.err) {
        ++next_;
        return step.err;
      }
      const std::size_t left = step.bytes.size() - offset_;
      if (left == 0) {
        ++next_;
        offset_ = 0;
        continue;
      }
      const std::size_t n = std::min({left, buf.size(), maxChunk_});
      std::memcpy(buf.data(), step.bytes.data() + offset_, n);
      offset_ += n;
      return n;
    }
    return base::kEOF;
  }

  int reads = 0;

 private:
  std::vector<Step> steps_;
  std::size_t maxChunk_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

ScriptedReader::Step data(std::string bytes) { return {std::move(bytes), {}}; }
ScriptedReader::Step fail(Error err) { return {{}, std::move(err)}; }

// A JSON object line whose text (without the line feed) is exactly size bytes.
std::string objectOfSize(std::size_t size) {
  const std::string head = R"({"type":"t","p":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

std::string typeOf(const Message& m) {
  const auto it = m.find("type");
  const std::string* type = it == m.end() ? nullptr : it->second.asString();
  return type == nullptr ? "(no type)" : *type;
}

// --- Decoding single lines -------------------------------------------------

struct LineCase {
  const char* name;
  std::string line;            // fed whole, then end of input
  const base::Sentinel* want;  // nullptr: decodes
  std::string text;            // the error text
};

TEST(DecodeTest, SingleLines) {
  const std::vector<LineCase> cases = {
      {"object", "{\"type\":\"hello\"}\n", nullptr, ""},
      {"spaces and carriage return", "{\"type\":\"a\"}   \r\n", nullptr, ""},
      {"leading white space", " \t{\"type\":\"a\"}\n", nullptr, ""},
      {"64-byte type", "{\"type\":\"" + repeat('x', 64) + "\"}\n", nullptr, ""},
      {"bare line feed", "\n", &kEmptyMessage, "empty control message"},
      {"carriage return only", "\r\n", &kInvalidJSON, "invalid JSON: EOF"},
      {"spaces only", "   \n", &kInvalidJSON, "invalid JSON: EOF"},
      {"truncated object", "{\"type\":\n", &kInvalidJSON, "invalid JSON: unexpected EOF"},
      {"not JSON", "hello\n", &kInvalidJSON,
       "invalid JSON: invalid character 'h' looking for beginning of value"},
      {"list", "[1]\n", &kInvalidJSON, "invalid JSON: cannot decode array into control message"},
      {"text", "\"hello\"\n", &kInvalidJSON,
       "invalid JSON: cannot decode string into control message"},
      {"number", "12\n", &kInvalidJSON, "invalid JSON: cannot decode number into control message"},
      {"list before trailing garbage", "[1] x\n", &kInvalidJSON,
       "invalid JSON: cannot decode array into control message"},
      {"two objects", "{\"type\":\"a\"}{\"type\":\"b\"}\n", &kMultipleValues,
       "control message contains multiple JSON values"},
      {"object and number", "{\"type\":\"a\"} 7\n", &kMultipleValues,
       "control message contains multiple JSON values"},
      {"two nulls", "null null\n", &kMultipleValues,
       "control message contains multiple JSON values"},
      {"stray word", "{\"type\":\"a\"} x\n", &kInvalidTrailingJSON,
       "invalid trailing JSON: invalid character 'x' looking for beginning of value"},
      {"truncated second value", "{\"type\":\"a\"} {\n", &kInvalidTrailingJSON,
       "invalid trailing JSON: unexpected EOF"},
      {"null", "null\n", &kNotAnObject, "control message must be an object"},
      {"null with carriage return", "null\r\n", &kNotAnObject, "control message must be an object"},
      {"no type", "{}\n", &kInvalidType, "invalid message type"},
      {"empty type", "{\"type\":\"\"}\n", &kInvalidType, "invalid message type"},
      {"numeric type", "{\"type\":7}\n", &kInvalidType, "invalid message type"},
      {"null type", "{\"type\":null}\n", &kInvalidType, "invalid message type"},
      {"65-byte type", "{\"type\":\"" + repeat('x', 65) + "\"}\n", &kInvalidType,
       "invalid message type"},
      {"nesting at the bound",
       "{\"type\":\"a\",\"n\":" + repeat('[', kMaxMessageDepth - 1) +
           repeat(']', kMaxMessageDepth - 1) + "}\n",
       nullptr, ""},
      {"nesting past the bound",
       "{\"type\":\"a\",\"n\":" + repeat('[', kMaxMessageDepth) + repeat(']', kMaxMessageDepth) +
           "}\n",
       &kInvalidJSON, "invalid JSON: exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader source({data(c.line)});
    Decoder decoder(source);
    auto got = decoder.Decode();
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::is(got.error(), *c.want));
    EXPECT_EQ(got.error().text(), c.text);
    // A bad line never looks like the end of the connection.
    EXPECT_FALSE(base::is(got.error(), base::kEOF));
    EXPECT_FALSE(base::is(got.error(), base::kUnexpectedEOF));
  }
}

TEST(DecodeTest, KeepsValuesAsWritten) {
  ScriptedReader source(
      {data(R"({"type":"t","n":12.50,"big":123456789012345678901234567890,"neg":-0,)"
            R"("list":[1,"a",null,true],"map":{"k":false},"esc":"\u00e9\n","type":"last"})"
            "\n")});
  Decoder decoder(source);
  auto got = decoder.Decode();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const Message want = {
      {"type", "last"},  // a repeated key: the later value wins
      {"n", Value::number("12.50")},
      {"big", Value::number("123456789012345678901234567890")},
      {"neg", Value::number("-0")},
      {"list", json::Array{Value::number("1"), "a", nullptr, true}},
      {"map", json::Object{{"k", false}}},
      {"esc", "\xc3\xa9\n"},
  };
  EXPECT_EQ(*got, want);
  ASSERT_NE(got->at("n").numberText(), nullptr);
  EXPECT_EQ(*got->at("n").numberText(), "12.50");
}

// --- Decoding a stream -----------------------------------------------------

// Decodes until the first error; returns the "type" of each message and that
// error.
struct Outcome {
  std::vector<std::string> types;
  Error err;
};

Outcome decodeAll(base::Reader& source) {
  Decoder decoder(source);
  Outcome out;
  for (int i = 0; i < 1000; ++i) {
    auto got = decoder.Decode();
    if (!got) {
      out.err = got.error();
      return out;
    }
    out.types.push_back(typeOf(*got));
  }
  ADD_FAILURE() << "no error after 1000 messages";
  return out;
}

struct StreamCase {
  const char* name;
  std::vector<ScriptedReader::Step> script;
  std::size_t maxChunk;
  std::vector<std::string> types;  // decoded before the error
  const base::Sentinel* want;      // the final error's identity
  std::string text;                // and its text
};

TEST(DecodeTest, Streams) {
  const auto none = std::numeric_limits<std::size_t>::max();
  const std::vector<StreamCase> cases = {
      {"nothing at all", {}, none, {}, &base::kEOF, "EOF"},
      {"end after a complete line", {data("{\"type\":\"a\"}\n")}, none, {"a"}, &base::kEOF, "EOF"},
      {"end inside a line",
       {data("{\"type\":\"a\"}\n{\"type\":\"b\"}")},
       none,
       {"a"},
       &base::kUnexpectedEOF,
       "unexpected EOF"},
      {"end after a carriage return",
       {data("{\"type\":\"a\"}\r")},
       none,
       {},
       &base::kUnexpectedEOF,
       "unexpected EOF"},
      {"several lines in one read",
       {data("{\"type\":\"a\"}\n{\"type\":\"b\"}\r\n{\"type\":\"c\"}\n")},
       none,
       {"a", "b", "c"},
       &base::kEOF,
       "EOF"},
      {"one byte per read",
       {data("{\"type\":\"a\"}\n{\"type\":\"b\"}\n")},
       1,
       {"a", "b"},
       &base::kEOF,
       "EOF"},
      {"a line split across reads",
       {data("{\"ty"), data("pe\":\"a\"}"), data("\n{\"type\""), data(":\"b\"}\n")},
       none,
       {"a", "b"},
       &base::kEOF,
       "EOF"},
      {"transport error inside a line",
       {data("{\"type\":\"a\"}\n{\"type\""), fail(kReset)},
       none,
       {"a"},
       &kReset,
       "stream reset by peer"},
      {"transport error between lines",
       {data("{\"type\":\"a\"}\n"), fail(kReset)},
       none,
       {"a"},
       &kReset,
       "stream reset by peer"},
      {"a bad line after good ones",
       {data("{\"type\":\"a\"}\n\n{\"type\":\"b\"}\n")},
       none,
       {"a"},
       &kEmptyMessage,
       "empty control message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader source(c.script, c.maxChunk);
    const Outcome out = decodeAll(source);
    EXPECT_EQ(out.types, c.types);
    // The source's errors come back as they are: same identity, same text.
    EXPECT_EQ(out.err.sentinel(), c.want);
    EXPECT_EQ(out.err.text(), c.text);
  }
}

TEST(DecodeTest, EndOfInputIsRepeated) {
  ScriptedReader source({data("{\"type\":\"a\"}\n")});
  Decoder decoder(source);
  ASSERT_TRUE(decoder.Decode().has_value());
  for (int i = 0; i < 3; ++i) {
    auto got = decoder.Decode();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().sentinel(), &base::kEOF);
  }
}

TEST(DecodeTest, SourceThatNeverDeliversFails) {
  class Stuck : public base::Reader {
    Result<std::size_t> read(std::span<std::uint8_t>) override { return std::size_t{0}; }
  } source;
  Decoder decoder(source);
  auto got = decoder.Decode();
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(base::is(got.error(), base::kEOF));
}

// --- The line limit ----------------------------------------------------------

class LineLimitTest : public ::testing::Test {
 protected:
  // Decodes lines given as one text, read in odd-sized pieces so that lines
  // straddle the read buffer at varying places.
  Outcome run(const std::string& input) {
    ScriptedReader source({data(input)}, 40000);
    return decodeAll(source);
  }
};

TEST_F(LineLimitTest, LongestLineDecodes) {
  const std::string line = objectOfSize(kMaxMessageBytes);
  ASSERT_EQ(line.size(), 524288u);
  ScriptedReader source({data(line + "\n")}, 40000);
  Decoder decoder(source);
  auto got = decoder.Decode();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->at("p"), Value(repeat('a', kMaxMessageBytes - 19)));
}

TEST_F(LineLimitTest, LongestLineWithCarriageReturnIsTooLong) {
  // The carriage return counts against the limit like any other byte.
  const Outcome out = run(objectOfSize(kMaxMessageBytes) + "\r\n{\"type\":\"next\"}\n");
  EXPECT_EQ(out.types, std::vector<std::string>{});
  EXPECT_EQ(out.err.sentinel(), &kMessageTooLarge);
}

TEST_F(LineLimitTest, OversizedLineIsSkippedToItsEnd) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {
      {"one byte over", kMaxMessageBytes + 1},
      {"five megabytes", 5u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader source(
        {data("{\"type\":\"before\"}\n" + objectOfSize(c.size) + "\n{\"type\":\"after\"}\n")},
        40000);
    Decoder decoder(source);
    auto before = decoder.Decode();
    ASSERT_TRUE(before.has_value());
    auto big = decoder.Decode();
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().sentinel(), &kMessageTooLarge);
    EXPECT_EQ(big.error().text(), "control message exceeds 512 KiB");
    // The stream is left at the start of the next line.
    auto after = decoder.Decode();
    ASSERT_TRUE(after.has_value()) << after.error().text();
    EXPECT_EQ(typeOf(*after), "after");
  }
}

TEST_F(LineLimitTest, OversizedLineEndingWithoutLineFeed) {
  // However the oversized line ends, the size is what gets reported.
  const std::string big = objectOfSize(kMaxMessageBytes + 100);
  {
    SCOPED_TRACE("end of input");
    ScriptedReader source({data(big)});
    EXPECT_EQ(decodeAll(source).err.sentinel(), &kMessageTooLarge);
  }
  {
    SCOPED_TRACE("transport error");
    ScriptedReader source({data(big), fail(kReset)});
    EXPECT_EQ(decodeAll(source).err.sentinel(), &kMessageTooLarge);
  }
}

TEST_F(LineLimitTest, LinesAcrossTheReadBuffer) {
  // Lines longer than the read buffer, and short lines around them, come
  // through intact whatever the read sizes.
  const Message big = {{"type", "big"}, {"p", repeat('q', 3 * kReadBufferSize + 17)}};
  auto bigLine = EncodeLine(big);
  ASSERT_TRUE(bigLine.has_value());
  const std::string input = "{\"type\":\"a\"}\n" + *bigLine + "{\"type\":\"b\"}\n" + *bigLine;
  for (std::size_t chunk : {std::size_t{1000}, std::size_t{65535}, std::size_t{65536},
                            std::size_t{65537}, std::size_t{200000}}) {
    SCOPED_TRACE(chunk);
    ScriptedReader source({data(input)}, chunk);
    Decoder decoder(source);
    std::vector<Message> got;
    for (;;) {
      auto m = decoder.Decode();
      if (!m) {
        EXPECT_EQ(m.error().sentinel(), &base::kEOF);
        break;
      }
      got.push_back(std::move(*m));
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], big);
    EXPECT_EQ(got[3], big);
    EXPECT_EQ(typeOf(got[2]), "b");
  }
}

// --- Encoding ------------------------------------------------------------------

class RecordingWriter : public base::Writer {
 public:
  Status write(std::span<const std::uint8_t> bytes) override {
    writes.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return err;
  }
  std::vector<std::string> writes;
  Error err;
};

TEST(EncodeTest, WritesSortedCompactLineInOneWrite) {
  Message m;
  m["type"] = "x";
  m["b"] = json::Array{1, "<&>"};
  m["a"] = Value::number("12.50");
  const std::string want = R"({"a":12.50,"b":[1,"\u003c\u0026\u003e"],"type":"x"})"
                           "\n";
  {
    SCOPED_TRACE("message");
    RecordingWriter w;
    ASSERT_TRUE(Encode(w, m).has_value());
    EXPECT_EQ(w.writes, std::vector<std::string>{want});
  }
  {
    SCOPED_TRACE("value");
    RecordingWriter w;
    ASSERT_TRUE(Encode(w, Value(m)).has_value());
    EXPECT_EQ(w.writes, std::vector<std::string>{want});
  }
  auto line = EncodeLine(m);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, want);
}

TEST(EncodeTest, SizeLimit) {
  struct Case {
    std::size_t jsonBytes;
    bool fits;
  };
  for (const Case& c : {Case{kMaxMessageBytes, true}, Case{kMaxMessageBytes + 1, false}}) {
    SCOPED_TRACE(c.jsonBytes);
    // {"p":"...","type":"t"}: 19 bytes around the padding.
    const Message m = {{"type", "t"}, {"p", repeat('a', c.jsonBytes - 19)}};
    for (bool asValue : {false, true}) {
      RecordingWriter w;
      Status st = asValue ? Encode(w, Value(m)) : Encode(w, m);
      if (c.fits) {
        ASSERT_TRUE(st.has_value()) << st.error().text();
        ASSERT_EQ(w.writes.size(), 1u);
        EXPECT_EQ(w.writes[0].size(), c.jsonBytes + 1);
        EXPECT_EQ(w.writes[0].back(), '\n');
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().sentinel(), &kMessageTooLarge);
        EXPECT_EQ(st.error().text(), "control message exceeds 512 KiB");
        EXPECT_TRUE(w.writes.empty());
      }
    }
  }
}

TEST(EncodeTest, ErrorsComeBackUnchanged) {
  {
    SCOPED_TRACE("value the encoder refuses");
    RecordingWriter w;
    const Message m = {{"type", "t"}, {"cpu", std::nan("")}};
    auto expected = json::write(Value(m));
    ASSERT_FALSE(expected.has_value());
    Status st = Encode(w, m);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), expected.error().text());
    EXPECT_TRUE(w.writes.empty());
  }
  {
    SCOPED_TRACE("write failure");
    RecordingWriter w;
    w.err = kReset;
    Status st = Encode(w, Message{{"type", "t"}});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().sentinel(), &kReset);
    EXPECT_EQ(w.writes.size(), 1u);
  }
}

TEST(EncodeTest, RoundTrip) {
  const Message m = {
      {"type", "file_offer"},
      {"request_id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"size", Value::number("1e3")},
      {"mtime_ms", std::int64_t{1765694047123}},
      {"path", "C:\\Users\\me\\<odd> & \xe2\x80\xa8 \xf0\x9f\x98\x80.txt"},
      {"nested", json::Object{{"list", json::Array{nullptr, false, json::Object{}}}}},
  };
  RecordingWriter w;
  ASSERT_TRUE(Encode(w, m).has_value());
  ASSERT_EQ(w.writes.size(), 1u);
  ScriptedReader source({data(w.writes[0])});
  Decoder decoder(source);
  auto got = decoder.Decode();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, m);
}

}  // namespace
}  // namespace corvane::protocol
