#include "metrics/procfs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::metrics::procfs {
namespace {

constexpr std::string_view kStat =
    "cpu  10132153 290696 3084719 46828483 16683 0 25195 0 175628 0\n"
    "cpu0 1393280 32966 572056 13343292 6130 0 17875 0 23933 0\n"
    "cpu1 1335381 34231 555919 13379211 4039 0 4318 0 33016 0\n"
    "intr 1462898 35 0 0 0 0 0 0 0 1 0 0 0 0 0\n"
    "ctxt 4339367\n"
    "btime 1397022227\n"
    "processes 9873\n"
    "procs_running 2\n"
    "procs_blocked 0\n";

TEST(ProcfsTest, ParseStat) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<CpuTimes> want;  // nullopt: an error
  };
  const Case kCases[] = {
      // user..steal, guest left out; idle + iowait.
      {"a current kernel", std::string(kStat), CpuTimes{60377929, 46845166}},
      {"an old kernel with four columns", "cpu 10 20 30 40\n", CpuTimes{100, 40}},
      {"seven columns", "cpu 1 2 3 4 5 6 7\n", CpuTimes{28, 9}},
      {"guest columns do not count", "cpu 1 1 1 1 1 1 1 1 1000 1000\n", CpuTimes{8, 2}},
      {"no final line feed, tabs", "cpu\t1 2 3 4", CpuTimes{10, 4}},
      {"the aggregate line, not a per-processor one", "cpu0 9 9 9 9\ncpu 1 2 3 4\n",
       CpuTimes{10, 4}},
      {"no cpu line", "cpu0 1 2 3 4\nintr 5\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"three columns", "cpu 1 2 3\n", std::nullopt},
      {"not a number", "cpu 1 2 x 4\n", std::nullopt},
      {"negative", "cpu 1 -2 3 4\n", std::nullopt},
      {"out of range", "cpu 18446744073709551616 0 0 0\n", std::nullopt},
      {"sum out of range", "cpu 18446744073709551615 1 0 0\n", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseStat(c.text);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(ProcfsTest, BusyPercent) {
  struct Case {
    std::string name;
    CpuTimes before, after;
    double want;
  };
  const Case kCases[] = {
      {"a quarter busy", {1000, 600}, {1400, 900}, 25},
      {"since boot", {0, 0}, {200, 50}, 75},
      {"all idle", {100, 50}, {200, 150}, 0},
      {"all busy", {100, 50}, {200, 50}, 100},
      {"no time passed", {100, 50}, {100, 50}, 0},
      {"counters went backwards", {500, 100}, {400, 90}, 0},
      {"idle grew more than total", {100, 50}, {110, 80}, 0},
      {"idle went backwards", {100, 50}, {200, 40}, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(busyPercent(c.before, c.after), c.want);
  }
}

TEST(ProcfsTest, ParseMeminfo) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<double> want;
  };
  const Case kCases[] = {
      {"MemAvailable is what is free",
       "MemTotal:       16000000 kB\n"
       "MemFree:         1000000 kB\n"
       "MemAvailable:    4000000 kB\n"
       "Buffers:          500000 kB\n"
       "Cached:          1500000 kB\n"
       "SwapTotal:       2097148 kB\n",
       75},
      {"without MemAvailable: free, buffers and cache",
       "MemTotal:  16000000 kB\nMemFree: 2000000 kB\nBuffers: 1000000 kB\nCached: 5000000 kB\n",
       50},
      {"more available than total", "MemTotal: 100 kB\nMemAvailable: 200 kB\n", 0},
      {"nothing available", "MemTotal: 100 kB\nMemAvailable: 0 kB\n", 100},
      {"no line feed at the end", "MemAvailable: 25 kB\nMemTotal: 100 kB", 75},
      {"no MemTotal", "MemFree: 1 kB\nMemAvailable: 1 kB\n", std::nullopt},
      {"MemTotal of 0", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
      {"MemTotal not a number", "MemTotal: lots kB\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseMeminfo(c.text);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_DOUBLE_EQ(*got, *c.want);
  }
}

TEST(ProcfsTest, ParseUptime) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  const Case kCases[] = {
      {"350735.47 234388.90\n", 350735},
      {"0.99 1.00\n", 0},
      {"12", 12},
      {"  7.5 1", 7},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"abc 1.0", std::nullopt},
      {"-5.0 1.0", std::nullopt},
      {"1.x 1.0", std::nullopt},
      {".5 1.0", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto got = parseUptime(c.text);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(ProcfsTest, ParseOsRelease) {
  struct Case {
    std::string name;
    std::string text;
    std::string kernel;
    PlatformInfo want;
  };
  const Case kCases[] = {
      {"debian",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
       "NAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\n"
       "VERSION_CODENAME=bookworm\n"
       "ID=debian\n"
       "HOME_URL=\"https://www.debian.org/\"\n",
       "6.1.0-18-amd64",
       {"Debian GNU/Linux 12 (bookworm)", "debian", "12 (6.1.0-18-amd64)"}},
      {"a derivative names its family in ID_LIKE",
       "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\nID_LIKE=debian\n"
       "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\n",
       "5.15.0-97-generic",
       {"Ubuntu 22.04.4 LTS", "debian", "22.04 (5.15.0-97-generic)"}},
      {"the closest of several families",
       "NAME=\"Rocky Linux\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.3\"\n",
       "5.14.0",
       {"Rocky Linux", "rhel", "9.3 (5.14.0)"}},
      {"no VERSION_ID: the kernel alone",
       "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\n",
       "6.7.4-arch1-1",
       {"Arch Linux", "arch", "6.7.4-arch1-1"}},
      {"no kernel release: the version alone",
       "NAME=Alpine\nID=alpine\nVERSION_ID=3.19.1\n",
       "",
       {"Alpine", "alpine", "3.19.1"}},
      {"empty file: the documented defaults", "", "6.1.0", {"Linux", "linux", "6.1.0"}},
      {"quoting, escapes, comments and stray lines",
       "# comment\n\n  PRETTY_NAME='Single \"Quoted\"'  \nnot an assignment\n=x\n"
       "ID=\"my\\\"os\\\\\"\r\nVERSION_ID=\"\"\n",
       "k",
       {"Single \"Quoted\"", "my\"os\\", "k"}},
      {"empty values fall through",
       "PRETTY_NAME=\"\"\nNAME=Foo\nID_LIKE=\nID=foo\n",
       "k",
       {"Foo", "foo", "k"}},
      {"a later assignment wins", "NAME=A\nNAME=B\n", "", {"B", "linux", ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PlatformInfo got = parseOsRelease(c.text, c.kernel);
    EXPECT_EQ(got.platform, c.want.platform);
    EXPECT_EQ(got.family, c.want.family);
    EXPECT_EQ(got.release, c.want.release);
  }
}

}  // namespace
}  // namespace corvane::metrics::procfs
