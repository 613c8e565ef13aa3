#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/check.h"
#include "base/encoding.h"

namespace corvane::base::json {

namespace {

// Containers of Values are moved around on every parse; they must not fall
// back to copying.
static_assert(std::is_nothrow_move_constructible_v<Value>);

// Levels of nesting a Value's destructor handles by plain recursion: far
// more than real messages use, and a few kilobytes of stack at most.
constexpr int kTeardownBudget = 128;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char kHex[] = "0123456789abcdef";

constexpr bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a parsed string can copy without a closer look: printable ASCII
// other than the quote and the backslash.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// Bytes the writer copies as they are: ASCII that needs no escape for a
// peer that may embed the text in HTML.
constexpr std::array<bool, 256> kPlainOnWrite = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// Length of the well-formed UTF-8 sequence of a multi-byte character at p
// (p[0] >= 0x80), or 0 when the bytes there are not one: a stray
// continuation byte, an overlong form, an encoded surrogate, a code point
// above U+10FFFF or a sequence cut short.
std::size_t utf8Length(const unsigned char* p, std::size_t avail) {
  const unsigned char c0 = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c0 < 0xC2) return 0;
  if (c0 < 0xE0) return cont(1) ? 2 : 0;
  if (c0 < 0xF0) {
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c0 < 0xF5) {
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A byte as error texts show it: between single quotes, with the escapes a
// reader expects for control and non-ASCII bytes (a byte above 0x7F is shown
// as the Latin-1 character of that value).
std::string quoteChar(unsigned char c) {
  std::string s = "'";
  switch (c) {
    case '\'': s += "\\'"; break;
    case '\\': s += "\\\\"; break;
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x7F) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        appendUtf8(s, c);
      }
  }
  s += '\'';
  return s;
}

// A text in double quotes with escapes, as number errors show it.
std::string quoteText(std::string_view text) {
  std::string s = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const std::size_t n = utf8Length(p + i, text.size() - i);
      if (n != 0) {
        s.append(text.substr(i, n));
        i += n;
        continue;
      }
      s += "\\x";
      s += kHex[c >> 4];
      s += kHex[c & 0xF];
    } else if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      const std::string q = quoteChar(c);
      s.append(q, 1, q.size() - 2);
    } else {
      s += static_cast<char>(c);
    }
    ++i;
  }
  s += '"';
  return s;
}

// The RFC 8259 number grammar, over the whole text.
bool isValidNumber(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto digit = [&] { return i < n && isDigit(static_cast<unsigned char>(t[i])); };
  if (i < n && t[i] == '-') ++i;
  if (!digit()) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit()) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit()) return false;
    while (digit()) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit()) return false;
    while (digit()) ++i;
  }
  return i == n;
}

// The texts Value(double) keeps for values JSON cannot carry.
bool isUnsupportedFloatText(std::string_view t) {
  return t == "NaN" || t == "+Inf" || t == "-Inf";
}

std::string_view unsupportedFloatText(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// Appends s as a JSON string: quotes, escapes, U+FFFD for invalid UTF-8.
// Runs of bytes that need nothing are copied in one piece.
void appendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < n) {
    const unsigned char c = p[i];
    if (kPlainOnWrite[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8Length(p + i, n - i);
      if (len == 0) {
        flush();
        out += kReplacement;
        run = ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in some script parsers.
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        flush();
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        run = i;
        continue;
      }
      i += len;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:  // other control characters, '<', '>', '&'
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++i;
  }
  flush();
  out += '"';
}

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
    case Kind::kRaw: return "raw";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------
// Value

Value::Value(double d) {
  auto text = formatDouble(d);
  v_ = Number{text ? std::move(text).value() : std::string(unsupportedFloatText(d))};
}

Value::~Value() {
  if (kind() != Kind::kArray && kind() != Kind::kObject) return;
  // Empties containers depth first by plain recursion up to a fixed budget;
  // containers below that are parked on a heap list and taken apart the
  // same way, so the stack never holds more than kTeardownBudget levels.
  struct Teardown {
    static void release(Value& v, int budget, std::vector<Value>& parked) {
      auto visit = [&](Value& child) {
        const Array* a = child.asArray();
        const Object* o = child.asObject();
        if ((a == nullptr || a->empty()) && (o == nullptr || o->empty())) return;
        if (budget == 0) {
          parked.push_back(std::move(child));
        } else {
          release(child, budget - 1, parked);
        }
      };
      if (auto* a = v.asArray()) {
        for (Value& child : *a) visit(child);
      } else if (auto* o = v.asObject()) {
        for (auto& member : *o) visit(member.second);
      }
      // Every child is a scalar or an empty container now.
      v.v_ = std::monostate{};
    }
  };
  std::vector<Value> parked;
  Teardown::release(*this, kTeardownBudget, parked);
  while (!parked.empty()) {
    Value v = std::move(parked.back());
    parked.pop_back();
    Teardown::release(v, kTeardownBudget, parked);
  }
}

Value Value::number(std::string text) {
  Value v;
  v.v_ = Number{std::move(text)};
  return v;
}

Value Value::raw(std::string text) {
  Value v;
  v.v_ = Raw{std::move(text)};
  return v;
}

const std::string* Value::rawText() const {
  const auto* r = std::get_if<Raw>(&v_);
  return r != nullptr ? &r->text : nullptr;
}

Value Value::bytes(std::span<const std::uint8_t> data) { return Value(base64Encode(data)); }

const std::string* Value::numberText() const {
  const auto* n = std::get_if<Number>(&v_);
  return n != nullptr ? &n->text : nullptr;
}

std::optional<std::int64_t> Value::asInt64() const {
  const std::string* text = numberText();
  if (text == nullptr || text->empty()) return std::nullopt;
  const char* first = text->data();
  const char* last = first + text->size();
  // from_chars takes a '-' but no '+'; a lone '-' finds no digits.
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(first, last, out, 10);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return out;
}

std::optional<double> Value::asDouble() const {
  const std::string* text = numberText();
  if (text == nullptr || !isValidNumber(*text)) return std::nullopt;
  double out = 0;
  const char* last = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), last, out);
  if (ec != std::errc() || ptr != last || !std::isfinite(out)) return std::nullopt;
  return out;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = asObject();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it != o->end() ? &it->second : nullptr;
}

Value& Value::operator[](std::string_view key) {
  if (isNull()) v_ = Object{};
  Object* o = asObject();
  if (o == nullptr) {
    // Only the agent's own code builds values this way; input is read with
    // find() and the kind checks.
    fatal("json::Value::operator[](\"" + std::string(key) + "\") on a " +
          std::string(kindName(kind())) + " value");
  }
  auto it = o->find(key);
  if (it == o->end()) it = o->emplace(std::string(key), Value()).first;
  return it->second;
}

// ---------------------------------------------------------------------------
// Parser

// One pass over the text with an explicit stack of open containers instead
// of recursion, so the nesting bound alone limits memory and stack use.
struct ParserImpl {
  struct Frame {
    bool isObject;
    Array array;
    Object object;
    std::string key;  // the member being read, objects only
  };

  std::string_view text;
  std::size_t pos;
  std::size_t maxDepth;
  Error err;

  [[nodiscard]] std::size_t size() const { return text.size(); }
  [[nodiscard]] unsigned char at(std::size_t i) const {
    return static_cast<unsigned char>(text[i]);
  }

  void skipSpace() {
    while (pos < size() && isSpace(at(pos))) ++pos;
  }

  // Each failure records its error and makes the caller return false.
  bool invalid(std::string_view context) {
    std::string msg = "invalid character ";
    msg += quoteChar(at(pos));
    msg += ' ';
    msg += context;
    err = Error(std::move(msg));
    return false;
  }
  bool unexpectedEOF() {
    err = Error(kUnexpectedEOF);
    return false;
  }

  // pos is at the opening quote.
  bool parseString(std::string& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = size();
    std::size_t run = ++pos;
    auto flush = [&] { out.append(text.data() + run, pos - run); };
    for (;;) {
      while (pos < n && kPlainInString[p[pos]]) ++pos;
      if (pos >= n) return unexpectedEOF();
      const unsigned char c = p[pos];
      if (c == '"') {
        flush();
        ++pos;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t len = utf8Length(p + pos, n - pos);
        if (len != 0) {
          pos += len;
          continue;
        }
        flush();
        out += kReplacement;
        run = ++pos;
        continue;
      }
      if (c != '\\') return invalid("in string literal");
      flush();
      if (!parseEscape(out)) return false;
      run = pos;
    }
  }

  // Reads the four hex digits after "\u" at pos (pos at the backslash).
  bool readHex4(std::uint32_t& cp) {
    cp = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t at_ = pos + 2 + i;
      if (at_ >= size()) return unexpectedEOF();
      const int h = hexValue(at(at_));
      if (h < 0) {
        pos = at_;
        return invalid("in \\u hexadecimal character escape");
      }
      cp = cp << 4 | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // pos is at the backslash; leaves pos after the escape.
  bool parseEscape(std::string& out) {
    if (pos + 1 >= size()) return unexpectedEOF();
    const unsigned char e = at(pos + 1);
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default:
        ++pos;
        return invalid("in string escape code");
    }
    if (simple != 0) {
      out += simple;
      pos += 2;
      return true;
    }
    std::uint32_t cp = 0;
    if (!readHex4(cp)) return false;
    pos += 6;
    if (cp >= 0xD800 && cp < 0xE000) {
      // Only a high surrogate escape directly followed by a low one makes a
      // character; anything else stands for U+FFFD and the next escape is
      // read on its own.
      std::uint32_t low = 0;
      if (cp < 0xDC00 && pos + 6 <= size() && text[pos] == '\\' && text[pos + 1] == 'u' &&
          [&] {
            for (std::size_t i = 2; i < 6; ++i) {
              if (hexValue(at(pos + i)) < 0) return false;
            }
            return true;
          }()) {
        for (std::size_t i = 2; i < 6; ++i) {
          low = low << 4 | static_cast<std::uint32_t>(hexValue(at(pos + i)));
        }
      }
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    appendUtf8(out, cp);
    return true;
  }

  // pos is at '-' or a digit.
  bool parseNumber(Value& out) {
    const std::size_t start = pos;
    auto digit = [&] { return pos < size() && isDigit(at(pos)); };
    if (at(pos) == '-') {
      ++pos;
      if (pos >= size()) return unexpectedEOF();
      if (!isDigit(at(pos))) return invalid("in numeric literal");
    }
    if (at(pos) == '0') {
      ++pos;
    } else {
      while (digit()) ++pos;
    }
    if (pos < size() && at(pos) == '.') {
      ++pos;
      if (pos >= size()) return unexpectedEOF();
      if (!digit()) return invalid("after decimal point in numeric literal");
      while (digit()) ++pos;
    }
    if (pos < size() && (at(pos) == 'e' || at(pos) == 'E')) {
      ++pos;
      if (pos < size() && (at(pos) == '+' || at(pos) == '-')) ++pos;
      if (pos >= size()) return unexpectedEOF();
      if (!digit()) return invalid("in exponent of numeric literal");
      while (digit()) ++pos;
    }
    out = Value::number(std::string(text.substr(start, pos - start)));
    return true;
  }

  bool parseLiteral(std::string_view word, Value value, Value& out) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (pos + i >= size()) return unexpectedEOF();
      if (at(pos + i) != static_cast<unsigned char>(word[i])) {
        pos += i;
        std::string context = "in literal ";
        context += word;
        context += " (expecting '";
        context += word[i];
        context += "')";
        return invalid(context);
      }
    }
    pos += word.size();
    out = std::move(value);
    return true;
  }

  // After '{' or ',' in an object: the key, its colon and the white space
  // up to the member's value.
  bool parseKey(Frame& frame) {
    skipSpace();
    if (pos >= size()) return unexpectedEOF();
    if (at(pos) != '"') return invalid("looking for beginning of object key string");
    if (!parseString(frame.key)) return false;
    skipSpace();
    if (pos >= size()) return unexpectedEOF();
    if (at(pos) != ':') return invalid("after object key");
    ++pos;
    return true;
  }

  bool parse(Value& result) {
    std::vector<Frame> stack;
    stack.reserve(16);
    Value value;
    for (;;) {
      // A value starts here (after white space).
      skipSpace();
      if (pos >= size()) return unexpectedEOF();
      const unsigned char c = at(pos);
      bool complete = true;
      switch (c) {
        case '{':
        case '[': {
          if (stack.size() >= maxDepth) {
            err = Error("exceeded max depth");
            return false;
          }
          ++pos;
          stack.push_back(Frame{c == '{', {}, {}, {}});
          skipSpace();
          if (pos >= size()) return unexpectedEOF();
          const unsigned char close = c == '{' ? '}' : ']';
          if (at(pos) == close) {
            ++pos;
            value = c == '{' ? Value(Object{}) : Value(Array{});
            stack.pop_back();
          } else if (c == '{') {
            if (!parseKey(stack.back())) return false;
            complete = false;
          } else {
            complete = false;
          }
          break;
        }
        case '"': {
          std::string s;
          if (!parseString(s)) return false;
          value = Value(std::move(s));
          break;
        }
        case 't':
          if (!parseLiteral("true", Value(true), value)) return false;
          break;
        case 'f':
          if (!parseLiteral("false", Value(false), value)) return false;
          break;
        case 'n':
          if (!parseLiteral("null", Value(), value)) return false;
          break;
        default:
          if (c == '-' || isDigit(c)) {
            if (!parseNumber(value)) return false;
          } else {
            return invalid("looking for beginning of value");
          }
      }
      if (!complete) continue;

      // A value is complete: hand it to the innermost open container and
      // close every container that ends right after it.
      for (;;) {
        if (stack.empty()) {
          result = std::move(value);
          return true;
        }
        Frame& top = stack.back();
        if (top.isObject) {
          // Peers write keys in ascending order: append those without a search.
          if (top.object.empty() || top.object.rbegin()->first < top.key) {
            top.object.emplace_hint(top.object.end(), std::move(top.key), std::move(value));
          } else {
            top.object.insert_or_assign(std::move(top.key), std::move(value));
          }
        } else {
          top.array.push_back(std::move(value));
        }
        skipSpace();
        if (pos >= size()) return unexpectedEOF();
        const unsigned char d = at(pos);
        if (d == ',') {
          ++pos;
          if (top.isObject && !parseKey(top)) return false;
          break;
        }
        if (top.isObject ? d != '}' : d != ']') {
          return invalid(top.isObject ? "after object key:value pair" : "after array element");
        }
        ++pos;
        value = top.isObject ? Value(std::move(top.object)) : Value(std::move(top.array));
        stack.pop_back();
      }
    }
  }
};

Result<Value> Parser::next() {
  if (err_) return err_;
  while (pos_ < text_.size() && isSpace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  if (pos_ >= text_.size()) {
    err_ = Error(kEOF);
    return err_;
  }
  ParserImpl impl{text_, pos_, static_cast<std::size_t>(maxDepth_ < 0 ? 0 : maxDepth_), {}};
  Value v;
  const bool ok = impl.parse(v);
  pos_ = impl.pos;
  if (!ok) {
    err_ = impl.err;
    return err_;
  }
  return v;
}

bool Parser::atEnd() {
  while (pos_ < text_.size() && isSpace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return pos_ >= text_.size();
}

Result<Value> parse(std::string_view text) {
  Parser p(text);
  auto v = p.next();
  if (!v) return v;
  if (!p.atEnd()) {
    std::string msg = "invalid character ";
    msg += quoteChar(static_cast<unsigned char>(text[p.offset()]));
    msg += " after top-level value";
    return Error(std::move(msg));
  }
  return v;
}

// ---------------------------------------------------------------------------
// Writing

Result<std::string> formatDouble(double d) {
  if (!std::isfinite(d)) {
    std::string msg = "json: unsupported value: ";
    msg += unsupportedFloatText(d);
    return Error(std::move(msg));
  }
  const double a = std::fabs(d);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // Plain notation holds at most 21 integer digits, or 17 significant
  // digits after "0." and up to six zeros; the exponent form is shorter.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                 exponent ? std::chars_format::scientific
                                          : std::chars_format::fixed);
  if (ec != std::errc()) return Error("json: cannot format number");
  std::string out(buf, end);
  // "1e-07" -> "1e-7": no zero padding of one-digit negative exponents.
  const std::size_t n = out.size();
  if (exponent && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out.erase(n - 2, 1);
  }
  return out;
}

void Writer::fail(Error err) {
  if (!err_) err_ = std::move(err);
}

void Writer::newline() {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * static_cast<std::size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  if (open_.empty()) {
    if (!out_.empty()) fail(Error("json: writer misuse: second top-level value"));
    out_.reserve(256);
    return;
  }
  if (open_.back() == 'o') {
    if (!afterKey_) fail(Error("json: writer misuse: object member without a key"));
    afterKey_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
  newline();
}

Writer& Writer::beginObject() {
  if (err_) return *this;
  beforeValue();
  out_ += '{';
  open_ += 'o';
  ++depth_;
  first_ = true;
  return *this;
}

Writer& Writer::endObject() {
  if (err_) return *this;
  if (open_.empty() || open_.back() != 'o' || afterKey_) {
    fail(Error("json: writer misuse: unbalanced endObject"));
    return *this;
  }
  open_.pop_back();
  --depth_;
  if (!first_) newline();
  out_ += '}';
  first_ = false;
  return *this;
}

Writer& Writer::beginArray() {
  if (err_) return *this;
  beforeValue();
  out_ += '[';
  open_ += 'a';
  ++depth_;
  first_ = true;
  return *this;
}

Writer& Writer::endArray() {
  if (err_) return *this;
  if (open_.empty() || open_.back() != 'a') {
    fail(Error("json: writer misuse: unbalanced endArray"));
    return *this;
  }
  open_.pop_back();
  --depth_;
  if (!first_) newline();
  out_ += ']';
  first_ = false;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  if (err_) return *this;
  if (open_.empty() || open_.back() != 'o' || afterKey_) {
    fail(Error("json: writer misuse: key outside an object"));
    return *this;
  }
  if (!first_) out_ += ',';
  first_ = false;
  newline();
  appendQuoted(out_, k);
  out_ += ':';
  if (indent_ > 0) out_ += ' ';
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  if (err_) return *this;
  beforeValue();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::boolean(bool b) {
  if (err_) return *this;
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  if (err_) return *this;
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::value(const Value& v) {
  // Scalars are written at once; containers are opened and their members
  // taken from an explicit stack, so depth costs heap, not stack.
  struct Frame {
    const Array* array;
    std::size_t index;
    const Object* object;
    Object::const_iterator it;
  };
  std::vector<Frame> stack;
  auto emit = [&](const Value& x) {
    if (err_) return;
    if (const bool* b = x.asBool()) {
      boolean(*b);
    } else if (const std::string* s = x.asString()) {
      string(*s);
    } else if (const std::string* t = x.numberText()) {
      if (isValidNumber(*t)) {
        beforeValue();
        out_ += *t;
      } else if (isUnsupportedFloatText(*t)) {
        fail(Error("json: unsupported value: " + *t));
      } else {
        fail(Error("json: invalid number literal " + quoteText(*t)));
      }
    } else if (const std::string* r = x.rawText()) {
      beforeValue();
      out_ += *r;
    } else if (const Array* a = x.asArray()) {
      beginArray();
      stack.push_back(Frame{a, 0, nullptr, {}});
    } else if (const Object* o = x.asObject()) {
      beginObject();
      stack.push_back(Frame{nullptr, 0, o, o->begin()});
    } else {
      null();
    }
  };
  emit(v);
  while (!stack.empty() && !err_) {
    Frame& top = stack.back();
    if (top.array != nullptr) {
      if (top.index == top.array->size()) {
        stack.pop_back();
        endArray();
        continue;
      }
      emit((*top.array)[top.index++]);  // may grow the stack: top is not used after
    } else {
      if (top.it == top.object->end()) {
        stack.pop_back();
        endObject();
        continue;
      }
      const auto& member = *top.it++;
      key(member.first);
      emit(member.second);
    }
  }
  return *this;
}

Result<std::string> Writer::finish() && {
  if (err_) return err_;
  if (!open_.empty() || afterKey_) return Error("json: writer misuse: unclosed container");
  if (out_.empty()) return Error("json: writer misuse: no value written");
  return std::move(out_);
}

Result<std::string> write(const Value& v) { return writeIndented(v, 0); }

Result<std::string> writeIndented(const Value& v, int indent) {
  Writer w(indent);
  w.value(v);
  return std::move(w).finish();
}

Result<std::vector<std::pair<std::string, Value>>> parseObjectMembers(std::string_view text) {
  // Validate the whole text first; the walk below then meets only
  // well-formed input and reuses the value parser for each key and value.
  CORVANE_ASSIGN_OR_RETURN(const Value whole, parse(text));
  if (whole.asObject() == nullptr) return Error("json: not an object");
  std::vector<std::pair<std::string, Value>> members;
  std::size_t pos = 0;
  const auto skipSpace = [&] {
    while (pos < text.size() && isSpace(static_cast<unsigned char>(text[pos]))) ++pos;
  };
  const auto nextValue = [&]() -> Value {
    Parser p(text.substr(pos));
    Result<Value> v = p.next();
    pos += p.offset();
    return v ? std::move(*v) : Value();
  };
  skipSpace();
  ++pos;  // '{'
  skipSpace();
  if (text[pos] == '}') return members;
  for (;;) {
    Value key = nextValue();
    skipSpace();
    ++pos;  // ':'
    Value value = nextValue();
    members.emplace_back(*key.asString(), std::move(value));
    skipSpace();
    if (text[pos++] == '}') return members;
    skipSpace();  // after ','
  }
}

}  // namespace corvane::base::json
