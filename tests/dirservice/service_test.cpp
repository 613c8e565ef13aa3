// The directory service against real directories, through Handle.
#include "dirservice/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/timestamp.h"

namespace corvane::dirservice {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using protocol::Message;

// The home as the system reports it is a link to the real directory, so the
// unresolved and the resolved root differ:
//   real/order/{b, A, z/, .git/}
//   real/links/{d/, e-link -> d, f}
//   real/in -> real/order/z     out -> ../outside     empty/
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The temporary directory itself may lie behind a link.
    tmp_ = fs::canonical(tmpl);
    real_ = tmp_ / "real";
    home_ = tmp_ / "home";
    fs::create_directories(real_ / "order" / "z");
    fs::create_directories(real_ / "order" / ".git");
    std::ofstream(real_ / "order" / "b") << "bb";
    std::ofstream(real_ / "order" / "A") << "a";
    fs::create_directories(real_ / "links" / "d");
    fs::create_symlink("d", real_ / "links" / "e-link");
    std::ofstream(real_ / "links" / "f") << "f";
    fs::create_directories(real_ / "empty");
    fs::create_directories(tmp_ / "outside");
    fs::create_symlink(real_ / "order" / "z", real_ / "in");
    fs::create_symlink("../outside", real_ / "out");
    fs::create_symlink(real_, home_);
    svc_ = Service::New([this](const Message& m) {
      sent_.push_back(m);
      return base::ok();
    }, home_.string());
  }
  void TearDown() override {
    fs::permissions(real_ / "empty", fs::perms::owner_all);
    fs::remove_all(tmp_);
  }

  // Sends one request and returns the reply, re-read from its JSON text the
  // way the relay sees it.
  json::Value request(Message m) {
    m["type"] = "fs_op";
    sent_.clear();
    EXPECT_TRUE(svc_->Handle(m));
    EXPECT_EQ(sent_.size(), 1u) << "exactly one reply";
    if (sent_.empty()) return {};
    auto text = json::write(json::Value(sent_.front()));
    EXPECT_TRUE(text);
    auto v = json::parse(*text);
    EXPECT_TRUE(v);
    return v ? *v : json::Value();
  }
  json::Value request(std::string_view op, std::string_view path) {
    return request(Message{{"op", op}, {"path", path}});
  }

  static std::string str(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->asString() != nullptr ? *m->asString() : "<absent>";
  }
  static std::vector<std::string> names(const json::Value& reply) {
    std::vector<std::string> out;
    const json::Value* data = reply.find("data");
    if (data == nullptr || data->asArray() == nullptr) return {"<no array>"};
    for (const json::Value& e : *data->asArray()) out.push_back(str(e, "name"));
    return out;
  }

  fs::path tmp_, real_, home_;
  std::unique_ptr<Service> svc_;
  std::vector<Message> sent_;
};

TEST_F(ServiceTest, RootIsResolvedAndTheInputRootKept) {
  EXPECT_EQ(svc_->root(), real_.string());
  EXPECT_EQ(svc_->inputRoot(), home_.string());
}

TEST_F(ServiceTest, ListOrdersDirectoriesFirstThenNamesWithoutCase) {
  ::chmod((real_ / "order" / "A").c_str(), 0640);
  const json::Value r = request("list", "order");
  EXPECT_EQ(*r.find("success")->asBool(), true);
  EXPECT_EQ(str(r, "op"), "list");
  EXPECT_EQ(str(r, "path"), "order");
  EXPECT_EQ(names(r), (std::vector<std::string>{"z", "A", "b"})) << ".git is hidden";

  const json::Array& data = *r.find("data")->asArray();
  EXPECT_EQ(str(data[0], "type"), "directory");
  EXPECT_EQ(str(data[0], "path"), (real_ / "order" / "z").string());
  const json::Value& a = data[1];
  EXPECT_EQ(str(a, "type"), "file");
  EXPECT_EQ(a.find("size")->asInt64(), 1);
  EXPECT_EQ(str(a, "mode"), "rw-r-----");
  EXPECT_EQ(*a.find("is_symlink")->asBool(), false);
  EXPECT_EQ(a.find("symlink_target"), nullptr);
  EXPECT_NE(str(a, "owner"), "<absent>");
  EXPECT_NE(str(a, "group"), "<absent>");
  auto when = base::parseRFC3339(str(a, "modified_time"));
  ASSERT_TRUE(when) << str(a, "modified_time");
  struct stat st {};
  ASSERT_EQ(::stat((real_ / "order" / "A").c_str(), &st), 0);
  EXPECT_EQ(when->unixSeconds, st.st_mtim.tv_sec);
  EXPECT_EQ(when->nanos, st.st_mtim.tv_nsec);
}

TEST_F(ServiceTest, NamesAreOrderedByTheirUnicodeLowerCase) {
  // Names as created, and the listing's names in order as the relay reads
  // them (the JSON text carries U+FFFD for bytes that are not UTF-8).
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<std::string> created;
    std::vector<std::string> listed;
  };
  const Case kCases[] = {
      {"accented Latin", {"\u00C9zra", "\u00E9a", "Zoe"}, {"Zoe", "\u00E9a", "\u00C9zra"}},
      {"Greek", {"\u03A9mega", "\u03B1lpha", "\u0392eta"},
       {"\u03B1lpha", "\u0392eta", "\u03A9mega"}},
      {"Cyrillic", {"\u042F\u0431\u043B\u043E\u043A\u043E", "\u0430\u0440\u0431\u0443\u0437",
                    "\u0414\u044B\u043D\u044F"},
       {"\u0430\u0440\u0431\u0443\u0437", "\u0414\u044B\u043D\u044F",
        "\u042F\u0431\u043B\u043E\u043A\u043E"}},
      // The letter before a stray byte is still lowered and the byte kept,
      // so these two differ by their last byte alone.
      {"not UTF-8", {"\u03A9\xFF", "\u03C9\xFE", "\xE9t\xE9", "\u00C9sope"},
       {"\u00C9sope", "\u03C9" + bad, "\u03A9" + bad, bad + "t" + bad}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = real_ / "unicode";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string& n : c.created) std::ofstream(dir / n) << "x";
    EXPECT_EQ(names(request("list", dir.string())), c.listed);
  }
}

TEST_F(ServiceTest, LinksAreListedAsLinksAmongTheFiles) {
  const json::Value r = request("list", real_.string() + "/links");
  EXPECT_EQ(names(r), (std::vector<std::string>{"d", "e-link", "f"}));
  const json::Value& link = (*r.find("data")->asArray())[1];
  EXPECT_EQ(str(link, "type"), "link");
  EXPECT_EQ(*link.find("is_symlink")->asBool(), true);
  EXPECT_EQ(str(link, "symlink_target"), "d");

  // The root's own links, to a directory inside and to one outside.
  const json::Value root = request("list", "");
  EXPECT_EQ(names(root), (std::vector<std::string>{"empty", "links", "order", "in", "out"}));
}

TEST_F(ServiceTest, EmptyDirectoryListsAnEmptyArray) {
  const json::Value r = request("list", "empty");
  EXPECT_EQ(*r.find("success")->asBool(), true);
  ASSERT_NE(r.find("data")->asArray(), nullptr);
  EXPECT_TRUE(r.find("data")->asArray()->empty());
}

TEST_F(ServiceTest, Failures) {
  struct Case {
    Message request;
    const char* error;
    const char* errorMsg;  // nullptr: the platform's text
  };
  const Case kCases[] = {
      {{{"op", "cd"}, {"path", ".."}}, "access_denied", "path outside directory root"},
      {{{"op", "stat"}, {"path", "out"}}, "access_denied", "path outside directory root"},
      {{{"op", "list"}, {"path", "out/"}}, "access_denied", "path outside directory root"},
      {{{"op", "list"}, {"path", "/etc"}}, "access_denied", "path outside directory root"},
      {{{"op", "stat"}, {"path", "order/../../x"}}, "access_denied",
       "path outside directory root"},
      {{{"op", "stat"}, {"path", std::string("a\0b", 3)}}, "access_denied",
       "path outside directory root"},
      {{{"op", "stat"}, {"path", "missing"}}, "not_found", nullptr},
      {{{"op", "cd"}, {"path", "order/b"}}, "invalid_operation", "not a directory"},
      {{{"op", "list"}, {"path", "order/b"}}, "invalid_operation", "not a directory"},
      {{{"op", "LIST"}, {"path", "order"}}, "invalid_operation", "unknown directory operation"},
      {{{"path", "order"}}, "invalid_operation", "unknown directory operation"},
      {{{"op", 7}}, "invalid_operation", "unknown directory operation"},
  };
  for (const Case& c : kCases) {
    const json::Value r = request(c.request);
    SCOPED_TRACE(*json::write(r));
    EXPECT_EQ(*r.find("success")->asBool(), false);
    EXPECT_EQ(str(r, "error"), c.error);
    if (c.errorMsg != nullptr) {
      EXPECT_EQ(str(r, "error_msg"), c.errorMsg);
    } else {
      EXPECT_NE(str(r, "error_msg"), "<absent>");
    }
    EXPECT_EQ(r.find("data"), nullptr);
  }
  // A failed "cd" leaves the current directory where it was.
  EXPECT_EQ(str(request("pwd", ""), "path"), real_.string());
}

TEST_F(ServiceTest, PermissionRefusedByTheSystemIsAccessDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  fs::permissions(real_ / "empty", fs::perms::none);
  const json::Value r = request("list", "empty");
  EXPECT_EQ(str(r, "error"), "access_denied");
  EXPECT_NE(str(r, "error_msg"), "path outside directory root");
}

TEST_F(ServiceTest, CdThroughALinkInsideTheRootThenRelativePaths) {
  const json::Value cd = request("cd", "in");
  EXPECT_EQ(*cd.find("success")->asBool(), true);
  EXPECT_EQ(str(cd, "path"), (real_ / "order" / "z").string()) << "the resolved path";
  EXPECT_EQ(str(request("pwd", "ignored"), "path"), (real_ / "order" / "z").string());

  // Relative paths now start from the current directory, not the root.
  const json::Value up = request("list", "..");
  EXPECT_EQ(names(up), (std::vector<std::string>{"z", "A", "b"}));
  const json::Value here = request(Message{{"op", "stat"}});
  EXPECT_EQ(str(here, "path"), ".") << "a missing path means the current directory";
  EXPECT_EQ(str(*here.find("data"), "name"), "z");
  EXPECT_EQ(str(*here.find("data"), "type"), "directory");
}

TEST_F(ServiceTest, AbsolutePathsUnderTheUnresolvedHome) {
  const json::Value r = request("list", (home_ / "order").string());
  EXPECT_EQ(names(r), (std::vector<std::string>{"z", "A", "b"}));
  EXPECT_EQ(str((*r.find("data")->asArray())[0], "path"), (real_ / "order" / "z").string());

  const json::Value cd = request("cd", home_.string() + "/links/./d");
  EXPECT_EQ(str(cd, "path"), (real_ / "links" / "d").string());

  // The root itself, and a link inside reported as its destination.
  const json::Value root = request("stat", home_.string());
  EXPECT_EQ(*root.find("success")->asBool(), true);
  EXPECT_EQ(str(*root.find("data"), "name"), "real");
  EXPECT_EQ(str(*root.find("data"), "path"), real_.string());
  const json::Value link = request("stat", "/" + real_.string() + "/links/e-link");
  EXPECT_EQ(str(*link.find("data"), "type"), "directory");
  EXPECT_EQ(*link.find("data")->find("is_symlink")->asBool(), false);
}

TEST_F(ServiceTest, OtherMessagesAreNotClaimed) {
  sent_.clear();
  EXPECT_FALSE(svc_->Handle({{"type", "fs_result"}}));
  EXPECT_FALSE(svc_->Handle({{"type", 5}}));
  EXPECT_FALSE(svc_->Handle({}));
  EXPECT_TRUE(sent_.empty());
}

TEST_F(ServiceTest, EmptyRootMeansTheHomeDirectory) {
  const char* old = std::getenv("HOME");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("HOME", home_.c_str(), 1);
  auto svc = Service::New([](const Message&) { return base::ok(); }, "");
  if (old != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(svc->inputRoot(), home_.string());
  EXPECT_EQ(svc->root(), real_.string());
}

TEST(ModeString, NinePermissionCharacters) {
  struct Case {
    std::uint32_t perm;
    const char* text;
  };
  const Case kCases[] = {{0, "---------"},  {0400, "r--------"}, {01, "--------x"},
                         {0754, "rwxr-xr--"}, {0777, "rwxrwxrwx"}, {04755, "rwxr-xr-x"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.perm);
    EXPECT_EQ(modeString(c.perm), c.text);
  }
}

}  // namespace
}  // namespace corvane::dirservice
