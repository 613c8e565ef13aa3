// The structured log: one line per event on standard error.
//
//   time=2026-12-14T06:34:27.123Z level=info msg="local IPC ready" path=/run/x
//
// The time is UTC with milliseconds. Keys are written as given. A value
// (the message included) is written raw unless it is empty or holds a space,
// '"', '=', a control character, invalid UTF-8 or another non-printable
// character; then it is quoted with Go-style escapes (\" \\ \n \t ...,
// \xNN for other control bytes and invalid UTF-8), so one event is always one
// line. An underlying error goes under the key "error". Lines below the
// threshold are dropped.
//
// Safe to call from any thread. Each line goes out whole: one write(2) to
// standard error (repeated only for the rest of a short write), or one call
// of the sink; sink calls are serialised.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::base {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Reads "debug", "info", "warn" or "error" in any letter case. Anything else
// fails with the error `unknown log level "x"`, the text quoted as in a log
// line.
[[nodiscard]] Result<LogLevel> parseLogLevel(std::string_view text);
[[nodiscard]] std::string_view logLevelName(LogLevel level);

// One key=value attribute. The constructors turn common types into text.
struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  LogAttr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, double v);
  LogAttr(std::string_view k, const Error& e) : key(k), value(e.text()) {}

  std::string key;
  std::string value;
};

// The error attribute: {"error", err.text()}.
inline LogAttr errAttr(const Error& e) { return LogAttr("error", e); }

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error at the given threshold.
  explicit Logger(LogLevel threshold = LogLevel::kInfo);
  // Writes each line (with its trailing line feed) to sink; for tests.
  Logger(LogLevel threshold, Sink sink);

  // Any thread, at any time; later lines see the new threshold.
  void setThreshold(LogLevel level);
  [[nodiscard]] bool enabled(LogLevel level) const;

  void log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    log(LogLevel::kDebug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    log(LogLevel::kInfo, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    log(LogLevel::kWarn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    log(LogLevel::kError, msg, attrs);
  }

 private:
  void emit(std::string_view line);

  std::atomic<int> threshold_;
  Sink sink_;
  std::mutex sinkMu_;  // one sink call at a time
};

// The process-wide logger (standard error, threshold info until set). It is
// never destroyed, so threads may still log while the process exits.
Logger& log();

// Formats one line without its line feed; exposed for tests.
[[nodiscard]] std::string formatLogLine(std::int64_t unixMillis, LogLevel level,
                                        std::string_view msg,
                                        std::initializer_list<LogAttr> attrs);

}  // namespace corvane::base
