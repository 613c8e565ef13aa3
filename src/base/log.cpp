#include "base/log.h"

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "base/os.h"

namespace corvane::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length and sets cp, or
// returns 0 for an invalid or truncated sequence (overlong forms and
// surrogates included).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1fu;
    min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0fu;
    min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3fu);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// Non-ASCII code points that would not show as a visible character: C1
// controls, the Unicode spaces, format characters, private use and
// non-characters. Unassigned code points pass; a log reader shows them as
// boxes, which is harmless.
bool isPrintableNonAscii(char32_t cp) {
  if (cp <= 0xa0 || cp == 0xad) return false;
  if (cp == 0x1680 || cp == 0x180e || cp == 0x3000 || cp == 0xfeff) return false;
  if (cp >= 0x2000 && cp <= 0x200f) return false;
  if (cp >= 0x2028 && cp <= 0x202f) return false;
  if (cp >= 0x205f && cp <= 0x206f) return false;
  if (cp >= 0xe000 && cp <= 0xf8ff) return false;
  if (cp >= 0xfff9 && cp <= 0xfffb) return false;
  if ((cp & 0xfffe) == 0xfffe) return false;
  if (cp >= 0xf0000) return false;  // supplementary private use planes
  return true;
}

bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (std::size_t i = 0; i < v.size();) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == 0x7f || b == '"' || b == '=') return true;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(v, i, cp);
    if (len == 0 || !isPrintableNonAscii(cp)) return true;
    i += len;
  }
  return false;
}

void appendHexEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0x0f];
}

void appendQuoted(std::string& out, std::string_view v) {
  out += '"';
  for (std::size_t i = 0; i < v.size();) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (b < 0x20 || b == 0x7f) {
            appendHexEscape(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(v, i, cp);
    if (len == 0) {
      appendHexEscape(out, b);
      ++i;
      continue;
    }
    if (isPrintableNonAscii(cp)) {
      out.append(v.substr(i, len));
    } else {
      const bool wide = cp > 0xffff;
      out += wide ? "\\U" : "\\u";
      for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) {
        out += kHex[(cp >> shift) & 0xf];
      }
    }
    i += len;
  }
  out += '"';
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    appendQuoted(out, v);
  } else {
    out.append(v);
  }
}

void appendDigits(std::string& out, std::int64_t v, int width) {
  if (v < 0) {  // a year before 0 (callers pass small values only)
    out += '-';
    v = -v;
  }
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  for (auto k = end - buf; k < width; ++k) out += '0';
  out.append(buf, end);
}

// RFC 3339 in UTC with milliseconds: 2026-12-14T06:34:27.123Z. The date is
// computed in 64-bit arithmetic (proleptic Gregorian), so every input value
// gives some text without overflow.
void appendTime(std::string& out, std::int64_t unixMillis) {
  constexpr std::int64_t kMillisPerDay = 86'400'000;
  std::int64_t days = unixMillis / kMillisPerDay;
  std::int64_t ms = unixMillis % kMillisPerDay;
  if (ms < 0) {
    ms += kMillisPerDay;
    --days;
  }
  // Civil date from a day count, eras of 400 years starting on 0000-03-01.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;                                // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;                      // [1, 31]
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;                       // [1, 12]
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  appendDigits(out, year, 4);
  out += '-';
  appendDigits(out, month, 2);
  out += '-';
  appendDigits(out, day, 2);
  out += 'T';
  appendDigits(out, ms / 3'600'000, 2);
  out += ':';
  appendDigits(out, ms / 60'000 % 60, 2);
  out += ':';
  appendDigits(out, ms / 1000 % 60, 2);
  out += '.';
  appendDigits(out, ms % 1000, 3);
  out += 'Z';
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

Result<LogLevel> parseLogLevel(std::string_view text) {
  static constexpr LogLevel kLevels[] = {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn,
                                         LogLevel::kError};
  for (LogLevel level : kLevels) {
    if (equalFold(text, logLevelName(level))) return level;
  }
  std::string msg = "unknown log level ";
  appendQuoted(msg, text);
  return Error(std::move(msg));
}

std::string_view logLevelName(LogLevel level) {
  // Levels between the named ones take the name below them.
  const int v = static_cast<int>(level);
  if (v < static_cast<int>(LogLevel::kInfo)) return "debug";
  if (v < static_cast<int>(LogLevel::kWarn)) return "info";
  if (v < static_cast<int>(LogLevel::kError)) return "warn";
  return "error";
}

LogAttr::LogAttr(std::string_view k, double v) : key(k) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, ec == std::errc() ? end : buf);
}

std::string formatLogLine(std::int64_t unixMillis, LogLevel level, std::string_view msg,
                          std::initializer_list<LogAttr> attrs) {
  std::string line;
  line.reserve(64 + msg.size() + attrs.size() * 24);
  line += "time=";
  appendTime(line, unixMillis);
  line += " level=";
  line += logLevelName(level);
  line += " msg=";
  appendValue(line, msg);
  for (const LogAttr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    appendValue(line, a.value);
  }
  return line;
}

Logger::Logger(LogLevel threshold) : threshold_(static_cast<int>(threshold)) {}

Logger::Logger(LogLevel threshold, Sink sink)
    : threshold_(static_cast<int>(threshold)), sink_(std::move(sink)) {}

void Logger::setThreshold(LogLevel level) {
  threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool Logger::enabled(LogLevel level) const {
  return static_cast<int>(level) >= threshold_.load(std::memory_order_relaxed);
}

void Logger::log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (!enabled(level)) return;
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now());
  std::string line = formatLogLine(now.time_since_epoch().count(), level, msg, attrs);
  line += '\n';
  emit(line);
}

void Logger::emit(std::string_view line) {
  if (!sink_) {
    os::writeStderr(line);
    return;
  }
  std::lock_guard lock(sinkMu_);
  sink_(line);
}

Logger& log() {
  // Deliberately leaked: threads that log during exit must not meet a
  // destroyed logger.
  static Logger* const logger = new Logger(LogLevel::kInfo);
  return *logger;
}

}  // namespace corvane::base
