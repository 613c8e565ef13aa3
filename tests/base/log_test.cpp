#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::base {
namespace {

// Collects what a Logger emits, one entry per sink call.
class LogSinkTest : public ::testing::Test {
 protected:
  Logger::Sink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The line without its time stamp, which the logger takes from the clock.
  static std::string afterTime(const std::string& line) {
    const auto sp = line.find(' ');
    return sp == std::string::npos ? line : line.substr(sp + 1);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

constexpr std::int64_t kExampleMillis = 1797230067123;  // 2026-12-14T06:34:27.123Z

TEST(FormatLogLineTest, TimeStamps) {
  struct Case {
    std::int64_t millis;
    const char* want;
  };
  static constexpr Case kCases[] = {
      {kExampleMillis, "2026-12-14T06:34:27.123Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1709251199999, "2024-02-29T23:59:59.999Z"},
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatLogLine(c.millis, LogLevel::kInfo, "m", {}),
              std::string("time=") + c.want + " level=info msg=m");
  }
  // Extreme inputs give some text and no undefined behaviour.
  for (std::int64_t m : {std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_FALSE(formatLogLine(m, LogLevel::kInfo, "m", {}).empty());
  }
}

TEST(FormatLogLineTest, LevelsAndAttributes) {
  EXPECT_EQ(formatLogLine(kExampleMillis, LogLevel::kInfo, "local IPC ready",
                          {{"path", "/run/x"}, {"peers", 3}, {"ok", true}}),
            "time=2026-12-14T06:34:27.123Z level=info msg=\"local IPC ready\" path=/run/x "
            "peers=3 ok=true");
  EXPECT_EQ(formatLogLine(kExampleMillis, LogLevel::kDebug, "a", {}),
            "time=2026-12-14T06:34:27.123Z level=debug msg=a");
  EXPECT_EQ(formatLogLine(kExampleMillis, LogLevel::kWarn, "a", {}),
            "time=2026-12-14T06:34:27.123Z level=warn msg=a");
  EXPECT_EQ(formatLogLine(kExampleMillis, LogLevel::kError, "a",
                          {errAttr(Error::wrap("corrupt config: ", kUnexpectedEOF))}),
            "time=2026-12-14T06:34:27.123Z level=error msg=a error=\"corrupt config: unexpected "
            "EOF\"");
}

TEST(FormatLogLineTest, ValueQuoting) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"path and punctuation", "C:\\Users\\x/y.txt,1:2", "C:\\Users\\x/y.txt,1:2"},
      {"empty", "", "\"\""},
      {"space", "a b", "\"a b\""},
      {"equals", "a=b", "\"a=b\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslash inside quotes", "a \\b", "\"a \\\\b\""},
      {"newline cannot split the line", "a\nlevel=error", "\"a\\nlevel=error\""},
      {"tab", "a\tb", "\"a\\tb\""},
      {"carriage return", "a\rb", "\"a\\rb\""},
      {"other control byte", std::string("a\x01z", 3), "\"a\\x01z\""},
      {"nul", std::string("a\0b", 3), "\"a\\x00b\""},
      {"delete", "a\x7f", "\"a\\x7f\""},
      {"printable UTF-8 stays raw", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
      {"invalid UTF-8", "a\xff", "\"a\\xff\""},
      {"truncated UTF-8", "a\xc3", "\"a\\xc3\""},
      {"no-break space", "a\xc2\xa0" "b", "\"a\\u00a0b\""},
      {"line separator", "a\xe2\x80\xa8" "b", "\"a\\u2028b\""},
      {"UTF-8 beside a space", "\xc3\xbc x", "\"\xc3\xbc x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatLogLine(0, LogLevel::kInfo, "m", {{"k", c.value}}),
              "time=1970-01-01T00:00:00.000Z level=info msg=m k=" + c.want);
    // The message follows the same rule.
    EXPECT_EQ(formatLogLine(0, LogLevel::kInfo, c.value, {}),
              "time=1970-01-01T00:00:00.000Z level=info msg=" + c.want);
  }
}

TEST(FormatLogLineTest, NumberAttributes) {
  struct Case {
    LogAttr attr;
    const char* want;
  };
  const Case cases[] = {
      {{"d", 0.1}, "0.1"},
      {{"d", 2.5}, "2.5"},
      {{"d", 100.0}, "100"},
      {{"d", 1e21}, "1e+21"},
      {{"d", -0.000123}, "-0.000123"},
      {{"i", -42}, "-42"},
      {{"u", 18446744073709551615ull}, "18446744073709551615"},
      {{"b", false}, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.attr.value, c.want);
  }
}

TEST(ParseLogLevelTest, Table) {
  struct Case {
    std::string text;
    bool ok;
    LogLevel want;
    const char* err;
  };
  const Case cases[] = {
      {"debug", true, LogLevel::kDebug, ""},
      {"INFO", true, LogLevel::kInfo, ""},
      {"Warn", true, LogLevel::kWarn, ""},
      {"eRRoR", true, LogLevel::kError, ""},
      {"warning", false, {}, "unknown log level \"warning\""},
      {"", false, {}, "unknown log level \"\""},
      {" info", false, {}, "unknown log level \" info\""},
      {"in\"fo\n", false, {}, "unknown log level \"in\\\"fo\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseLogLevel(c.text);
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.want);
      EXPECT_EQ(parseLogLevel(logLevelName(*r)).value(), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST_F(LogSinkTest, ThresholdDropsLowerLevels) {
  Logger logger(LogLevel::kInfo, sink());
  EXPECT_FALSE(logger.enabled(LogLevel::kDebug));
  EXPECT_TRUE(logger.enabled(LogLevel::kInfo));
  logger.debug("hidden");
  logger.info("shown", {{"n", 1}});
  logger.warn("also shown");

  logger.setThreshold(LogLevel::kError);
  logger.warn("hidden now");
  logger.error("failed", {errAttr(Error(kClosed))});

  logger.setThreshold(LogLevel::kDebug);
  logger.debug("visible again");

  const auto got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(afterTime(got[0]), "level=info msg=shown n=1\n");
  EXPECT_EQ(afterTime(got[1]), "level=warn msg=\"also shown\"\n");
  EXPECT_EQ(afterTime(got[2]), "level=error msg=failed error=\"use of closed object\"\n");
  EXPECT_EQ(afterTime(got[3]), "level=debug msg=\"visible again\"\n");
  for (const auto& line : got) EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
}

TEST_F(LogSinkTest, ConcurrentLinesStayWhole) {
  Logger logger(LogLevel::kInfo, sink());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logger.info("tick", {{"thread", t}, {"i", i}});
          if (t == 0 && i == kPerThread / 2) logger.setThreshold(LogLevel::kInfo);
        }
      });
    }
  }
  const auto got = lines();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& line : got) {
    ASSERT_EQ(line.back(), '\n');
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    ASSERT_NE(line.find("level=info msg=tick thread="), std::string::npos) << line;
  }
}

// The default logger writes each line to file descriptor 2.
class StderrCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    readEnd_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
    ::close(fds[1]);
  }
  void TearDown() override {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    if (readEnd_ >= 0) ::close(readEnd_);
  }
  // Restores fd 2 (closing the pipe's write end) and reads what was written.
  std::string drain() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(readEnd_, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int readEnd_ = -1;
  int saved_ = -1;
};

TEST_F(StderrCapture, WritesLinesToStandardError) {
  Logger logger(LogLevel::kWarn);
  logger.info("dropped");
  logger.warn("relay unreachable", {{"attempt", 3}});
  const std::string out = drain();
  ASSERT_EQ(out.rfind("time=", 0), 0u) << out;
  EXPECT_NE(out.find(" level=warn msg=\"relay unreachable\" attempt=3\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos);
}

TEST(GlobalLogTest, IsOneInstance) { EXPECT_EQ(&log(), &log()); }

}  // namespace
}  // namespace corvane::base
