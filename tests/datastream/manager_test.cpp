// The data stream manager behind the real relay connection, with the
// project's test relay opening and reading the streams.
#include "datastream/manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "support/streams.h"
#include "support/wait.h"
#include "testrelay/relay.h"
#include "transport/client.h"

namespace corvane::datastream {
namespace {

using namespace std::chrono_literals;
using protocol::CVDSHeader;

constexpr std::uint8_t kPush = protocol::kCVDSDirectionPush;

base::Context ctx(std::chrono::milliseconds d = 20s) {
  return base::Context::background().withTimeout(d);
}

std::string idText(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

CVDSHeader header(int n, std::uint64_t length, std::uint8_t direction = kPush) {
  CVDSHeader h;
  h.Kind = protocol::kCVDSKindFile;
  h.Direction = direction;
  h.Flags = protocol::kCVDSFlags;
  h.RequestID = *base::Uuid::parseCanonical(idText(n));
  h.Offset = 0;
  h.Length = length;
  return h;
}

// What the peer (the relay) sees at the end of a stream it wrote.
enum class End { kFinished, kReset, kOther };
End endSeenByRelay(quic::Stream& s) {
  std::uint8_t buf[256];
  for (;;) {
    auto n = s.read(ctx(), buf);
    if (n) continue;
    if (base::is(n.error(), base::kEOF)) return End::kFinished;
    if (base::is(n.error(), quic::kStreamReset)) {
      return s.peerResetCode() == protocol::kCodeStreamRefused ? End::kReset : End::kOther;
    }
    return End::kOther;
  }
}

// One receive as the receiver saw it.
struct Received {
  std::string bytes;
  base::Status readStatus;
  base::Status verify;
};

class DataStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { connect({}); }

  void connect(Limits limits, std::uint64_t max = 1 << 20) {
    auto relay = testrelay::Relay::start({});
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
    auto client = transport::Client::Dial(ctx(), {relay_->address(), false, "", relay_->fingerprint()});
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
    auto session = relay_->acceptAgent(ctx());
    ASSERT_TRUE(session) << session.error().text();
    session_ = std::move(*session);
    // The control stream carries nothing here but must exist for the relay.
    ASSERT_TRUE(client_->Send(protocol::Message{{"type", "hello"}}));
    ASSERT_TRUE(session_->receive(ctx()));
    manager_ = std::make_unique<Manager>(
        [this](const base::Context& c) { return client_->OpenStream(c); },
        [this](const CVDSHeader& h, ExactReader& r) { return receive(h, r); }, max, limits);
    client_->SetDataHandler([this](transport::StreamPtr s, std::array<std::uint8_t, 4> prefix) {
      manager_->Incoming(s, prefix);
    });
  }

  void TearDown() override {
    if (client_) client_->Close();
  }

  // The receiver: reads everything, verifies, reports.
  base::Status receive(const CVDSHeader&, ExactReader& r) {
    Received got;
    std::uint8_t buf[4096];
    for (;;) {
      if (hold_) hold_->wait();
      auto n = r.read(buf);
      if (!n) {
        if (!base::is(n.error(), base::kEOF)) got.readStatus = n.error();
        break;
      }
      got.bytes.append(reinterpret_cast<const char*>(buf), *n);
    }
    if (got.readStatus) got.verify = r.Verify();
    const base::Status result = got.readStatus ? got.verify : got.readStatus;
    {
      std::lock_guard lock(mu_);
      received_.push_back(got);
    }
    cv_.notify_all();
    return result;
  }

  Received nextReceived() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return !received_.empty(); }));
    if (received_.empty()) return {};
    Received r = received_.front();
    received_.erase(received_.begin());
    return r;
  }

  // Waits until the manager holds this many early and active streams.
  void waitCounts(std::size_t early, std::size_t active) {
    ASSERT_TRUE(testsupport::waitUntil([&] {
      const Manager::Counts c = manager_->counts();
      return c.early == early && c.active == active;
    })) << "early " << manager_->counts().early << ", active " << manager_->counts().active;
  }

  std::shared_ptr<quic::Stream> send(const CVDSHeader& h, std::string_view bytes, bool fin = true) {
    auto s = session_->openDataStream(ctx(), h);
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

  std::unique_ptr<testrelay::Relay> relay_;
  std::unique_ptr<transport::Client> client_;
  std::unique_ptr<testrelay::AgentSession> session_;
  std::unique_ptr<Manager> manager_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::shared_future<void>* hold_ = nullptr;
};

TEST_F(DataStreamTest, AnnouncedTransferIsDeliveredExactly) {
  ASSERT_TRUE(manager_->Expect(idText(1), 5, kPush));
  auto s = send(header(1, 5), "hello");
  const Received r = nextReceived();
  EXPECT_EQ(r.bytes, "hello");
  EXPECT_TRUE(r.readStatus);
  EXPECT_TRUE(r.verify) << r.verify.error().text();
  EXPECT_EQ(endSeenByRelay(*s), End::kFinished);
}

TEST_F(DataStreamTest, EmptyTransfer) {
  ASSERT_TRUE(manager_->Expect(idText(1), 0, kPush));
  auto s = send(header(1, 0), "");
  const Received r = nextReceived();
  EXPECT_EQ(r.bytes, "");
  EXPECT_TRUE(r.verify);
  EXPECT_EQ(endSeenByRelay(*s), End::kFinished);
}

TEST_F(DataStreamTest, EarlyStreamWaitsForItsAnnouncement) {
  auto s = send(header(1, 3), "abc");
  waitCounts(1, 0);  // the stream is there, unannounced
  ASSERT_TRUE(manager_->Expect(idText(1), 3, kPush));
  EXPECT_EQ(nextReceived().bytes, "abc");
  EXPECT_EQ(endSeenByRelay(*s), End::kFinished);
}

TEST_F(DataStreamTest, EarlyStreamTooEarlyIsRefused) {
  connect({.earlyTimeout = 200ms});
  auto s = send(header(1, 3), "abc");
  EXPECT_EQ(endSeenByRelay(*s), End::kReset);
  // The late announcement is recorded; no stream will meet it.
  EXPECT_TRUE(manager_->Expect(idText(1), 3, kPush));
  EXPECT_EQ(manager_->Expect(idText(1), 3, kPush).error().text(), "duplicate_stream");
  manager_->Cancel(idText(1));
  EXPECT_TRUE(manager_->Expect(idText(1), 3, kPush));
}

TEST_F(DataStreamTest, EarlyStreamThatDiffersFromItsAnnouncement) {
  auto s = send(header(1, 4), "abcd");
  waitCounts(1, 0);
  // Announced one byte shorter: the announcement is refused, the stream too.
  const auto st = manager_->Expect(idText(1), 3, kPush);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), kAssociationMismatch));
  EXPECT_EQ(endSeenByRelay(*s), End::kReset);
}

TEST_F(DataStreamTest, AnnouncementThatDiffersFromItsStream) {
  ASSERT_TRUE(manager_->Expect(idText(1), 3, protocol::kCVDSDirectionPull));
  auto s = send(header(1, 3, kPush), "abc");
  EXPECT_EQ(endSeenByRelay(*s), End::kReset);
  // The announcement was used up by the mismatch.
  EXPECT_TRUE(manager_->Expect(idText(1), 3, kPush));
}

TEST_F(DataStreamTest, SecondStreamForAnActiveTransferIsRefused) {
  std::promise<void> gate;
  std::shared_future<void> held = gate.get_future().share();
  hold_ = &held;
  ASSERT_TRUE(manager_->Expect(idText(1), 6, kPush));
  auto first = send(header(1, 6), "abc", false);
  waitCounts(0, 1);  // the first is active, its receiver held
  auto second = send(header(1, 6), "xyzxyz");
  EXPECT_EQ(endSeenByRelay(*second), End::kReset);
  gate.set_value();
  ASSERT_TRUE(first->write(ctx(), base::asBytes("def")));
  ASSERT_TRUE(first->finish());
  const Received r = nextReceived();
  EXPECT_EQ(r.bytes, "abcdef");
  EXPECT_TRUE(r.verify);
  EXPECT_EQ(endSeenByRelay(*first), End::kFinished);
}

TEST_F(DataStreamTest, EarlyStreamLimits) {
  connect({.earlyTimeout = 20s}, /*max=*/100);  // budget: 200 announced bytes
  std::vector<std::shared_ptr<quic::Stream>> waiting;
  for (int i = 1; i <= 8; ++i) waiting.push_back(send(header(i, 1), "x"));
  waitCounts(8, 0);
  auto ninth = send(header(9, 1), "x");
  EXPECT_EQ(endSeenByRelay(*ninth), End::kReset) << "a ninth early stream";
  for (int i = 1; i <= 8; ++i) manager_->Cancel(idText(i));
  for (auto& s : waiting) EXPECT_EQ(endSeenByRelay(*s), End::kReset);

  auto big = send(header(20, 100), std::string(100, 'b'));
  waitCounts(1, 0);
  auto next = send(header(21, 100), std::string(100, 'b'));
  waitCounts(2, 0);
  auto over = send(header(22, 1), "x");
  EXPECT_EQ(endSeenByRelay(*over), End::kReset) << "past the early byte budget";
  ASSERT_TRUE(manager_->Expect(idText(20), 100, kPush));
  ASSERT_TRUE(manager_->Expect(idText(21), 100, kPush));
  EXPECT_EQ(nextReceived().bytes.size(), 100u);
  EXPECT_EQ(nextReceived().bytes.size(), 100u);
}

TEST_F(DataStreamTest, OversizedHeaderIsRefusedBeforeAnyAnnouncementIsUsed) {
  connect({}, /*max=*/10);
  ASSERT_TRUE(manager_->Expect(idText(1), 11, kPush));
  auto s = send(header(1, 11), "01234567890");
  EXPECT_EQ(endSeenByRelay(*s), End::kReset);
  EXPECT_EQ(manager_->Expect(idText(1), 11, kPush).error().text(), "duplicate_stream")
      << "the announcement is still there";
}

TEST_F(DataStreamTest, NinthAnnouncementIsRefused) {
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(manager_->Expect(idText(i), 1, kPush));
  const auto st = manager_->Expect(idText(9), 1, kPush);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "too many expected streams");
}

TEST_F(DataStreamTest, ExactLengthIsEnforced) {
  ASSERT_TRUE(manager_->Expect(idText(1), 3, kPush));
  auto tooMuch = send(header(1, 3), "abcd");
  Received r = nextReceived();
  EXPECT_EQ(r.bytes, "abc");
  EXPECT_TRUE(base::is(r.verify.error(), kLengthMismatch)) << r.verify.error().text();
  EXPECT_EQ(endSeenByRelay(*tooMuch), End::kFinished) << "the receiver failed: drained, not reset";

  ASSERT_TRUE(manager_->Expect(idText(2), 3, kPush));
  auto tooLittle = send(header(2, 3), "ab");
  r = nextReceived();
  EXPECT_EQ(r.bytes, "ab");
  EXPECT_TRUE(base::is(r.readStatus.error(), kTruncatedStream)) << r.readStatus.error().text();
}

TEST_F(DataStreamTest, StreamLeftOpenAfterItsLastByteTimesOut) {
  connect({.idle = 200ms});
  ASSERT_TRUE(manager_->Expect(idText(1), 3, kPush));
  auto s = send(header(1, 3), "abc", /*fin=*/false);
  const Received r = nextReceived();
  EXPECT_EQ(r.bytes, "abc");
  EXPECT_EQ(r.verify.error().text(), "stream_timeout");
  EXPECT_TRUE(base::isTimeout(r.verify.error()));
}

TEST_F(DataStreamTest, CancelDuringATransferFailsTheReader) {
  ASSERT_TRUE(manager_->Expect(idText(1), 10, kPush));
  auto s = send(header(1, 10), "abc", false);
  waitCounts(0, 1);
  manager_->Cancel(idText(1));
  const Received r = nextReceived();
  EXPECT_FALSE(r.readStatus);
  EXPECT_EQ(endSeenByRelay(*s), End::kReset);
}

// A file in memory whose size can change between announcing and sending.
class MemoryFile final : public base::RewindableReader {
 public:
  explicit MemoryFile(std::string data) : data_(std::move(data)) {}
  base::Status rewind() override {
    pos_ = 0;
    return base::ok();
  }
  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ >= data_.size()) return base::Error(base::kEOF);
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TEST_F(DataStreamTest, SendOpenFile) {
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t length;
    const char* error;  // nullptr: sent
  };
  const std::string big(300000, 'q');
  const Case kCases[] = {
      {"whole file", big, big.size(), nullptr},
      {"empty file", "", 0, nullptr},
      {"file grew", "abcdef", 5, "source_changed"},
      {"file shrank", "abc", 5, "truncated_stream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryFile file(c.content);
    auto sending = std::async(std::launch::async, [&] {
      return manager_->SendOpenFile(ctx(), file, header(7, c.length, protocol::kCVDSDirectionPull));
    });
    auto in = session_->acceptStream(ctx());
    ASSERT_TRUE(in) << in.error().text();
    std::string got;
    std::uint8_t buf[65536];
    for (;;) {
      auto n = (*in)->read(ctx(), buf);
      if (!n) {
        EXPECT_TRUE(base::is(n.error(), base::kEOF)) << n.error().text();
        break;
      }
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    const auto sent = sending.get();
    ASSERT_GE(got.size(), protocol::kCVDSHeaderSize);
    const auto h = protocol::ParseCVDSHeader(
        base::asBytes(std::string_view(got).substr(0, protocol::kCVDSHeaderSize)));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Direction, protocol::kCVDSDirectionPull);
    const std::string body = got.substr(protocol::kCVDSHeaderSize);
    if (c.error == nullptr) {
      ASSERT_TRUE(sent) << sent.error().text();
      EXPECT_EQ(body, c.content);
      EXPECT_EQ(*sent, c.content.size());
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().text(), c.error);
      EXPECT_LE(body.size(), c.length);
    }
  }
}

TEST_F(DataStreamTest, CloseFailsWaitingEarlyStreams) {
  connect({.earlyTimeout = 20s});
  auto s = send(header(1, 3), "abc");
  waitCounts(1, 0);
  manager_->Close();
  EXPECT_EQ(endSeenByRelay(*s), End::kReset);
}

}  // namespace
}  // namespace corvane::datastream
