// Directory browsing on Windows, through Handle: paths with drive letters
// in any case, the read-only attribute as the mode, empty owner and group,
// and the root boundary.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dirservice/service.h"
#include "support/files.h"
#include "support/windows.h"

namespace corvane::dirservice {
namespace {

namespace json = base::json;
using protocol::Message;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  return s;
}

//   root/{b, A (read-only), z/, .git/}     outside/
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / L"root";
    std::filesystem::create_directories(root_ / L"z");
    std::filesystem::create_directories(root_ / L".git");
    std::filesystem::create_directories(dir_.path() / L"outside");
    testsupport::writeFile(root_ / L"b", "bb");
    testsupport::writeFile(root_ / L"A", "a");
    ::SetFileAttributesW((root_ / L"A").c_str(), FILE_ATTRIBUTE_READONLY);
    svc_ = Service::New(
        [this](const Message& m) {
          sent_.push_back(m);
          return base::ok();
        },
        testsupport::utf8(root_.native()));
  }
  void TearDown() override { ::SetFileAttributesW((root_ / L"A").c_str(), FILE_ATTRIBUTE_NORMAL); }

  json::Value request(std::string_view op, std::string_view path) {
    Message m{{"type", "fs_op"}, {"op", op}, {"path", path}};
    sent_.clear();
    EXPECT_TRUE(svc_->Handle(m));
    EXPECT_EQ(sent_.size(), 1u) << "exactly one reply";
    if (sent_.empty()) return {};
    auto text = json::write(json::Value(sent_.front()));
    auto v = json::parse(*text);
    return v ? *v : json::Value();
  }
  static std::string str(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->asString() != nullptr ? *m->asString() : "<absent>";
  }

  testsupport::TempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<Service> svc_;
  std::vector<Message> sent_;
};

TEST_F(ServiceTest, ListsDirectoriesFirstWithModesFromTheReadOnlyAttribute) {
  const json::Value r = request("list", ".");
  SCOPED_TRACE(*json::write(r));
  const json::Value* data = r.find("data");
  ASSERT_NE(data, nullptr);
  ASSERT_NE(data->asArray(), nullptr);
  const auto& items = *data->asArray();
  ASSERT_EQ(items.size(), 3u);
  struct Want {
    const char* name;
    const char* type;
    const char* mode;
  };
  const Want kWant[] = {{"z", "directory", "rwxrwxrwx"},
                        {"A", "file", "r--r--r--"},
                        {"b", "file", "rw-rw-rw-"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(str(items[i], "name"), kWant[i].name);
    EXPECT_EQ(str(items[i], "type"), kWant[i].type);
    EXPECT_EQ(str(items[i], "mode"), kWant[i].mode);
    EXPECT_EQ(str(items[i], "owner"), "");
    EXPECT_EQ(str(items[i], "group"), "");
  }
  EXPECT_EQ(lower(str(items[2], "path")), lower(testsupport::utf8((root_ / L"b").native())));
}

TEST_F(ServiceTest, AbsolutePathsInAnyCaseInsideTheRootOnly) {
  const json::Value cd = request("cd", upper(testsupport::utf8((root_ / L"z").native())));
  SCOPED_TRACE(*json::write(cd));
  EXPECT_EQ(lower(str(cd, "path")), lower(testsupport::utf8((root_ / L"z").native())));
  const std::string outside[] = {"..\\..", testsupport::utf8((dir_.path() / L"outside").native()),
                                 "..\\..\\outside", "C:\\Windows"};
  for (const std::string& p : outside) {
    const json::Value r = request("stat", p);
    SCOPED_TRACE(*json::write(r));
    EXPECT_EQ(str(r, "error_msg"), "path outside directory root");
  }
  // A device path is no absolute path: it names an impossible entry below
  // the current directory and is refused as such, never reaching C:\Windows.
  const json::Value device = request("stat", "\\\\?\\C:\\Windows");
  SCOPED_TRACE(*json::write(device));
  EXPECT_FALSE(str(device, "error").empty());
}

}  // namespace
}  // namespace corvane::dirservice
