#include "flags.h"

#include <gtest/gtest.h>

namespace corvane::cmd {
namespace {

using Kind = ParseOutcome::Kind;

TEST(ParseFlags, Forms) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string error;
    std::function<void(const Flags&)> check;
  };
  const Case kCases[] = {
      {{}, Kind::kRun, "", [](const Flags& f) {
         EXPECT_FALSE(f.configPath);
         EXPECT_FALSE(f.overrides.server);
         EXPECT_FALSE(f.version);
       }},
      {{"-server", "a:1"}, Kind::kRun, "",
       [](const Flags& f) { EXPECT_EQ(f.overrides.server, "a:1"); }},
      {{"--server=a:1"}, Kind::kRun, "",
       [](const Flags& f) { EXPECT_EQ(f.overrides.server, "a:1"); }},
      {{"-server="}, Kind::kRun, "", [](const Flags& f) { EXPECT_EQ(f.overrides.server, ""); }},
      {{"-server", ""}, Kind::kRun, "", [](const Flags& f) { EXPECT_EQ(f.overrides.server, ""); }},
      {{"-insecure"}, Kind::kRun, "", [](const Flags& f) { EXPECT_EQ(f.overrides.insecure, true); }},
      {{"-insecure=false"}, Kind::kRun, "",
       [](const Flags& f) { EXPECT_EQ(f.overrides.insecure, false); }},
      {{"-insecure", "false"}, Kind::kRun, "",
       [](const Flags& f) {
         EXPECT_EQ(f.overrides.insecure, true) << "a boolean takes no separate value";
         EXPECT_EQ(f.rest, std::vector<std::string>{"false"});
       }},
      {{"-file-root", "/a", "--file-root=/b", "-file-root", "/a"}, Kind::kRun, "",
       [](const Flags& f) {
         EXPECT_EQ(f.overrides.fileRoots, (std::vector<std::string>{"/a", "/b", "/a"}));
       }},
      {{"-max-file", "0x10"}, Kind::kRun, "",
       [](const Flags& f) { EXPECT_EQ(f.overrides.maxFile, 16); }},
      {{"-server", "a:1", "-server", "b:2"}, Kind::kRun, "",
       [](const Flags& f) { EXPECT_EQ(f.overrides.server, "b:2") << "the last one counts"; }},
      {{"-version", "-config", "/c.json", "-resource-store", "/s"}, Kind::kRun, "",
       [](const Flags& f) {
         EXPECT_TRUE(f.version);
         EXPECT_EQ(f.configPath, "/c.json");
         EXPECT_EQ(f.resourceStore, "/s");
       }},
      {{"-owner", "x", "stop", "-server", "a:1"}, Kind::kRun, "",
       [](const Flags& f) {
         EXPECT_EQ(f.overrides.owner, "x");
         EXPECT_FALSE(f.overrides.server) << "parsing stops at the first non-flag";
         EXPECT_EQ(f.rest, (std::vector<std::string>{"stop", "-server", "a:1"}));
       }},
      {{"--", "-server", "a:1"}, Kind::kRun, "",
       [](const Flags& f) { EXPECT_FALSE(f.overrides.server); }},
      {{"-", "-server"}, Kind::kRun, "",
       [](const Flags& f) { EXPECT_EQ(f.rest.size(), 2u); }},
      {{"-h"}, Kind::kHelp, "", nullptr},
      {{"--help"}, Kind::kHelp, "", nullptr},
      {{"-nope"}, Kind::kError, "flag provided but not defined: -nope", nullptr},
      {{"-server"}, Kind::kError, "flag needs an argument: -server", nullptr},
      {{"-max-file", "big"}, Kind::kError, "invalid value \"big\" for flag -max-file: parse error",
       nullptr},
      {{"-max-file", "9223372036854775808"}, Kind::kError,
       "invalid value \"9223372036854775808\" for flag -max-file: value out of range", nullptr},
      {{"-insecure=maybe"}, Kind::kError,
       "invalid boolean value \"maybe\" for -insecure: parse error", nullptr},
      {{"---server=a"}, Kind::kError, "bad flag syntax: ---server=a", nullptr},
      {{"-=x"}, Kind::kError, "bad flag syntax: -=x", nullptr},
  };
  for (const Case& c : kCases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    const ParseOutcome out = parseFlags(c.args, "/home/u/.config/corvane/agent.json");
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.error, c.error);
    if (c.check) c.check(out.flags);
  }
}

TEST(ParseFlags, Integers) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
    bool outOfRange = false;
  };
  const Case kCases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0x1F", 31},
      {"0o17", 15},
      {"017", 15},
      {"0_17", 15},
      {"0b101", 5},
      {"0x_1f", 31},
      {"1_000", 1000},
      {"_1", std::nullopt},
      {"1__0", std::nullopt},
      {"0x1f_", std::nullopt},
      {"0x", std::nullopt},
      {"08", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt, true},
      {"-9223372036854775809", std::nullopt, true},
      {"0x1_0000_0000_0000_0000", std::nullopt, true},
      {"99999999999999999999x", std::nullopt},  // malformed wins over range
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    const FlagInt got = parseFlagInt(c.in);
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(got.outOfRange, c.outOfRange);
  }
}

TEST(Usage, ListsEveryFlagInNameOrderWithKindAndDefault) {
  const std::string u = usage("/home/u/.config/corvane/agent.json");
  EXPECT_EQ(u.rfind("Usage of corvane-agent:\n", 0), 0u);
  EXPECT_NE(u.find("  -allow-delete\n    \tallow Sync v1 --delete to remove files on this endpoint\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -config string\n    \tagent configuration path (default "
                   "\"/home/u/.config/corvane/agent.json\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -max-file int\n    \tmaximum File v1 size in bytes\n"), std::string::npos);
  EXPECT_NE(u.find("  -file-root value\n    \tallowed absolute File v1 root (repeatable)\n"),
            std::string::npos);
  const char* kOrder[] = {"-allow-delete", "-allow-exec", "-ca ", "-cert-fingerprint", "-config",
                          "-file-root", "-insecure", "-ipc", "-log-level", "-max-file", "-name",
                          "-owner", "-resource-store", "-server", "-version"};
  std::size_t last = 0;
  for (const char* name : kOrder) {
    const auto at = u.find(std::string("  ") + name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_EQ(usage("").find("(default"), std::string::npos);
}

}  // namespace
}  // namespace corvane::cmd
