// The batch reader against scripted reads, and the POSIX backend against
// real shells.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <thread>

#include "pty/manager.h"
#include "pty/pty.h"
#include "helpers.h"

namespace corvane::pty {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::Error;

// One scripted answer: a count (or readiness as 0/1), or an error text.
struct answer {
  std::size_t value = 0;
  const char* err = nullptr;
};
answer fail(const char* text) { return answer{0, text}; }

// A terminal whose reads and readiness answers follow a script, on a clock
// that moves only when readiness is asked (by the time asked for).
struct scripted {
  std::deque<answer> reads;
  std::deque<answer> readies;
  std::vector<std::size_t> asked;               // sizes offered to each read
  std::vector<std::chrono::nanoseconds> waits;  // durations given to ready
  Clock::time_point clock{};
  bool frozen = false;  // the clock stands still

  batchResult run(std::span<std::uint8_t> buf) {
    return readPTYBatch(
        buf,
        [this](std::span<std::uint8_t> b) -> base::Result<std::size_t> {
          asked.push_back(b.size());
          if (reads.empty()) return Error("unexpected read");
          const answer a = reads.front();
          reads.pop_front();
          if (a.err != nullptr) return Error(a.err);
          return a.value;
        },
        [this](std::chrono::nanoseconds d) -> base::Result<bool> {
          waits.push_back(d);
          if (!frozen) clock += d;
          if (readies.empty()) return Error("unexpected readiness probe");
          const answer a = readies.front();
          readies.pop_front();
          if (a.err != nullptr) return Error(a.err);
          return a.value != 0;
        },
        [this] { return clock; });
  }
};

TEST(ReadPTYBatch, JoinsABurstAndStopsWhereTheScriptSays) {
  struct Case {
    const char* name;
    std::vector<answer> reads;
    std::vector<answer> readies;
    std::size_t wantN;
    std::string wantErr;
  };
  const answer yes{1}, no{0};
  const Case kCases[] = {
      {"first read fails", {fail("boom")}, {}, 0, "boom"},
      {"first read gives nothing", {{0}}, {}, 0, ""},
      {"nothing more ready", {{10}, {20}}, {yes, no}, 30, ""},
      {"readiness error", {{10}}, {fail("poll")}, 10, "poll"},
      {"read error later", {{10}, fail("io")}, {yes}, 10, "io"},
      {"zero read later is the end", {{10}, {0}}, {yes}, 10, "EOF"},
      {"full buffer", {{4096}, {4096}, {4096}, {4096}}, {yes, yes, yes}, 16384, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    scripted s;
    s.reads.assign(c.reads.begin(), c.reads.end());
    s.readies.assign(c.readies.begin(), c.readies.end());
    std::vector<std::uint8_t> buf(kOutputBuffer);
    const batchResult r = s.run(buf);
    EXPECT_EQ(r.n, c.wantN);
    EXPECT_EQ(r.err.text(), c.wantErr);
    EXPECT_TRUE(s.reads.empty()) << "reads left over";
    EXPECT_TRUE(s.readies.empty()) << "readiness answers left over";
    for (std::size_t a : s.asked) EXPECT_LE(a, kReadChunk);
  }
}

TEST(ReadPTYBatch, WindowClosesFiveMillisecondsAfterTheFirstRead) {
  scripted s;
  for (int i = 0; i < 10; ++i) s.reads.push_back({10});
  for (int i = 0; i < 10; ++i) s.readies.push_back({1});
  std::vector<std::uint8_t> buf(kOutputBuffer);
  const batchResult r = s.run(buf);
  // Steps of at most 2 ms: 2 + 2 + 1 fill the window.
  EXPECT_EQ(s.waits, (std::vector<std::chrono::nanoseconds>{2ms, 2ms, 1ms}));
  EXPECT_EQ(r.n, 40u);
  EXPECT_FALSE(r.err);
}

TEST(ReadPTYBatch, LastReadIsCutToTheRoomLeft) {
  scripted s;
  s.frozen = true;
  s.reads = {{4096}, {4096}, {4096}, {4000}, {384}};
  s.readies = {{1}, {1}, {1}, {1}};
  std::vector<std::uint8_t> buf(kOutputBuffer);
  EXPECT_EQ(s.run(buf).n, kOutputBuffer);
  EXPECT_EQ(s.asked, (std::vector<std::size_t>{4096, 4096, 4096, 4096, 96}));
}

TEST(PosixShell, OnlyAnAbsoluteExecutableFile) {
  testing::ScratchDir dir;
  const std::string plain = (dir.path() / "plain").string();
  std::ofstream(plain) << "#!/bin/sh\n";
  const std::string exe = (dir.path() / "exe").string();
  std::ofstream(exe) << "#!/bin/sh\n";
  ::chmod(exe.c_str(), 0755);
  struct Case {
    std::string shell;
    std::string want;
  };
  const Case kCases[] = {
      {"", "/bin/sh"},
      {exe, exe},
      {"sh", "/bin/sh"},
      {plain, "/bin/sh"},
      {dir.path().string(), "/bin/sh"},
      {(dir.path() / "missing").string(), "/bin/sh"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shell);
    EXPECT_EQ(posixShell(c.shell), c.want);
  }
}

// Reads the terminal until its output holds needle or ends.
std::string readUntil(ptyHandle& p, std::string_view needle) {
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  while (out.find(needle) == std::string::npos) {
    auto n = p.Read(buf);
    if (!n) break;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

base::Status type(ptyHandle& p, std::string_view text) {
  const auto bytes = base::asBytes(text);
  auto n = p.Write(bytes);
  if (!n) return n.error();
  if (*n != bytes.size()) return Error("short write in test");
  return base::ok();
}

class Backend : public ::testing::Test {
 protected:
  std::shared_ptr<ptyHandle> start(std::vector<std::string> targets = {}, int cols = 80,
                                   int rows = 24) {
    auto p = startPTY(dir_.path().string(), cols, rows, targets);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : nullptr;
  }
  testing::ScratchDir dir_;
};

TEST_F(Backend, ExitCodesAndDeathBySignal) {
  struct Case {
    const char* command;
    std::int64_t want;
  };
  const Case kCases[] = {{"exit 0\n", 0}, {"exit 7\n", 7}, {"kill -KILL $$\n", 128 + 9}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    auto p = start();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(type(*p, c.command));
    readUntil(*p, "\x01never");  // to the end of output
    EXPECT_EQ(p->Wait(), c.want);
    ASSERT_TRUE(p->Close());
    ASSERT_TRUE(p->Close()) << "a second Close is harmless";
  }
}

TEST_F(Backend, ShellRunsInTheDirectoryWithTheSizeAndTarget) {
  ::setenv("default_target", "agent-own", 1);
  auto p = start({"ctl-1"}, 132, 43);
  ::unsetenv("default_target");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(type(*p, "echo dir=$(pwd) size=$(stty size) && env | grep -i '^default_target=' "
                       "| sed 's/^/env:/' && echo done-$((1+1))\n"));
  const std::string out = readUntil(*p, "done-2");
  EXPECT_NE(out.find("dir=" + dir_.path().string()), std::string::npos) << out;
  EXPECT_NE(out.find("size=43 132"), std::string::npos) << out;
  EXPECT_NE(out.find("env:DEFAULT_TARGET=ctl-1"), std::string::npos) << out;
  EXPECT_EQ(out.find("agent-own"), std::string::npos) << out;
  ASSERT_TRUE(p->Resize(100, 30));
  ASSERT_TRUE(type(*p, "echo now=$(stty size)-$((2+2))\n"));
  EXPECT_NE(readUntil(*p, "-4").find("now=30 100"), std::string::npos);
  p->Kill();
  EXPECT_EQ(p->Wait(), 128 + 9);
}

TEST_F(Backend, InvalidTargetGivesNoVariable) {
  ::setenv("DEFAULT_TARGET", "agent-own", 1);
  auto p = start({"has blank"});
  ::unsetenv("DEFAULT_TARGET");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(type(*p, "echo target=[${DEFAULT_TARGET-unset}]-$((3+3))\n"));
  EXPECT_NE(readUntil(*p, "-6").find("target=[unset]"), std::string::npos);
  p->Kill();
  EXPECT_EQ(p->Wait(), 128 + 9);
}

TEST_F(Backend, StartInAMissingDirectoryFails) {
  auto p = startPTY((dir_.path() / "missing").string(), 80, 24, {});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("chdir"), std::string::npos) << p.error().text();
}

TEST_F(Backend, CloseEndsABlockedReadAndLaterWrites) {
  auto p = start();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(type(*p, "echo up-$((1+1))\n"));
  readUntil(*p, "up-2");  // then only a prompt; nothing else will come
  std::jthread reader([&] {
    std::vector<std::uint8_t> buf(64);
    for (;;) {
      auto n = p->Read(buf);
      if (!n) {
        EXPECT_TRUE(base::is(n.error(), base::kEOF)) << n.error().text();
        return;
      }
    }
  });
  ASSERT_TRUE(p->Close());
  reader.join();
  EXPECT_FALSE(p->Write(base::asBytes("x")));
  p->Kill();
  EXPECT_EQ(p->Wait(), 128 + 9);
}

}  // namespace
}  // namespace corvane::pty
