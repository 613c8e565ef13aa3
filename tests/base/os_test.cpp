#include "base/os.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "support/files.h"

namespace corvane::base {
namespace {

// Reads path with a buffer of bufSize bytes; the bytes in order and how many
// pieces they came in.
struct Read {
  Status status;
  std::string bytes;
  int pieces = 0;
};
Read readAll(const std::filesystem::path& path, std::size_t bufSize) {
  Read r;
  std::vector<std::uint8_t> buf(bufSize);
  r.status = os::readFile(utf8Text(path), buf, [&r](std::span<const std::uint8_t> piece) {
    r.bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    ++r.pieces;
    return ok();
  });
  return r;
}

TEST(OsReadFileTest, HandsOverTheWholeFileInPiecesOfTheBuffer) {
  const testsupport::TempDir dir;
  std::string content(10'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  struct Case {
    std::string name;
    std::string content;
    std::size_t buf;
    int minPieces;
  };
  const std::vector<Case> cases = {
      {"empty", "", 64, 0},
      {"smaller than the buffer", "abc", 64, 1},
      {"many pieces", content, 4096, 3},
      // The name is UTF-8 text; on Windows it must not go through a code page.
      {"J\xC3\xBCrgen \xE2\x82\xAC", content, 1 << 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / fsPath(c.name);
    testsupport::writeFile(path, c.content);
    const Read r = readAll(path, c.buf);
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.bytes, c.content);
    EXPECT_GE(r.pieces, c.minPieces);
    const auto whole = os::readWholeFile(utf8Text(path));
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(*whole, c.content);
  }
}

TEST(OsReadFileTest, AMissingFileIsNotExistAndAnErrorFromTheCallerEndsTheReading) {
  const testsupport::TempDir dir;
  const Read missing = readAll(dir.path() / "absent", 64);
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(is(missing.status.error(), kNotExist)) << missing.status.error().text();
  EXPECT_NE(missing.status.error().text().find("absent"), std::string::npos);
  const auto whole = os::readWholeFile(utf8Text(dir.path() / "absent"));
  ASSERT_FALSE(whole);
  EXPECT_TRUE(is(whole.error(), kNotExist)) << whole.error().text();

  testsupport::writeFile(dir.path() / "f", std::string(1000, 'x'));
  std::array<std::uint8_t, 100> buf;
  int calls = 0;
  const Status st = os::readFile(utf8Text(dir.path() / "f"), buf, [&calls](auto) {
    return ++calls == 2 ? Status(Error("enough")) : ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "enough");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace corvane::base
