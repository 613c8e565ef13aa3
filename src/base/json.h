// JSON values, a strict parser and the writers that peers and the
// configuration file see.
//
// Numbers are kept as their decimal text exactly as written, so each consumer
// converts them with the range and rules it needs ("12.50" stays "12.50").
// Object members are kept in a std::map, so they are written in ascending
// byte order of their keys whatever order they were filled in, and a later
// duplicate key replaces an earlier one.
//
// Records whose members must appear in declaration order (the configuration
// file) are written member by member through Writer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace corvane::base::json {

class Value;
using Array = std::vector<Value>;
// std::less<> compares std::string as unsigned bytes: ascending byte order.
using Object = std::map<std::string, Value, std::less<>>;

// kRaw: compact JSON text made by the agent itself (a fixed record written
// in its declaration order), written verbatim; the parser never makes one.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kRaw };

// The name of a kind as used in error texts: "null", "bool", "number",
// "string", "array", "object".
[[nodiscard]] std::string_view kindName(Kind kind);

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}                                            // NOLINT
  Value(bool b) : v_(b) {}                                            // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) : v_(Number{std::to_string(i)}) {}                       // NOLINT
  // The shortest text that reads back as the same double (see formatDouble).
  // NaN and infinities are kept (as the number texts "NaN", "+Inf", "-Inf")
  // and refused by the writers with "json: unsupported value: ...".
  Value(double d);                                                    // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                        // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                          // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}                   // NOLINT
  Value(Array a) : v_(std::move(a)) {}                                // NOLINT
  Value(Object o) : v_(std::move(o)) {}                               // NOLINT

  Value(const Value&) = default;
  Value(Value&&) = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) = default;
  // Takes nested containers apart level by level, so destroying a deeply
  // nested value (up to kMaxDepth from a peer) cannot exhaust a thread's
  // stack. Copies and comparisons of such values still recurse.
  ~Value();

  // A number from its text, kept verbatim. The writers refuse text that is
  // not a JSON number ("json: invalid number literal \"1x\"").
  [[nodiscard]] static Value number(std::string text);
  // Compact JSON text written as it stands, for a fixed record whose members
  // must keep their declaration order inside a message. The caller vouches
  // that text is one valid JSON value.
  [[nodiscard]] static Value raw(std::string text);
  // A list of bytes, written as standard base64 text with padding.
  [[nodiscard]] static Value bytes(std::span<const std::uint8_t> data);

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool isNull() const { return kind() == Kind::kNull; }

  // Typed views; nullptr (or nullopt) when the value has another kind.
  [[nodiscard]] const bool* asBool() const { return std::get_if<bool>(&v_); }
  [[nodiscard]] const std::string* asString() const { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const Array* asArray() const { return std::get_if<Array>(&v_); }
  [[nodiscard]] Array* asArray() { return std::get_if<Array>(&v_); }
  [[nodiscard]] const Object* asObject() const { return std::get_if<Object>(&v_); }
  [[nodiscard]] Object* asObject() { return std::get_if<Object>(&v_); }
  // The text of a raw value; nullptr for any other kind.
  [[nodiscard]] const std::string* rawText() const;
  // The number's text as written; nullptr when not a number.
  [[nodiscard]] const std::string* numberText() const;

  // The number read as a base-10 signed 64-bit integer: optional sign, digits
  // only, in range. "12", "-3" pass; "1.0", "1e3", "9223372036854775808" do not.
  [[nodiscard]] std::optional<std::int64_t> asInt64() const;
  // The number read as a double (any JSON number form, finite result).
  [[nodiscard]] std::optional<double> asDouble() const;

  // Member lookup of an object; nullptr when absent or not an object.
  [[nodiscard]] const Value* find(std::string_view key) const;
  // Member access for building: a null value becomes an empty object first.
  // Aborts when the value is neither null nor an object.
  Value& operator[](std::string_view key);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  struct Number {
    std::string text;
    friend bool operator==(const Number&, const Number&) = default;
  };
  // Order matches Kind.
  struct Raw {
    std::string text;
    friend bool operator==(const Raw&, const Raw&) = default;
  };
  std::variant<std::monostate, bool, Number, std::string, Array, Object, Raw> v_;
};

// Parsing limits. Nesting deeper than maxDepth fails with "exceeded max
// depth", so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 10000;

// Parses values one after another from a text, as a stream decoder does.
// Strict RFC 8259: no comments, no trailing commas, no leading zeros, no
// control characters inside strings. Invalid UTF-8 inside strings becomes
// U+FFFD, as do unpaired surrogate escapes. A later duplicate key wins.
//
// Error texts:
//   "EOF"             only white space was left before a value
//   "unexpected EOF"  the input ended inside a value
//   "invalid character 'x' looking for beginning of value" (and the other
//                     "invalid character ... " forms: "after object key",
//                     "after object key:value pair", "after array element",
//                     "in string literal", "in string escape code",
//                     "in \u hexadecimal character escape", "in numeric
//                     literal", "in literal true (expecting 'r')" ...)
//   "exceeded max depth"
// The end-of-input errors are the sentinels kEOF and kUnexpectedEOF.
class Parser {
 public:
  explicit Parser(std::string_view text, int maxDepth = kMaxDepth)
      : text_(text), maxDepth_(maxDepth) {}

  // Skips white space and parses the next complete value. A number ends at
  // the first byte that cannot continue it, so "01" gives 0 and leaves "1".
  // An error sticks: every later call returns it again.
  [[nodiscard]] Result<Value> next();
  // Skips white space; true when nothing else remains.
  [[nodiscard]] bool atEnd();
  // Bytes consumed so far.
  [[nodiscard]] std::size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int maxDepth_;
  Error err_;
  friend struct ParserImpl;
};

// Parses exactly one value; anything but white space after it is an error
// ("invalid character 'x' after top-level value").
[[nodiscard]] Result<Value> parse(std::string_view text);

// Parses exactly one value, as parse() does; when it is an object, returns
// its members in the order written, duplicate keys kept. For records whose
// keys match loosely (in any letter case), where the later of two spellings
// must win. Error "json: not an object" for any other value.
[[nodiscard]] Result<std::vector<std::pair<std::string, Value>>> parseObjectMembers(
    std::string_view text);

// The shortest decimal text that reads back as d: no exponent for
// 1e-6 <= |d| < 1e21 (and for 0), otherwise the form "1e+21" / "1e-7".
// Refused: NaN and infinities ("json: unsupported value: NaN", "+Inf", "-Inf").
[[nodiscard]] Result<std::string> formatDouble(double d);

// Streaming writer for compact or indented text. Members and elements are
// written in the order the calls make them, which is how fixed records keep
// their declaration order. Strings are escaped as peers expect: '<', '>' and
// '&' as \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028, \u2029;
// invalid UTF-8 as U+FFFD. The first error (an invalid number, NaN) sticks
// and is returned by finish().
class Writer {
 public:
  // indent 0: compact, no white space. indent n: each member or element on
  // its own line, n spaces per level, ": " after keys; empty containers stay
  // "{}" and "[]".
  explicit Writer(int indent = 0) : indent_(indent) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& value(const Value& v);
  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& null();

  // The text written, or the first error. Calls that break the nesting (a
  // value in an object without its key, an unbalanced end, no value or an
  // open container at the end) fail with "json: writer misuse: ...".
  [[nodiscard]] Result<std::string> finish() &&;

 private:
  void beforeValue();
  void newline();
  int indent_;
  int depth_ = 0;
  bool first_ = true;      // no element yet in the innermost container
  bool afterKey_ = false;  // a key was just written
  void fail(Error err);
  std::string out_;
  std::string open_;  // 'o' or 'a' per open container, innermost last
  Error err_;
};

// Compact text of a value.
[[nodiscard]] Result<std::string> write(const Value& v);
// Indented text of a value (indent spaces per level), no trailing newline.
[[nodiscard]] Result<std::string> writeIndented(const Value& v, int indent = 2);

}  // namespace corvane::base::json
