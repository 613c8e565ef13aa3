#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvane::base::json {
namespace {

// The error text of a result, or "" when it holds a value.
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? std::string() : r.error().text();
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

Value num(std::string text) { return Value::number(std::move(text)); }

Value obj(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(Object(members));
}

// ---------------------------------------------------------------------------
// Parsing

TEST(JsonParse, Values) {
  struct Case {
    std::string in;
    Value want;
  };
  const Case kCases[] = {
      // Numbers keep the text as written.
      {"12.50", num("12.50")},
      {"-0", num("-0")},
      {"1E+2", num("1E+2")},
      {"0.0e-0", num("0.0e-0")},
      {"-123456789012345678901234567890", num("-123456789012345678901234567890")},
      {" \t\r\n true \n", Value(true)},
      {"false", Value(false)},
      {"null", Value()},
      {"\"\"", Value("")},
      {"[]", Value(Array{})},
      {"{}", Value(Object{})},
      {R"([1, "a", [null], {}])",
       Value(Array{num("1"), Value("a"), Value(Array{Value()}), Value(Object{})})},
      {R"({"b": {"c": [true]}, "a": 1})",
       obj({{"a", num("1")}, {"b", obj({{"c", Value(Array{Value(true)})}})}})},
      // A later duplicate key wins.
      {R"({"a":1,"b":2,"a":3})", obj({{"a", num("3")}, {"b", num("2")}})},
      // Escapes.
      {R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")},
      {R"("\u0041\u00e9\u20AC\u0000")", Value(std::string("A\xC3\xA9\xE2\x82\xAC\0", 7))},
      {R"("a\u003cb")", Value("a<b")},
      // Surrogate pairs join; unpaired halves become U+FFFD.
      {R"("\ud83d\ude00")", Value("\xF0\x9F\x98\x80")},
      {R"("\uD83D\uDE00x")", Value("\xF0\x9F\x98\x80x")},
      {R"("\ud83d")", Value("\xEF\xBF\xBD")},
      {R"("\ud83dx")", Value("\xEF\xBF\xBDx")},
      {R"("\ude00\ud83d")", Value("\xEF\xBF\xBD\xEF\xBF\xBD")},
      {R"("\ud83d\u0041")", Value("\xEF\xBF\xBD" "A")},
      {R"("\ud83d\ud83d\ude00")", Value("\xEF\xBF\xBD\xF0\x9F\x98\x80")},
      {R"("\ud83d\n")", Value("\xEF\xBF\xBD\n")},
      // Non-ASCII keys.
      {"{\"\xC3\xA9\":true}", obj({{"\xC3\xA9", Value(true)}})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = parse(c.in);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(JsonParse, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {"[", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"{\"a\"", "unexpected EOF"},
      {"{\"a\":", "unexpected EOF"},
      {"{\"a\":1", "unexpected EOF"},
      {"\"abc", "unexpected EOF"},
      {"\"\\", "unexpected EOF"},
      {"\"\\u12", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"[1]x", "invalid character 'x' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"-.5", "invalid character '.' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"1ea", "invalid character 'a' in exponent of numeric literal"},
      {"1e+a", "invalid character 'a' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals!", "invalid character '!' in literal false (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {std::string("\"\0\"", 3), "invalid character '\\x00' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\U0041\"", "invalid character 'U' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\ud83d\\uzzzz\"", "invalid character 'z' in \\u hexadecimal character escape"},
      // No comments, no other white space, no single quotes.
      {"// c\n1", "invalid character '/' looking for beginning of value"},
      {"[1 /* c */]", "invalid character '/' after array element"},
      {"\f1", "invalid character '\\f' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"\xff", "invalid character '\xC3\xBF' looking for beginning of value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = parse(c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.want);
    // Callers test the end-of-input errors by identity, not by text.
    EXPECT_EQ(is(v.error(), kEOF), c.want == "EOF");
    EXPECT_EQ(is(v.error(), kUnexpectedEOF), c.want == "unexpected EOF");
  }
}

TEST(JsonParse, InvalidUtf8BecomesReplacementPerByte) {
  const std::string kR = "\xEF\xBF\xBD";
  struct Case {
    std::string raw;  // bytes between the quotes
    std::string want;
  };
  const Case kCases[] = {
      {"\xff", kR},
      {"\x80", kR},                        // stray continuation byte
      {"\xC0\xAF", kR + kR},               // overlong '/'
      {"\xE0\x80\xAF", kR + kR + kR},      // overlong, three bytes
      {"\xED\xA0\x80", kR + kR + kR},      // an encoded surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // above U+10FFFF
      {"\xF5\x80", kR + kR},
      {"\xE2\x82" "a", kR + kR + "a"},     // cut short
      {"a\xF0\x9F\x98", "a" + kR + kR + kR},
      // Well-formed characters pass untouched, U+FFFD itself included.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    auto v = parse("\"" + c.raw + "\"");
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_NE(v->asString(), nullptr);
    EXPECT_EQ(*v->asString(), c.want);
    // Keys go through the same decoding.
    auto o = parse("{\"" + c.raw + "\":1}");
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_NE(o->find(c.want), nullptr);
  }
}

TEST(JsonParse, DepthBound) {
  const std::size_t kMax = static_cast<std::size_t>(kMaxDepth);
  // Exactly at the bound parses, and the deep value writes back and is
  // destroyed without running out of stack.
  const std::string deepest = repeat("[", kMax) + repeat("]", kMax);
  auto v = parse(deepest);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(write(*v).value_or(""), deepest);
  const std::string deepObjects = repeat("{\"a\":", kMax - 1) + "{}" + repeat("}", kMax - 1);
  auto o = parse(deepObjects);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(write(*o).value_or(""), deepObjects);

  struct Case {
    std::string name;
    std::string in;
  };
  const Case kCases[] = {
      {"one past the bound", repeat("[", kMax + 1) + repeat("]", kMax + 1)},
      {"objects past the bound", repeat("{\"a\":", kMax + 1)},
      // Fails at the bound, long before the end of the line.
      {"a megabyte of brackets", std::string(1 << 20, '[')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "exceeded max depth");
  }

  // The bound is the parser's.
  Parser shallow("[[1]] [[[1]]]", 2);
  EXPECT_TRUE(shallow.next());
  EXPECT_EQ(errorText(shallow.next()), "exceeded max depth");
}

TEST(JsonParser, Stream) {
  // Two values on one line, then the clean end.
  Parser p(" {\"a\":1} [2]\r\n");
  auto first = p.next();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, obj({{"a", num("1")}}));
  EXPECT_EQ(p.offset(), 8u);
  EXPECT_FALSE(p.atEnd());
  auto second = p.next();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, Value(Array{num("2")}));
  EXPECT_TRUE(p.atEnd());
  auto end = p.next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(is(end.error(), kEOF));
}

TEST(JsonParser, NumberEndsAtFirstByteThatCannotContinueIt) {
  // A stream decoder stops after the complete value "0" and leaves "1".
  Parser p("01");
  auto zero = p.next();
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, num("0"));
  EXPECT_EQ(p.offset(), 1u);
  auto one = p.next();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, num("1"));

  // A number at the very end of the text is complete.
  Parser last("123");
  auto v = last.next();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, num("123"));
  EXPECT_TRUE(last.atEnd());
}

TEST(JsonParser, ValueThenGarbage) {
  struct Case {
    std::string in;
    Value first;
    std::string secondError;
  };
  const Case kCases[] = {
      {"{} x", Value(Object{}), "invalid character 'x' looking for beginning of value"},
      {"truex", Value(true), "invalid character 'x' looking for beginning of value"},
      {"[1] [", Value(Array{num("1")}), "unexpected EOF"},
      {"\"a\"\"b", Value("a"), "unexpected EOF"},
      {"1}", num("1"), "invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    Parser p(c.in);
    auto v = p.next();
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.first);
    auto bad = p.next();
    EXPECT_EQ(errorText(bad), c.secondError);
    // The error sticks.
    EXPECT_EQ(errorText(p.next()), c.secondError);
  }
}

// ---------------------------------------------------------------------------
// Writing

TEST(JsonWrite, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;  // without the quotes
  };
  const Case kCases[] = {
      {"plain / text", "plain / text"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\b\f\x01\x1f\0", 5), "\\u0008\\u000c\\u0001\\u001f\\u0000"},
      {"\x7f", "\x7f"},
      {"<a href=\"x\">&amp;", "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // their neighbours stay raw
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(write(Value(c.in)).value_or("?"), "\"" + c.want + "\"");
    // Keys are escaped the same way.
    EXPECT_EQ(write(obj({{c.in, Value()}})).value_or("?"), "{\"" + c.want + "\":null}");
  }
}

TEST(JsonWrite, KeysInByteOrder) {
  Value m;
  m["type"] = "x";
  m["b"] = 2;
  m["a"] = true;
  EXPECT_EQ(write(m).value_or(""), R"({"a":true,"b":2,"type":"x"})");

  // Byte order, not a locale's: upper case first, non-ASCII last.
  Value n;
  n["\xC3\xA9"] = 3;
  n["z"] = 2;
  n["Z"] = 1;
  n["\x7f"] = 0;
  EXPECT_EQ(write(n).value_or(""), "{\"Z\":1,\"z\":2,\"\x7f\":0,\"\xC3\xA9\":3}");
}

TEST(JsonWrite, Scalars) {
  struct Case {
    Value in;
    std::string want;
  };
  const Case kCases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(0), "0"},
      {Value(-5), "-5"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(1e-7), "1e-7"},
      {num("12.50"), "12.50"},
      {num("-0.0e-0"), "-0.0e-0"},
      {Value::bytes({}), "\"\""},
      {Value(Array{Value(), Value(Array{}), Value(Object{})}), "[null,[],{}]"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(write(c.in).value_or("?"), c.want);
  }
}

TEST(JsonWrite, NumberTextMustBeJson) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case kCases[] = {
      {"", R"(json: invalid number literal "")"},
      {"01", R"(json: invalid number literal "01")"},
      {"1.", R"(json: invalid number literal "1.")"},
      {".5", R"(json: invalid number literal ".5")"},
      {"+1", R"(json: invalid number literal "+1")"},
      {"-", R"(json: invalid number literal "-")"},
      {"1e", R"(json: invalid number literal "1e")"},
      {" 1", R"(json: invalid number literal " 1")"},
      {"0x10", R"(json: invalid number literal "0x10")"},
      {"1\"\n", R"(json: invalid number literal "1\"\n")"},
      {"inf", R"(json: invalid number literal "inf")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errorText(write(num(c.text))), c.want);
  }
}

TEST(JsonWrite, NonFiniteDoublesAreRefused) {
  struct Case {
    double d;
    std::string want;
  };
  const Case kCases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(errorText(formatDouble(c.d)), c.want);
    EXPECT_EQ(errorText(write(obj({{"x", Value(c.d)}}))), c.want);
    EXPECT_FALSE(Value(c.d).asDouble());
  }
}

TEST(JsonWrite, FormatDouble) {
  struct Case {
    double d;
    std::string want;
  };
  const Case kCases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1e-7, "1e-7"},
      {1.5e-9, "1.5e-9"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {123456789.25, "123456789.25"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDouble(c.d).value_or("?"), c.want);
    // The shortest text reads back as the same double.
    auto back = Value(c.d).asDouble();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.d);
    EXPECT_EQ(std::signbit(*back), std::signbit(c.d));
  }
}

TEST(JsonWrite, Indented) {
  Value v;
  v["b"] = Array{Value(1), Value(Object{}), Value(Array{}), Value(Array{Value("x")})};
  v["a"]["x"] = "y";
  v["e"] = Object{};
  EXPECT_EQ(writeIndented(v).value_or(""),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": \"y\"\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {},\n"
            "    [],\n"
            "    [\n"
            "      \"x\"\n"
            "    ]\n"
            "  ],\n"
            "  \"e\": {}\n"
            "}");
  EXPECT_EQ(writeIndented(v, 4).value_or("").substr(0, 12), "{\n    \"a\": {");
  EXPECT_EQ(writeIndented(Value(Object{})).value_or(""), "{}");
  EXPECT_EQ(writeIndented(Value(Array{})).value_or(""), "[]");
  EXPECT_EQ(writeIndented(Value("s")).value_or(""), "\"s\"");
}

TEST(JsonWriter, MembersInCallOrder) {
  // Fixed records keep their declaration order.
  Writer w(2);
  w.beginObject().key("server").string("relay:443").key("allow_exec").boolean(false);
  w.key("roots").beginArray().endArray().key("code").null();
  w.key("extra").value(obj({{"z", Value(1)}, {"a", Value(2)}}));
  w.endObject();
  EXPECT_EQ(std::move(w).finish().value_or(""),
            "{\n"
            "  \"server\": \"relay:443\",\n"
            "  \"allow_exec\": false,\n"
            "  \"roots\": [],\n"
            "  \"code\": null,\n"
            "  \"extra\": {\n"
            "    \"a\": 2,\n"
            "    \"z\": 1\n"
            "  }\n"
            "}");

  Writer compact;
  compact.beginArray().value(Value(1)).beginObject().key("k").string("v").endObject().endArray();
  EXPECT_EQ(std::move(compact).finish().value_or(""), R"([1,{"k":"v"}])");
}

TEST(JsonWriter, FirstErrorSticks) {
  Writer w;
  w.beginArray()
      .value(num("1x"))
      .value(Value(std::numeric_limits<double>::quiet_NaN()))
      .string("after")
      .endArray();
  EXPECT_EQ(errorText(std::move(w).finish()), R"(json: invalid number literal "1x")");

  // An error deep inside a value stops the whole text.
  Value v;
  v["a"] = Array{Value(1), Value(Array{num("bad")}), Value(std::nan(""))};
  EXPECT_EQ(errorText(write(v)), R"(json: invalid number literal "bad")");
}

TEST(JsonWriter, Misuse) {
  struct Case {
    std::string name;
    void (*build)(Writer&);
  };
  const Case kCases[] = {
      {"value without key", [](Writer& w) { w.beginObject().string("x").endObject(); }},
      {"key in array", [](Writer& w) { w.beginArray().key("k").null().endArray(); }},
      {"unbalanced end", [](Writer& w) { w.beginArray().endObject(); }},
      {"open container", [](Writer& w) { w.beginObject().key("k"); }},
      {"two top-level values", [](Writer& w) { w.null().null(); }},
      {"nothing", [](Writer&) {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Writer w;
    c.build(w);
    EXPECT_EQ(errorText(std::move(w).finish()).rfind("json: writer misuse: ", 0), 0u);
  }
}

TEST(JsonRoundTrip, ParsedTextWritesBackCompactly) {
  const std::string in =
      " { \"type\" : \"file_offer\", \"size\": 12.50, \"n\": [ -0, 1E+2, 1e-7 ],"
      " \"s\": \"\\u003c\\u2028\\ud83d\\ude00\\/\", \"o\": {}, \"z\": null } ";
  auto v = parse(in);
  ASSERT_TRUE(v) << v.error().text();
  const std::string want =
      "{\"n\":[-0,1E+2,1e-7],\"o\":{},\"s\":\"\\u003c\\u2028\xF0\x9F\x98\x80/\","
      "\"size\":12.50,\"type\":\"file_offer\",\"z\":null}";
  EXPECT_EQ(write(*v).value_or(""), want);
  auto again = parse(want);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

TEST(JsonParse, ObjectMembersInWrittenOrder) {
  using Members = std::vector<std::pair<std::string, Value>>;
  struct Case {
    std::string in;
    Members want;
    std::string error;
  };
  const Case kCases[] = {
      // Written order, and every duplicate kept for the caller to resolve.
      {R"({"b":1, "A":2 ,"b":3})", {{"b", num("1")}, {"A", num("2")}, {"b", num("3")}}, ""},
      {" { } ", {}, ""},
      // Nested objects are ordinary values: sorted, later duplicate wins.
      {R"({"o":{"x":1,"x":2}})", {{"o", obj({{"x", num("2")}})}}, ""},
      {"[1]", {}, "json: not an object"},
      {"null", {}, "json: not an object"},
      {R"({"a":1)", {}, "unexpected EOF"},
      {R"({"a":1} x)", {}, "invalid character 'x' after top-level value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto members = parseObjectMembers(c.in);
    EXPECT_EQ(errorText(members), c.error);
    if (members) {
      EXPECT_EQ(*members, c.want);
    }
  }
}

// ---------------------------------------------------------------------------
// Value

TEST(JsonValue, AsInt64) {
  struct Case {
    Value v;
    std::optional<std::int64_t> want;
  };
  const Case kCases[] = {
      {num("0"), 0},
      {num("-0"), 0},
      {num("12"), 12},
      {num("-3"), -3},
      {num("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
      {num("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {num("9223372036854775808"), std::nullopt},
      {num("-9223372036854775809"), std::nullopt},
      {num("99999999999999999999999"), std::nullopt},
      {num("1.0"), std::nullopt},
      {num("1e3"), std::nullopt},
      {num("-"), std::nullopt},
      {num("+1"), std::nullopt},
      {num(""), std::nullopt},
      {num(" 1"), std::nullopt},
      {num("1 "), std::nullopt},
      {Value(std::int64_t{-7}), -7},
      {Value(2.0), 2},
      {Value("12"), std::nullopt},
      {Value(true), std::nullopt},
      {Value(), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(write(c.v).value_or("(unwritable)"));
    EXPECT_EQ(c.v.asInt64(), c.want);
  }
}

TEST(JsonValue, AsDouble) {
  struct Case {
    Value v;
    std::optional<double> want;
  };
  const Case kCases[] = {
      {num("12.50"), 12.5},
      {num("1E+2"), 100.0},
      {num("-1.5e-3"), -0.0015},
      {num("12345678901234567890"), 12345678901234567890.0},
      {num("1e400"), std::nullopt},
      {num("0x10"), std::nullopt},
      {num("inf"), std::nullopt},
      {num(".5"), std::nullopt},
      {Value("1"), std::nullopt},
      {Value(), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(write(c.v).value_or("(unwritable)"));
    EXPECT_EQ(c.v.asDouble(), c.want);
  }
}

TEST(JsonValue, Bytes) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::string want;
  };
  const Case kCases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0xFF, 0xFE, 0xFD}, "//79"},
      {{0xFB, 0xFF}, "+/8="},
      {{0x00}, "AA=="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    const Value v = Value::bytes(c.in);
    ASSERT_NE(v.asString(), nullptr);
    EXPECT_EQ(*v.asString(), c.want);
  }
}

TEST(JsonValue, BuildAndFind) {
  Value v;
  v["a"]["b"] = 1;
  v["a"]["c"] = "x";
  v["a"]["b"] = 2;  // replaces
  ASSERT_NE(v.find("a"), nullptr);
  const Value* b = v.find("a")->find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->asInt64(), 2);
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(Value(1).find("a"), nullptr);
  EXPECT_EQ(Value().find("a"), nullptr);
  EXPECT_EQ(v.kind(), Kind::kObject);
  EXPECT_EQ(kindName(v.find("a")->find("c")->kind()), "string");
}

TEST(JsonValueDeathTest, MemberAccessOnNonObjectAborts) {
  Value v(Array{});
  EXPECT_DEATH(v["x"], "operator\\[\\].*array");
}

TEST(JsonValue, DeeplyNestedValueIsDestroyedWithoutRecursion) {
  // Far deeper than any parse allows: only a value built in code gets here.
  Value root;
  for (int i = 0; i < 200000; ++i) {
    Array level;
    level.push_back(std::move(root));
    level.emplace_back(Object{{"k", Value(i)}});
    root = Value(std::move(level));
  }
  const Array* top = root.asArray();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->size(), 2u);
  // Leaving the scope destroys it.
}

}  // namespace
}  // namespace corvane::base::json

namespace corvane::base::json {
namespace {

TEST(JsonRaw, RecordsKeepTheirMemberOrderInsideSortedObjects) {
  Object message;
  message["type"] = Value("latency_ping");
  message["payload"] = Value::raw(R"({"k":"sys","d":"{}"})");
  message["a"] = Value(1);
  const auto text = write(Value(message));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, R"({"a":1,"payload":{"k":"sys","d":"{}"},"type":"latency_ping"})");
  EXPECT_EQ(Value::raw("[]").kind(), Kind::kRaw);
  EXPECT_EQ(*Value::raw("[]").rawText(), "[]");
  EXPECT_EQ(Value::raw("[]").asArray(), nullptr);
}

}  // namespace
}  // namespace corvane::base::json
