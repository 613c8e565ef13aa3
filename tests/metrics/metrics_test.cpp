#include "metrics/metrics.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif
#include <bit>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/user.h"
#include "buildinfo/buildinfo.h"

namespace corvane::metrics {
namespace {

namespace json = base::json;
using base::Error;
using base::Result;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The members every description starts with, as written (keys in byte
// order put "arch" and "cxx" first, "os" later).
std::string arch() { return R"("arch":")" + std::string(buildinfo::kArch) + R"(")"; }
std::string cxx() { return R"("cxx":")" + std::string(buildinfo::Toolchain()) + R"(")"; }
std::string os() { return R"("os":")" + std::string(buildinfo::kOS) + R"(")"; }

TEST(MetricsTest, ClampAndRound) {
  struct Case {
    double in;
    double clamped;  // clamp(in)
    double rounded;  // round(in)
  };
  const Case kCases[] = {
      {100.04, 100, 100},   {100.05, 100, 100.1}, {37.25, 37.25, 37.3},
      {37.24, 37.24, 37.2}, {0.04, 0.04, 0},      {0, 0, 0},
      {-0.05, 0, -0.1},     {-0.04, 0, 0},        {-12, 0, -12},
      {1e300, 100, 1e300},  {kInf, 0, kInf},      {-kInf, 0, -kInf},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clamp(c.in), c.clamped);
    EXPECT_EQ(round(c.in), c.rounded);
    // -0.04 rounds to -0, which would be written "-0".
    EXPECT_FALSE(std::signbit(round(c.in)) && round(c.in) == 0) << "negative zero";
  }
  EXPECT_EQ(clamp(kNaN), 0);
  EXPECT_TRUE(std::isnan(round(kNaN)));
  // What a heartbeat does with a load: clamp, then round.
  EXPECT_EQ(round(clamp(100.04)), 100);
  EXPECT_EQ(round(clamp(-0.05)), 0);
}

TEST(MetricsTest, BoundedJSON) {
  struct Case {
    std::string name;
    json::Value value;
    std::size_t limit;
    std::string want;
  };
  const std::vector<Case> kCases = {
      {"fits", json::Object{{"b", 1}, {"a", "x"}}, 256, R"({"a":"x","b":1})"},
      {"exactly the limit", "abcd", 6, R"("abcd")"},
      {"one byte over", "abcd", 5, std::string(kTooLongText)},
      {"NaN cannot be encoded", json::Object{{"disk", kNaN}}, 256, "{}"},
      {"infinity cannot be encoded", kInf, 256, "{}"},
      {"a bad number text cannot be encoded", json::Value::number("1x"), 256, "{}"},
      {"unencodable wins over too long", json::Object{{"x", kNaN}}, 1, "{}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(boundedJSON(c.value, c.limit), c.want);
  }
}

TEST(MetricsTest, IsSysRequest) {
  struct Case {
    std::string k;
    bool want;
  };
  const Case kCases[] = {
      {"sys", true},
      {" sys ", true},
      {"sys\n", true},
      {"\t\r\n\v\fsys", true},
      {"\xC2\xA0sys\xE3\x80\x80", true},  // no-break and ideographic space
      {"\xE2\x80\xA8sys\xC2\x85", true},  // line separator, next line
      {"SYS", false},
      {"Sys", false},
      {"s ys", false},
      {"sys.", false},
      {"system", false},
      {"", false},
      {"   ", false},
      {"\xC2sys", false},  // a broken sequence is not white space
      {std::string("sys\0", 4), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.k));
    EXPECT_EQ(IsSysRequest(c.k), c.want);
  }
}

TEST(MetricsTest, PayloadWritesKindBeforeDescription) {
  const Payload p{"sys", R"({"os":"linux"})"};
  auto text = p.toJSON();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, R"({"k":"sys","d":"{\"os\":\"linux\"}"})");

  // Inside a message, whose own members are sorted, the record keeps k first.
  json::Object message{{"payload", p.toValue()}, {"a", 1}};
  EXPECT_EQ(*json::write(json::Value(message)),
            R"({"a":1,"payload":{"k":"sys","d":"{\"os\":\"linux\"}"}})");
}

// A Sampler whose measurements succeed with fixed figures unless a test
// breaks them, and which records the path the disk was measured at.
class SamplerTest : public testing::Test {
 protected:
  SamplerTest() : sampler_("/home/ada", "lab-7") {
    sampler_.cpuPercent = [] { return Result<double>(37.25); };
    sampler_.memoryPercent = [] { return Result<double>(100.04); };
    sampler_.diskUsage = [this](const std::string& path) -> Result<DiskUsage> {
      diskPath_ = path;
      return DiskUsage{.total = 500'000'000'000, .used = 206'250'000'000, .usedPercent = 41.25};
    };
    sampler_.uptime = [] { return Result<std::uint64_t>(86'400); };
    sampler_.platform = [] {
      return Result<PlatformInfo>(PlatformInfo{"Debian GNU/Linux 12", "debian", "12 (6.1.0)"});
    };
    sampler_.hostName = [] { return std::string("ws-01"); };
    sampler_.cpuCount = [] { return 8; };
  }

  static Error broken() { return Error("measurement failed"); }

  // The fixture's sampler under another display name.
  Sampler withName(std::string name) const {
    Sampler s(sampler_.home(), std::move(name));
    s.cpuPercent = sampler_.cpuPercent;
    s.memoryPercent = sampler_.memoryPercent;
    s.diskUsage = sampler_.diskUsage;
    s.uptime = sampler_.uptime;
    s.platform = sampler_.platform;
    s.hostName = sampler_.hostName;
    s.cpuCount = sampler_.cpuCount;
    return s;
  }

  Sampler sampler_;
  std::string diskPath_;
};

TEST_F(SamplerTest, SampleReportsEveryFigure) {
  const SampleResult r = sampler_.Sample();
  EXPECT_EQ(r.payload.K, "sys");
  EXPECT_EQ(r.payload.D, "{" + arch() + "," + cxx() + R"(,"disk":41.3,"name":"lab-7",)" + os() +
                             R"(,"up":86400})");
  EXPECT_EQ(r.cpu, 37.3);
  EXPECT_EQ(r.mem, 100);
  EXPECT_EQ(diskPath_, "/home/ada");
}

TEST_F(SamplerTest, SampleLeavesOutWhatFailed) {
  sampler_ = withName("");
  sampler_.cpuPercent = [] { return Result<double>(broken()); };
  sampler_.memoryPercent = [] { return Result<double>(broken()); };
  sampler_.diskUsage = [](const std::string&) { return Result<DiskUsage>(broken()); };
  sampler_.uptime = [] { return Result<std::uint64_t>(broken()); };
  const SampleResult r = sampler_.Sample();
  EXPECT_EQ(r.payload.D, "{" + arch() + "," + cxx() + "," + os() + "}");
  EXPECT_EQ(r.cpu, 0);
  EXPECT_EQ(r.mem, 0);
}

TEST_F(SamplerTest, SampleClampsLoads) {
  struct Case {
    double cpu, mem;
    double wantCPU, wantMem;
  };
  const Case kCases[] = {
      {kNaN, -3, 0, 0},
      {kInf, 250, 0, 100},
      {-kInf, 99.95, 0, 100},
      {0.05, 99.94, 0.1, 99.9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.cpu << " " << c.mem);
    sampler_.cpuPercent = [&] { return Result<double>(c.cpu); };
    sampler_.memoryPercent = [&] { return Result<double>(c.mem); };
    const SampleResult r = sampler_.Sample();
    EXPECT_EQ(r.cpu, c.wantCPU);
    EXPECT_EQ(r.mem, c.wantMem);
  }
}

TEST_F(SamplerTest, SampleLimitIs256Bytes) {
  // ,"name":"<name>" adds the name's length and 10 bytes.
  const std::size_t fits = kSampleLimit - withName("").Sample().payload.D.size() - 10;
  const std::string d = withName(std::string(fits, 'n')).Sample().payload.D;
  EXPECT_EQ(d.size(), kSampleLimit);
  EXPECT_TRUE(json::parse(d)) << d;

  EXPECT_EQ(withName(std::string(fits + 1, 'n')).Sample().payload.D,
            R"({"error":"system metadata exceeds protocol limit"})");
}

TEST_F(SamplerTest, DetailReportsEveryFigure) {
  EXPECT_EQ(
      sampler_.Detail(),
      "{" + arch() + R"(,"cpu_count":8,)" + cxx() +
          R"(,"disk_total_bytes":500000000000,"disk_used_bytes":206250000000,)"
          R"("family":"debian","hostname":"ws-01",)" +
          os() +
          R"json(,"platform":"Debian GNU/Linux 12","release":"12 (6.1.0)","uptime_s":86400})json");
  EXPECT_EQ(diskPath_, "/home/ada");
}

TEST_F(SamplerTest, DetailLeavesOutWhatFailed) {
  sampler_.platform = [] { return Result<PlatformInfo>(broken()); };
  sampler_.diskUsage = [](const std::string&) { return Result<DiskUsage>(broken()); };
  sampler_.uptime = [] { return Result<std::uint64_t>(broken()); };
  sampler_.hostName = [] { return std::string(); };
  EXPECT_EQ(sampler_.Detail(),
            "{" + arch() + R"(,"cpu_count":8,)" + cxx() + R"(,"hostname":"",)" + os() + "}");
}

TEST_F(SamplerTest, SamplerWithoutFunctionsMeasuresNothing) {
  const Sampler bare("/home/ada", "");
  // Only the members that are always there; what the missing processor
  // count reads as is no relay's concern (New always sets it).
  auto detail = json::parse(bare.Detail());
  ASSERT_TRUE(detail) << bare.Detail();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *detail->asObject()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "cpu_count", "cxx", "hostname", "os"}));
  EXPECT_EQ(*detail->find("hostname")->asString(), "");
  const SampleResult r = bare.Sample();
  EXPECT_EQ(r.payload.D, "{" + arch() + "," + cxx() + "," + os() + "}");
  EXPECT_EQ(r.cpu, 0);
}

TEST_F(SamplerTest, DetailLimitIs8192Bytes) {
  sampler_.hostName = [] { return std::string(8192, 'h'); };
  EXPECT_EQ(sampler_.Detail(), kTooLongText);
}

TEST(MetricsNewTest, HomeDefaultsToTheUsersHome) {
  EXPECT_EQ(New("/srv/data", "n").home(), "/srv/data");
  EXPECT_EQ(New("/srv/data", "n").name(), "n");
  if (auto home = base::userHomeDir(); home) {
    EXPECT_EQ(New("", "").home(), *home);
  }
}

// The real measurements of this machine: present and in range.
TEST(MetricsSystemTest, MeasuresThisMachine) {
  const Sampler s = New("/", "smoke");
  auto cpu = s.cpuPercent();
  ASSERT_TRUE(cpu) << cpu.error().text();
  EXPECT_GE(*cpu, 0);
  EXPECT_LE(*cpu, 100);
  auto mem = s.memoryPercent();
  ASSERT_TRUE(mem) << mem.error().text();
  EXPECT_GT(*mem, 0);
  EXPECT_LE(*mem, 100);
  auto disk = s.diskUsage("/");
  ASSERT_TRUE(disk) << disk.error().text();
  EXPECT_GT(disk->total, 0u);
  EXPECT_LE(disk->used, disk->total);
  EXPECT_GE(disk->usedPercent, 0);
  EXPECT_LE(disk->usedPercent, 100);
  auto up = s.uptime();
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_GT(*up, 0u);
  auto platform = s.platform();
  ASSERT_TRUE(platform) << platform.error().text();
  EXPECT_FALSE(platform->platform.empty());
  EXPECT_FALSE(platform->family.empty());
  EXPECT_GE(s.cpuCount(), 1);

  EXPECT_FALSE(s.diskUsage("/no/such/directory/here"));
  EXPECT_FALSE(s.diskUsage(""));

  // Both descriptions are JSON objects within their limits.
  const SampleResult r = s.Sample();
  auto d = json::parse(r.payload.D);
  ASSERT_TRUE(d) << r.payload.D;
  ASSERT_NE(d->find("os"), nullptr);
  EXPECT_EQ(*d->find("os")->asString(), buildinfo::kOS);
  EXPECT_NE(d->find("disk"), nullptr);
  EXPECT_NE(d->find("up"), nullptr);
  auto detail = json::parse(s.Detail());
  ASSERT_TRUE(detail) << s.Detail();
  // The processors this process may run on, as a relay reads them.
#ifdef _WIN32
  DWORD_PTR mine = 0;
  DWORD_PTR all = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &all));
  const int available = std::popcount(static_cast<std::uint64_t>(mine));
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const int available = CPU_COUNT(&set);
#endif
  ASSERT_NE(detail->find("cpu_count"), nullptr);
  EXPECT_EQ(detail->find("cpu_count")->asInt64(), available);
  EXPECT_NE(detail->find("platform"), nullptr);
}

}  // namespace
}  // namespace corvane::metrics
