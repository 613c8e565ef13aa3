#include "resourcesideband/frame.h"

#include <charconv>
#include <cstring>
#include <set>

namespace corvane::resourcesideband {

namespace json = base::json;
using base::Error;
using base::Result;
using base::Status;

namespace {

// Frames nest only through "sessions", one level in practice. The bound
// keeps decoding, copying and destroying a hostile frame, which recurse,
// far from the end of a thread's stack (1 MiB on Windows).
constexpr int kMaxNesting = 256;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The four hexadecimal digits at s[i..i+4); -1 when they are not.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    if (!isHex(s[k])) return -1;
    v = v * 16 + hexValue(s[k]);
  }
  return v;
}

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// The decoded text of the string literal whose opening quote is at t[i], in
// a text already known to be valid JSON with well-paired surrogates; i ends
// one past the closing quote.
std::string decodeString(std::string_view t, std::size_t& i) {
  std::string out;
  ++i;
  while (i < t.size() && t[i] != '"') {
    if (t[i] != '\\') {
      out.push_back(t[i++]);
      continue;
    }
    const char e = t[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto cp = static_cast<std::uint32_t>(hex4(t, i));
        i += 4;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          const auto lo = static_cast<std::uint32_t>(hex4(t, i + 2));
          i += 6;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
        }
        appendUTF8(out, cp);
        break;
      }
      default: out.push_back(e); break;  // '"', '\\', '/'
    }
  }
  ++i;
  return out;
}

// Every object of a valid JSON text, at every depth, names each member once.
// Iterative, so nesting costs heap, not stack.
Status checkDuplicates(std::string_view t) {
  struct Level {
    bool object = false;
    bool expectKey = false;
    std::set<std::string, std::less<>> keys;
  };
  std::vector<Level> stack;
  std::size_t i = 0;
  while (i < t.size()) {
    switch (t[i]) {
      case '{':
        stack.push_back({true, true, {}});
        ++i;
        break;
      case '[':
        stack.push_back({false, false, {}});
        ++i;
        break;
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        ++i;
        break;
      case ',':
        if (!stack.empty() && stack.back().object) stack.back().expectKey = true;
        ++i;
        break;
      case '"': {
        const bool isKey = !stack.empty() && stack.back().object && stack.back().expectKey;
        if (!isKey) {
          // Skip a value string without decoding it.
          ++i;
          while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2u : 1u;
          ++i;
          break;
        }
        std::string key = decodeString(t, i);
        stack.back().expectKey = false;
        if (!stack.back().keys.insert(std::move(key)).second) return Error(kDuplicateKey);
        break;
      }
      default:
        ++i;
        break;
    }
  }
  return base::ok();
}

Error decodeError(std::string text) { return Error::withText(kDecode, "json: " + std::move(text)); }

Error wrongType(std::string_view field, const json::Value& v, std::string_view want) {
  return decodeError("cannot decode " + std::string(json::kindName(v.kind())) + " into field \"" +
                     std::string(field) + "\" of type " + std::string(want));
}

Status readText(std::string_view name, const json::Value& v, std::string& out) {
  const std::string* s = v.asString();
  if (s == nullptr) return wrongType(name, v, "string");
  out = *s;
  return base::ok();
}

Status readInt(std::string_view name, const json::Value& v, std::int64_t& out) {
  if (v.kind() != json::Kind::kNumber) return wrongType(name, v, "integer");
  const auto i = v.asInt64();
  if (!i) return wrongType(name, v, "integer");
  out = *i;
  return base::ok();
}

Status readBytes(std::string_view name, const json::Value& v, base::Bytes& out) {
  const std::string* s = v.asString();
  if (s == nullptr) return wrongType(name, v, "base64 string");
  auto b = base::base64Decode(*s);
  if (!b) return decodeError("field \"" + std::string(name) + "\": " + b.error().text());
  out = std::move(*b);
  return base::ok();
}

Result<Frame> decodeFrame(const json::Value& v);

// validateJSON, keeping the parsed value.
Result<json::Value> validated(std::string_view text) {
  if (!validUTF8(text) || !validSurrogates(text)) return Error(kInvalidJSON);
  json::Parser p(text, kMaxNesting);
  auto v = p.next();
  if (!v || !p.atEnd()) return Error(kInvalidJSON);
  CORVANE_RETURN_IF_ERROR(checkDuplicates(text));
  return std::move(*v);
}

// The text members of a frame by name, in the order they are written.
struct TextField {
  std::string_view name;
  std::string Frame::*field;
};
constexpr TextField kTextFields[] = {
    {"op", &Frame::Op},
    {"id", &Frame::ID},
    {"action", &Frame::Action},
    {"error", &Frame::Error},
    {"capability", &Frame::Capability},
    {"agent", &Frame::Agent},
    {"group", &Frame::Group},
    {"resource", &Frame::Resource},
    {"target", &Frame::Target},
    {"generation", &Frame::Generation},
    {"deadline", &Frame::Deadline},
    {"incarnation", &Frame::Incarnation},
    {"cwd", &Frame::CWD},
    {"seq", &Frame::Seq},
    {"cursor", &Frame::Cursor},
    {"epoch", &Frame::Epoch},
    {"owner", &Frame::Owner},
    {"resize_owner", &Frame::ResizeOwner},
    {"data", &Frame::Data},
    {"state", &Frame::State},
};
struct IntField {
  std::string_view name;
  std::int64_t Frame::*field;
};
constexpr IntField kIntFields[] = {
    {"cols", &Frame::Cols}, {"rows", &Frame::Rows}, {"code", &Frame::Code}};

Status decodeMember(Frame& f, const std::string& name, const json::Value& v) {
  for (const auto& t : kTextFields) {
    if (name == t.name) return readText(name, v, f.*t.field);
  }
  for (const auto& t : kIntFields) {
    if (name == t.name) return readInt(name, v, f.*t.field);
  }
  if (name == "sessions") {
    const json::Array* a = v.asArray();
    if (a == nullptr) return wrongType(name, v, "array");
    f.Sessions.clear();
    for (const json::Value& e : *a) {
      auto s = decodeFrame(e);
      if (!s) return s.error();
      f.Sessions.push_back(std::move(*s));
    }
    return base::ok();
  }
  if (name == "credential") {
    auto c = decodeCredential(v);
    if (!c) return c.error();
    f.Credential = std::move(*c);
    return base::ok();
  }
  return decodeError("unknown field \"" + name + "\"");
}

Result<Frame> decodeFrame(const json::Value& v) {
  const json::Object* o = v.asObject();
  if (o == nullptr) {
    return decodeError("cannot decode " + std::string(json::kindName(v.kind())) + " into a frame");
  }
  Frame f;
  for (const auto& [name, member] : *o) {
    CORVANE_RETURN_IF_ERROR(decodeMember(f, name, member));
  }
  return f;
}

void writeFrameTo(json::Writer& w, const Frame& f) {
  w.beginObject();
  for (const auto& t : kTextFields) {
    const std::string& s = f.*t.field;
    // "op" is always written, also empty (the entries of a "list").
    if (!s.empty() || t.name == "op") w.key(t.name).string(s);
    if (t.name == "state") {
      for (const auto& i : kIntFields) {
        if (f.*i.field != 0) w.key(i.name).value(json::Value(f.*i.field));
      }
    }
  }
  if (!f.Sessions.empty()) {
    w.key("sessions").beginArray();
    for (const Frame& s : f.Sessions) writeFrameTo(w, s);
    w.endArray();
  }
  if (f.Credential) w.key("credential").value(credentialValue(*f.Credential));
  w.endObject();
}

}  // namespace

FrameReader::FrameReader(base::Reader& source)
    : source_(source), buf_(std::make_unique<std::uint8_t[]>(kReadBuffer)) {}

Result<std::string_view> FrameReader::readLine() {
  std::size_t scanned = start_;
  for (;;) {
    const void* lf = std::memchr(buf_.get() + scanned, '\n', end_ - scanned);
    if (lf != nullptr) {
      const std::size_t stop = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) -
                                                        buf_.get()) + 1;
      std::string_view line(reinterpret_cast<const char*>(buf_.get() + start_), stop - start_);
      start_ = stop;
      return line;
    }
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == kReadBuffer) {
      // The caller ends the tunnel; the buffered bytes are of no more use.
      start_ = end_ = 0;
      return Error(kBufferFull);
    }
    scanned = end_;
    auto n = source_.read(std::span<std::uint8_t>(buf_.get() + end_, kReadBuffer - end_));
    if (!n) return n.error();
    end_ += *n;
  }
}

Result<Frame> readFrame(FrameReader& reader) {
  CORVANE_ASSIGN_OR_RETURN(const std::string_view line, reader.readLine());
  return parseFrame(line);
}

Result<Frame> parseFrame(std::string_view line) {
  if (line.size() > kMaxLine) return Error(kFrameLimit);
  CORVANE_ASSIGN_OR_RETURN(const json::Value parsed, validated(line));
  CORVANE_ASSIGN_OR_RETURN(Frame f, decodeFrame(parsed));
  if (f.Op.empty()) return Error(kInvalidOp);
  const json::Object& o = *parsed.asObject();
  for (const auto& [name, field] :
       {std::pair{"seq", &Frame::Seq}, std::pair{"cursor", &Frame::Cursor},
        std::pair{"epoch", &Frame::Epoch}, std::pair{"generation", &Frame::Generation},
        std::pair{"deadline", &Frame::Deadline}}) {
    if (o.find(std::string_view(name)) == o.end()) continue;
    if (!counter(f.*field)) return Error(kInvalidCounter);
  }
  if (!f.Data.empty() && !decodeBase64(f.Data)) return Error(kInvalidBase64);
  return f;
}

Result<std::string> encodeFrame(const Frame& f) {
  json::Writer w;
  writeFrameTo(w, f);
  CORVANE_ASSIGN_OR_RETURN(std::string text, std::move(w).finish());
  if (text.size() > kMaxFrameText) return Error(kFrameLimit);
  return text;
}

Status writeFrame(base::Writer& w, const Frame& f) {
  CORVANE_ASSIGN_OR_RETURN(std::string line, encodeFrame(f));
  line.push_back('\n');
  return w.write(base::asBytes(line));
}

Status validateJSON(std::string_view text) {
  auto v = validated(text);
  if (!v) return v.error();
  return base::ok();
}

bool validSurrogates(std::string_view t) {
  bool inString = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= t.size()) return false;
    if (t[i + 1] != 'u') {
      ++i;
      continue;
    }
    const int v = hex4(t, i + 2);
    if (v < 0) return false;
    if (v >= 0xdc00 && v <= 0xdfff) return false;
    if (v < 0xd800 || v > 0xdbff) {
      i += 5;
      continue;
    }
    if (i + 7 >= t.size() || t[i + 6] != '\\' || t[i + 7] != 'u') return false;
    const int lo = hex4(t, i + 8);
    if (lo < 0xdc00 || lo > 0xdfff) return false;
    i += 11;
  }
  return true;
}

Result<base::Bytes> decodeBase64(std::string_view text) {
  auto b = base::base64Decode(text);
  if (!b || base::base64Encode(*b) != text) return Error(kInvalidBase64);
  return std::move(*b);
}

Result<std::uint64_t> counter(std::string_view text) {
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || std::to_string(v) != text) {
    return Error(kInvalidCounter);
  }
  return v;
}

std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool expired(const Frame& f, std::chrono::system_clock::time_point now) {
  auto d = counter(f.Deadline);
  if (!d) return true;
  const std::int64_t ms = unixMillis(now);
  if (ms < 0) return true;
  const auto n = static_cast<std::uint64_t>(ms);
  return *d < n || *d - n > static_cast<std::uint64_t>(kDeadlineWindowMs);
}

json::Value credentialValue(const Credential& c) {
  json::Writer w;
  w.beginObject();
  w.key("agent").string(c.Agent);
  w.key("group").string(c.Group);
  w.key("resource").string(c.Resource);
  w.key("ca").string(base::base64Encode(c.CA));
  w.key("certificate").string(base::base64Encode(c.Certificate));
  w.key("key").string(base::base64Encode(c.Key));
  if (c.Invitation) w.key("invitation").boolean(true);
  w.endObject();
  // Texts and booleans only: the writer cannot fail here.
  return json::Value::raw(std::move(w).finish().value_or(std::string("{}")));
}

Result<Credential> decodeCredential(const json::Value& v) {
  const json::Object* o = v.asObject();
  if (o == nullptr) return wrongType("credential", v, "object");
  Credential c;
  for (const auto& [name, m] : *o) {
    Status st;
    if (name == "agent") {
      st = readText(name, m, c.Agent);
    } else if (name == "group") {
      st = readText(name, m, c.Group);
    } else if (name == "resource") {
      st = readText(name, m, c.Resource);
    } else if (name == "ca") {
      st = readBytes(name, m, c.CA);
    } else if (name == "certificate") {
      st = readBytes(name, m, c.Certificate);
    } else if (name == "key") {
      st = readBytes(name, m, c.Key);
    } else if (name == "invitation") {
      if (m.asBool() == nullptr) return wrongType(name, m, "bool");
      c.Invitation = *m.asBool();
    } else {
      return decodeError("unknown field \"" + name + "\" in credential");
    }
    CORVANE_RETURN_IF_ERROR(st);
  }
  return c;
}

}  // namespace corvane::resourcesideband
