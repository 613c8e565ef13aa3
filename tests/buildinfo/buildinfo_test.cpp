#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace corvane::buildinfo {
namespace {

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(VersionText, Forms) {
  const std::string target = std::string(kOS) + "/" + std::string(kArch);
  struct Case {
    const char* name;
    Parts parts;
    std::string shortText;
    std::string fullText;
  };
  const Case kCases[] = {
      {"clean stamped build",
       {"1a2b3c4d5e6f", "2026-12-14T06:00:00Z", false, "g++ 12.2.0", kHash},
       "0.1.0 (git 1a2b3c4, g++ 12.2.0, " + target + ") sha256=0123456789abcdef",
       "0.1.0 (git 1a2b3c4, g++ 12.2.0, " + target +
           ") sha256=0123456789abcdef\ncommitted 2026-12-14T06:00:00Z\nsha256    " + kHash},
      {"dirty tree",
       {"1a2b3c4d5e6f", "", true, "g++ 12.2.0", kHash},
       "0.1.0 (git 1a2b3c4 dirty, g++ 12.2.0, " + target + ") sha256=0123456789abcdef",
       "0.1.0 (git 1a2b3c4 dirty, g++ 12.2.0, " + target + ") sha256=0123456789abcdef\nsha256    " +
           kHash},
      {"no stamp, no hash",
       {"", "", false, "g++ 12.2.0", "unavailable"},
       "0.1.0 (g++ 12.2.0, " + target + ") sha256=unavailable",
       "0.1.0 (g++ 12.2.0, " + target + ") sha256=unavailable\nsha256    unavailable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatShort(c.parts), c.shortText);
    EXPECT_EQ(formatFull(c.parts), c.fullText);
  }
}

TEST(VersionText, ThisBuild) {
  EXPECT_EQ(kOS, CORVANE_TEST_TARGET_OS);
  EXPECT_EQ(SelfSHA256().size(), 64u) << "the test binary can hash itself";
  EXPECT_EQ(Short().rfind("0.1.0 (", 0), 0u);
  EXPECT_EQ(Full().rfind(Short(), 0), 0u);
  EXPECT_NE(Toolchain().find("12."), std::string_view::npos) << Toolchain();
  if (!Revision().empty()) {
    EXPECT_EQ(Revision().size(), 40u);
  }
}

}  // namespace
}  // namespace corvane::buildinfo
