// The file transfer endpoint with real files in temporary directories, the
// real relay connection and data stream manager, and the project's test relay
// playing the controller.
#include "file/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "support/files.h"
#include "support/streams.h"
#include "support/wait.h"
#include "testrelay/relay.h"
#include "transport/client.h"

namespace corvane::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::CVDSHeader;
using protocol::Message;
namespace json = base::json;

base::Context ctx(std::chrono::milliseconds d = 20s) {
  return base::Context::background().withTimeout(d);
}

std::string idText(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

std::string sha(std::string_view content) { return base::hexEncode(base::sha256(content)); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

CVDSHeader header(const std::string& id, std::uint64_t length,
                  std::uint8_t direction = protocol::kCVDSDirectionPush) {
  CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = direction;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID = *base::Uuid::parseCanonical(id);
  h.Length = length;
  return h;
}

using corvane::testsupport::readFile;
using corvane::testsupport::writeFile;

std::string str(const Message& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end() || it->second.asString() == nullptr) return "<absent>";
  return *it->second.asString();
}

std::optional<std::int64_t> num(const Message& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? std::nullopt : it->second.asInt64();
}

// Names in dir (temporary files included), sorted.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// How the relay saw a stream it wrote end.
bool resetByAgent(quic::Stream& s) {
  std::uint8_t buf[256];
  for (;;) {
    auto n = s.read(ctx(10s), buf);
    if (n) continue;
    return base::is(n.error(), quic::kStreamReset) && s.peerResetCode() == 257u;
  }
}

// A root and an outside directory, the relay, a client connected to it, and
// the data stream manager and file service of that connection.
class FileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ / "root";
    outside_ = tmp_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  void TearDown() override {
    if (service_) {
      service_->Close();
      EXPECT_TRUE(service_->WaitIdle(ctx()));
    }
    if (manager_) manager_->Close();
    if (client_) client_->Close();
    fs::remove_all(tmp_);
  }

  void connect(datastream::Limits limits = {}, std::int64_t max = 1 << 26) {
    auto relay = testrelay::Relay::start({});
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
    auto client =
        transport::Client::Dial(ctx(), {relay_->address(), false, "", relay_->fingerprint()});
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
    auto session = relay_->acceptAgent(ctx());
    ASSERT_TRUE(session) << session.error().text();
    session_ = std::move(*session);
    ASSERT_TRUE(client_->Send(Message{{"type", "hello"}}));
    ASSERT_TRUE(session_->receive(ctx()));

    service_ = Service::New([c = client_.get()](const Message& m) { return c->Send(m); },
                            {root_.string()}, max);
    manager_ = std::make_shared<datastream::Manager>(
        [c = client_.get()](const base::Context& x) { return c->OpenStream(x); },
        // Weak, as in the supervisor: the service owns the manager.
        [w = std::weak_ptr<Service>(service_)](const CVDSHeader& h,
                                               datastream::ExactReader& r) -> base::Status {
          auto s = w.lock();
          if (!s) return base::Error("service gone");
          return s->Receive(h, r);
        },
        static_cast<std::uint64_t>(max), limits);
    service_->SetDataStreams(manager_);
    client_->SetDataHandler([m = manager_](transport::StreamPtr s, std::array<std::uint8_t, 4> p) {
      m->Incoming(s, p);
    });
  }

  // Delivers a message to the service as the supervisor's dispatch would.
  void handle(const Message& m) { ASSERT_TRUE(service_->Handle(m)); }

  Message pushOffer(const std::string& id, const fs::path& path, std::string_view content) {
    return Message{{"type", "file_offer"},
                   {"request_id", id},
                   {"direction", "push"},
                   {"path", path.string()},
                   {"size", static_cast<std::int64_t>(content.size())},
                   {"sha256", sha(content)}};
  }

  // The next message for id; those for other transfers are kept for later.
  Message next(const std::string& id) {
    for (auto it = later_.begin(); it != later_.end(); ++it) {
      if (str(*it, "request_id") == id) {
        Message m = *it;
        later_.erase(it);
        return m;
      }
    }
    for (;;) {
      auto m = session_->receive(ctx());
      EXPECT_TRUE(m) << m.error().text();
      if (!m) return {};
      if (str(*m, "request_id") == id) return *m;
      later_.push_back(*m);
    }
  }

  // Opens the data stream of a push and writes bytes; finishes it unless
  // told not to.
  std::shared_ptr<quic::Stream> stream(const std::string& id, std::uint64_t length,
                                       std::string_view bytes, bool fin = true) {
    auto s = session_->openDataStream(ctx(), header(id, length));
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return nullptr;
    if (!bytes.empty()) {
      EXPECT_TRUE(testsupport::doneOrRefused((*s)->write(ctx(), base::asBytes(bytes))));
    }
    if (fin) {
      EXPECT_TRUE(testsupport::doneOrRefused((*s)->finish()));
    }
    return *s;
  }

  // Waits until the one temporary file in the root holds bytes: Receive is
  // running.
  void waitForTemporaryBytes() {
    EXPECT_TRUE(testsupport::waitUntil([&] {
      for (const auto& e : fs::directory_iterator(root_)) {
        std::error_code ec;
        if (e.path().filename().string().find(".corvcp-") != std::string::npos &&
            fs::file_size(e.path(), ec) > 0) {
          return true;
        }
      }
      return false;
    })) << "no bytes arrived";
  }

  // A push that was offered and accepted.
  void accepted(const Message& offer) {
    handle(offer);
    const Message a = next(str(offer, "request_id"));
    ASSERT_EQ(str(a, "type"), "file_accept") << str(a, "code") << " " << str(a, "message");
    EXPECT_EQ(num(a, "offset"), 0);
  }

  fs::path tmp_, root_, outside_;
  std::unique_ptr<testrelay::Relay> relay_;
  std::unique_ptr<transport::Client> client_;
  std::unique_ptr<testrelay::AgentSession> session_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<datastream::Manager> manager_;
  std::vector<Message> later_;
};

TEST_F(FileServiceTest, PushCommitsContentModeAndTime) {
  connect();
  const std::string id = idText(1);
  const fs::path target = root_ / "a.txt";
  Message offer = pushOffer(id, target, "hello, file");
  offer["mode"] = 0640;
  offer["mtime_ms"] = std::int64_t{1700000000123};
  accepted(offer);
  stream(id, 11, "hello, file");
  const Message done = next(id);
  ASSERT_EQ(str(done, "type"), "file_complete") << str(done, "code");
  EXPECT_EQ(num(done, "size"), 11);
  EXPECT_EQ(str(done, "sha256"), sha("hello, file"));
  EXPECT_EQ(readFile(target), "hello, file");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
  EXPECT_EQ(names(root_), std::vector<std::string>{"a.txt"});
}

// Pushes whose offer is accepted and whose stream then decides the outcome.
TEST_F(FileServiceTest, PushStreamOutcomes) {
  datastream::Limits limits;
  limits.idle = 300ms;  // a stream left open after its last byte
  connect(limits);
  struct Case {
    const char* name;
    std::string content;  // what the offer announces
    std::string digest;   // offered; empty: the content's
    std::string sent;     // what the stream carries
    bool fin;
    const char* code;  // nullptr: completes
    json::Value mtime{};  // "mtime_ms" when not null
  };
  const std::string body = "0123456789";
  const Case kCases[] = {
      {"empty file", "", "", "", true, nullptr},
      {"wrong digest", body, sha("other"), body, true, "sha256_mismatch"},
      {"upper-case digest", body, upper(sha(body)), body, true, "sha256_mismatch"},
      {"one byte too many", body, "", body + "x", true, "size_mismatch"},
      {"left open after the last byte", body, "", body, false, "stream_timeout"},
      {"time beyond the clock's range", body, "", body, true, nullptr,
       std::numeric_limits<std::int64_t>::max()},
      {"time before 1970", body, "", body, true, nullptr, std::int64_t{-1500}},
  };
  int n = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = idText(++n);
    const fs::path target = root_ / ("f" + std::to_string(n));
    Message offer = pushOffer(id, target, c.content);
    if (!c.digest.empty()) offer["sha256"] = c.digest;
    if (!c.mtime.isNull()) offer["mtime_ms"] = c.mtime;
    accepted(offer);
    auto s = stream(id, c.content.size(), c.sent, c.fin);
    const Message end = next(id);
    if (c.code == nullptr) {
      EXPECT_EQ(str(end, "type"), "file_complete") << str(end, "code");
      EXPECT_TRUE(fs::exists(target));
      EXPECT_EQ(readFile(target), c.content);
      fs::remove(target);
    } else {
      EXPECT_EQ(str(end, "type"), "file_error");
      EXPECT_EQ(str(end, "code"), c.code);
      EXPECT_EQ(str(end, "message"), "<absent>");
    }
    if (s && !c.fin) {
      // The agent may have stopped the stream already; either way it ends.
      [[maybe_unused]] const base::Status st = s->finish();
    }
    EXPECT_TRUE(service_->WaitIdle(ctx()));
    EXPECT_TRUE(names(root_).empty()) << "left behind: " << names(root_).size();
  }
}

// Offers refused before any accept.
TEST_F(FileServiceTest, RefusedOffers) {
  connect({}, 100);
  writeFile(root_ / "exists", "old");
  fs::create_directories(root_ / "d");
  fs::create_directory_symlink(outside_, root_ / "link");
  struct Case {
    const char* name;
    std::function<void(Message&)> change;
    const char* code;
    const char* message;  // nullptr: any non-empty text; "" absent
  };
  const std::vector<Case> kCases = {
      {"outside the roots", [&](Message& m) { m["path"] = (outside_ / "x").string(); },
       "path_outside_root", nullptr},
      {"through a link to outside", [&](Message& m) { m["path"] = (root_ / "link" / "x").string(); },
       "path_outside_root", nullptr},
      {"existing file", [&](Message& m) { m["path"] = (root_ / "exists").string(); },
       "already_exists", nullptr},
      {"upper-case identifier", [](Message& m) { m["request_id"] = "ABCDEF00-0000-4000-8000-000000000005"; },
       "invalid_request", ""},
      {"identifier not a UUID", [](Message& m) { m["request_id"] = "abc"; }, "invalid_request", ""},
      {"unknown direction", [](Message& m) { m["direction"] = "sideways"; }, "invalid_request", ""},
      {"negative size", [](Message& m) { m["size"] = -1; }, "invalid_request", ""},
      {"size not an integer", [](Message& m) { m["size"] = base::json::Value::number("1.5"); },
       "invalid_request", ""},
      {"short digest", [](Message& m) { m["sha256"] = "abcd"; }, "invalid_request",
       "invalid sha256"},
      {"digest not hex", [](Message& m) { m["sha256"] = std::string(64, 'g'); }, "invalid_request",
       "invalid sha256"},
      {"above the maximum", [](Message& m) { m["size"] = 101; }, "too_large", ""},
      {"pull outside the roots",
       [&](Message& m) {
         m["direction"] = "pull";
         m["path"] = (outside_ / "x").string();
       },
       "path_outside_root", nullptr},
      {"pull above the maximum",
       [&](Message& m) {
         m["direction"] = "pull";
         m["path"] = (root_ / "d" / "big").string();
       },
       "too_large", ""},
      {"pull of a directory",
       [&](Message& m) {
         m["direction"] = "pull";
         m["path"] = (root_ / "d").string();
       },
       "path_outside_root", nullptr},
      {"pull of a missing file",
       [&](Message& m) {
         m["direction"] = "pull";
         m["path"] = (root_ / "missing").string();
       },
       "path_outside_root", nullptr},
  };
  writeFile(outside_ / "x", "outside");
  writeFile(root_ / "d" / "big", std::string(101, 'b'));
  int n = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Message offer = pushOffer(idText(++n), root_ / "new", "abc");
    c.change(offer);
    handle(offer);
    const Message reply = next(str(offer, "request_id"));
    EXPECT_EQ(str(reply, "type"), "file_error");
    EXPECT_EQ(str(reply, "code"), c.code);
    if (c.message == nullptr) {
      EXPECT_NE(str(reply, "message"), "<absent>");
    } else if (std::string_view(c.message).empty()) {
      EXPECT_EQ(str(reply, "message"), "<absent>");
    } else {
      EXPECT_EQ(str(reply, "message"), c.message);
    }
  }
  EXPECT_TRUE(service_->WaitIdle(ctx()));
  EXPECT_EQ(readFile(root_ / "exists"), "old");
  EXPECT_EQ(names(outside_), std::vector<std::string>{"x"});
  EXPECT_EQ(readFile(outside_ / "x"), "outside");
  EXPECT_EQ(names(root_), (std::vector<std::string>{"d", "exists", "link"}));
}

TEST_F(FileServiceTest, SecondPushToTheSameTargetIsRefused) {
  connect();
  const fs::path target = root_ / "same";
  accepted(pushOffer(idText(1), target, "first"));
  handle(pushOffer(idText(2), target, "second"));
  const Message second = next(idText(2));
  EXPECT_EQ(str(second, "type"), "file_error");
  EXPECT_EQ(str(second, "code"), "already_exists");
  EXPECT_EQ(str(second, "message"), "concurrent target");
  stream(idText(1), 5, "first");
  EXPECT_EQ(str(next(idText(1)), "type"), "file_complete");
  EXPECT_EQ(readFile(target), "first");
}

TEST_F(FileServiceTest, FileAppearingBeforeTheCommitIsLeftAlone) {
  connect();
  const fs::path target = root_ / "late";
  accepted(pushOffer(idText(1), target, "mine"));
  writeFile(target, "theirs");
  stream(idText(1), 4, "mine");
  const Message end = next(idText(1));
  EXPECT_EQ(str(end, "code"), "already_exists");
  EXPECT_EQ(readFile(target), "theirs");
  EXPECT_TRUE(service_->WaitIdle(ctx()));
  EXPECT_EQ(names(root_), std::vector<std::string>{"late"});
}

TEST_F(FileServiceTest, LinkSwappedInForTheTemporaryFileFailsThePush) {
  connect();
  writeFile(outside_ / "secret", "secret");
  const fs::path target = root_ / "swapped";
  accepted(pushOffer(idText(1), target, "mine"));
  // A local user who may write the root puts a link in the place of the
  // temporary file while the bytes are on their way.
  const std::vector<std::string> before = names(root_);
  ASSERT_EQ(before.size(), 1u);
  fs::remove(root_ / before[0]);
  fs::create_symlink(outside_ / "secret", root_ / before[0]);
  stream(idText(1), 4, "mine");
  const Message end = next(idText(1));
  EXPECT_EQ(str(end, "type"), "file_error");
  EXPECT_EQ(str(end, "code"), "path_outside_root");
  EXPECT_TRUE(service_->WaitIdle(ctx()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_TRUE(names(root_).empty()) << "the link is gone with the temporary name";
  EXPECT_EQ(readFile(outside_ / "secret"), "secret");
}

TEST_F(FileServiceTest, NamesUpToTheLongestArePushed) {
  connect();
  int n = 0;
  for (const std::size_t len : {240u, 255u}) {
    SCOPED_TRACE(len);
    const std::string id = idText(++n);
    const fs::path target = root_ / std::string(len, 'n');
    accepted(pushOffer(id, target, "long name"));
    stream(id, 9, "long name");
    const Message done = next(id);
    EXPECT_EQ(str(done, "type"), "file_complete") << str(done, "code");
    EXPECT_EQ(readFile(target), "long name");
  }
}

TEST_F(FileServiceTest, RetriedPushRemovesWhatACrashedOneLeft) {
  connect();
  // Two earlier runs died while receiving big.bin; keep.bin's is someone
  // else's.
  writeFile(root_ / tempName("big.bin", 11), "partial");
  writeFile(root_ / tempName("big.bin", 3000000000u), "partial");
  writeFile(root_ / tempName("keep.bin", 13), "partial");
  accepted(pushOffer(idText(1), root_ / "big.bin", "whole"));
  stream(idText(1), 5, "whole");
  EXPECT_EQ(str(next(idText(1)), "type"), "file_complete");
  EXPECT_EQ(readFile(root_ / "big.bin"), "whole");
  EXPECT_TRUE(service_->WaitIdle(ctx()));
  EXPECT_EQ(names(root_), (std::vector<std::string>{tempName("keep.bin", 13), "big.bin"}));
}

// A directory barrier that holds offers until the test lets them go.
class HeldOffersTest : public FileServiceTest {
 protected:
  void hold() {
    service_->SetDirectoryBarrier([this] { return std::optional<base::Completion>(gate_); });
  }
  base::Completion gate_;
};

TEST_F(HeldOffersTest, NinthOfferIsBusy) {
  connect();
  hold();
  for (int i = 1; i <= 8; ++i) handle(pushOffer(idText(i), root_ / std::to_string(i), "x"));
  handle(pushOffer(idText(9), root_ / "9", "x"));
  const Message busy = next(idText(9));
  EXPECT_EQ(str(busy, "code"), "busy");
  EXPECT_EQ(str(busy, "message"), "file offer workers are busy");
  gate_.raise();
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(str(next(idText(i)), "type"), "file_accept");
  // The slots are free again once the offers are answered; now the eight
  // announced streams are what holds a tenth back.
  handle(pushOffer(idText(10), root_ / "10", "x"));
  const Message tenth = next(idText(10));
  EXPECT_EQ(str(tenth, "code"), "invalid_request");
  EXPECT_EQ(str(tenth, "message"), "too many expected streams");
  handle(Message{{"type", "file_cancel"}, {"request_id", idText(1)}});
  // The cancel may run queued behind its offer's task: wait for it.
  ASSERT_TRUE(service_->WaitIdle(ctx()));
  handle(pushOffer(idText(11), root_ / "11", "x"));
  EXPECT_EQ(str(next(idText(11)), "type"), "file_accept");
}

TEST_F(HeldOffersTest, CancelWhileQueuedRemovesWhatTheOfferPrepared) {
  connect();
  hold();
  const std::string id = idText(1);
  handle(pushOffer(id, root_ / "f", "abc"));
  handle(Message{{"type", "file_cancel"}, {"request_id", id}});
  gate_.raise();
  EXPECT_EQ(str(next(id), "type"), "file_accept");
  EXPECT_TRUE(service_->WaitIdle(ctx()));
  EXPECT_TRUE(names(root_).empty());
  // The stream is no longer expected: it waits as an early one and is reset.
  auto s = stream(id, 3, "abc");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(resetByAgent(*s));
  EXPECT_FALSE(fs::exists(root_ / "f"));
}

TEST_F(HeldOffersTest, OffersWaitingAtCloseEndWithoutReply) {
  connect();
  hold();
  handle(pushOffer(idText(1), root_ / "f", "abc"));
  service_->Close();
  EXPECT_TRUE(service_->WaitIdle(ctx()));
  gate_.raise();
  // Nothing was answered: the next message the relay sees is this marker.
  ASSERT_TRUE(client_->Send(Message{{"type", "marker"}}));
  auto m = session_->receive(ctx());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(str(*m, "type"), "marker");
  EXPECT_TRUE(names(root_).empty());
}

TEST_F(HeldOffersTest, EarlyStreamIsDeliveredOnceAnnounced) {
  datastream::Limits limits;
  limits.earlyTimeout = 3s;
  connect(limits);
  hold();
  const std::string id = idText(1);
  handle(pushOffer(id, root_ / "early", "early bytes"));
  stream(id, 11, "early bytes");
  // The stream waits for its announcement.
  ASSERT_TRUE(testsupport::waitUntil([&] { return manager_->counts().early == 1; }));
  gate_.raise();
  EXPECT_EQ(str(next(id), "type"), "file_accept");
  EXPECT_EQ(str(next(id), "type"), "file_complete");
  EXPECT_EQ(readFile(root_ / "early"), "early bytes");
}

TEST_F(FileServiceTest, NinthEarlyStreamIsReset) {
  connect();
  std::vector<std::shared_ptr<quic::Stream>> early;
  for (int i = 1; i <= 8; ++i) early.push_back(stream(idText(i), 1, "x"));
  // The eight reach the manager before the ninth.
  ASSERT_TRUE(testsupport::waitUntil([&] { return manager_->counts().early == 8; }));
  auto ninth = stream(idText(9), 1, "x");
  ASSERT_NE(ninth, nullptr);
  EXPECT_TRUE(resetByAgent(*ninth));
  // The eight were held, not refused: announced now, each one completes.
  for (int i = 1; i <= 8; ++i) handle(pushOffer(idText(i), root_ / std::to_string(i), "x"));
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(str(next(idText(i)), "type"), "file_accept");
    EXPECT_EQ(str(next(idText(i)), "type"), "file_complete");
  }
}

TEST_F(FileServiceTest, SecondStreamForARunningTransferIsReset) {
  connect();
  const std::string id = idText(1);
  accepted(pushOffer(id, root_ / "one", "first half, second half"));
  auto first = stream(id, 23, "first half, ", false);
  ASSERT_NE(first, nullptr);
  waitForTemporaryBytes();  // the first is active
  auto second = stream(id, 23, "first half, second half");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(resetByAgent(*second));
  ASSERT_TRUE(first->write(ctx(), base::asBytes("second half")));
  ASSERT_TRUE(first->finish());
  EXPECT_EQ(str(next(id), "type"), "file_complete");
  EXPECT_EQ(readFile(root_ / "one"), "first half, second half");
}

TEST_F(FileServiceTest, CancelWhileReceivingDeletesTheTemporaryFile) {
  connect();
  const std::string id = idText(1);
  const std::string content(1 << 20, 'z');
  accepted(pushOffer(id, root_ / "big", content));
  auto s = stream(id, content.size(), std::string_view(content).substr(0, 1000), false);
  ASSERT_NE(s, nullptr);
  waitForTemporaryBytes();
  handle(Message{{"type", "file_cancel"}, {"request_id", id}});
  const Message end = next(id);
  EXPECT_EQ(str(end, "type"), "file_error");
  EXPECT_EQ(str(end, "code"), "io_error");
  EXPECT_TRUE(resetByAgent(*s));
  EXPECT_TRUE(service_->WaitIdle(ctx()));
  EXPECT_TRUE(names(root_).empty());
}

TEST_F(FileServiceTest, CloseDuringAPushLeavesNothing) {
  connect();
  const std::string id = idText(1);
  accepted(pushOffer(id, root_ / "cut", "0123456789"));
  auto s = stream(id, 10, "01234", false);
  waitForTemporaryBytes();
  // The connection ends: the supervisor closes the service, then the manager.
  service_->Close();
  manager_->Close();
  EXPECT_TRUE(service_->WaitIdle(ctx()));
  EXPECT_TRUE(names(root_).empty());
  // Offers after the end are not answered.
  EXPECT_TRUE(service_->Handle(pushOffer(idText(2), root_ / "x", "x")));
  EXPECT_TRUE(service_->WaitIdle(ctx()));
  EXPECT_TRUE(names(root_).empty());
}

// Reads a pull's data stream: header, then bytes to the end.
struct Pulled {
  CVDSHeader header;
  std::string bytes;
  bool finished = false;
};

Pulled readPull(quic::Stream& s) {
  Pulled p;
  std::string all;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = s.read(ctx(), buf);
    if (!n) {
      p.finished = base::is(n.error(), base::kEOF);
      break;
    }
    all.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (all.size() < protocol::kCVDSHeaderSize) return p;
  auto h = protocol::ParseCVDSHeader(base::asBytes(all.substr(0, protocol::kCVDSHeaderSize)));
  EXPECT_TRUE(h) << h.error().text();
  if (h) p.header = *h;
  p.bytes = all.substr(protocol::kCVDSHeaderSize);
  return p;
}

TEST_F(FileServiceTest, PullSendsHeaderAndExactBytes) {
  connect();
  const std::string content = "pulled content\n";
  const fs::path src = root_ / "src.txt";
  writeFile(src, content);
  fs::permissions(src, fs::perms(0754));
  const std::string id = idText(1);
  handle(Message{{"type", "file_offer"},
                 {"request_id", id},
                 {"direction", "pull"},
                 {"path", src.string()},
                 {"size", 0}});
  const Message a = next(id);
  ASSERT_EQ(str(a, "type"), "file_accept") << str(a, "code") << str(a, "message");
  EXPECT_EQ(num(a, "offset"), 0);
  EXPECT_EQ(num(a, "size"), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(str(a, "sha256"), sha(content));
  EXPECT_EQ(num(a, "mode"), 0754);
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  EXPECT_EQ(num(a, "mtime_ms"), st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);

  auto s = session_->acceptStream(ctx());
  ASSERT_TRUE(s) << s.error().text();
  const Pulled p = readPull(**s);
  EXPECT_TRUE(p.finished);
  EXPECT_EQ(p.header, header(id, content.size(), protocol::kCVDSDirectionPull));
  EXPECT_EQ(p.bytes, content);
  EXPECT_TRUE(service_->WaitIdle(ctx()));
}

TEST_F(FileServiceTest, PullOfAGrowingFileIsSourceChanged) {
  connect();
  const fs::path src = root_ / "grows";
  const std::string content(16 << 20, 'g');
  writeFile(src, content);
  const std::string id = idText(1);
  handle(Message{{"type", "file_offer"},
                 {"request_id", id},
                 {"direction", "pull"},
                 {"path", src.string()}});
  ASSERT_EQ(str(next(id), "type"), "file_accept");
  auto s = session_->acceptStream(ctx());
  ASSERT_TRUE(s) << s.error().text();
  // The sender is held back by flow control until this side reads.
  {
    std::ofstream out(src, std::ios::binary | std::ios::app);
    out << "more";
  }
  const Pulled p = readPull(**s);
  EXPECT_EQ(p.bytes.size(), content.size());
  const Message err = next(id);
  EXPECT_EQ(str(err, "type"), "file_error");
  EXPECT_EQ(str(err, "code"), "source_changed");
}

TEST_F(FileServiceTest, AcceptAndCompleteNobodyWaitsForAreIgnored) {
  connect();
  for (const char* type : {"file_accept", "file_complete", "file_error", "file_cancel"}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(service_->Handle(Message{{"type", type}, {"request_id", idText(7)}}));
  }
  EXPECT_FALSE(service_->Handle(Message{{"type", "fs_op"}}));
  // Nothing was answered: the next message the relay sees is this probe's.
  handle(pushOffer(idText(8), outside_ / "x", "x"));
  const auto m = session_->receive(ctx());
  ASSERT_TRUE(m);
  EXPECT_EQ(str(*m, "request_id"), idText(8));
}

}  // namespace
}  // namespace corvane::file
