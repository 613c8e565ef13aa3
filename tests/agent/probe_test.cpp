#include <gtest/gtest.h>

#include "agent/agent.h"

namespace corvane::agent {
namespace {

namespace json = base::json;
using protocol::Message;

Message parseMessage(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v && v->asObject() != nullptr ? *v->asObject() : Message{};
}

TEST(MessageMillis, Forms) {
  struct Case {
    const char* json;  // the member's value
    std::optional<std::int64_t> want;
  };
  const Case kCases[] = {
      {"1700000000000", 1700000000000},
      {"0", 0},
      {"-5", -5},
      {"1.5e3", std::nullopt},
      {"1500.0", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"\"123\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    const auto v = json::parse(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(messageMillis(&*v), c.want);
  }
  EXPECT_EQ(messageMillis(nullptr), std::nullopt);
}

TEST(ProbeReply, Forms) {
  const latency::SnapshotResult ok{12, 340, "ok"};
  const latency::SnapshotResult pending{std::nullopt, std::nullopt, "pending"};
  struct Case {
    const char* name;
    const char* request;
    latency::SnapshotResult snap;
    const char* want;  // nullptr: no answer
  };
  const Case kCases[] = {
      {"no probe id: the request comes back whole",
       R"({"type":"e2e_ping","ts":5,"x":{"y":[1,"z"]}})", ok,
       R"({"ts":5,"type":"e2e_pong","x":{"y":[1,"z"]}})"},
      {"probe id that is not a text counts as none", R"({"type":"e2e_ping","probe_id":7})", ok,
       R"({"probe_id":7,"type":"e2e_pong"})"},
      {"not a UUID", R"({"type":"e2e_ping","probe_id":"abc","ts":5})", ok, nullptr},
      {"canonical with ok status",
       R"({"type":"e2e_ping","probe_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","ts":1700000000000,"x":1})",
       ok,
       R"({"agent_rtt_age_ms":340,"agent_rtt_ms":12,"agent_rtt_status":"ok","probe_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","rtt_ver":1,"ts":1700000000000,"type":"e2e_pong"})"},
      {"braces, pending: no figures",
       R"({"type":"e2e_ping","probe_id":"{0f8fad5b-d9cb-469f-a165-70867728950e}","ts":9})", pending,
       R"({"agent_rtt_status":"pending","probe_id":"{0f8fad5b-d9cb-469f-a165-70867728950e}","rtt_ver":1,"ts":9,"type":"e2e_pong"})"},
      {"urn form, ts with exponent left out",
       R"({"type":"e2e_ping","probe_id":"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e","ts":1.5e3})",
       pending,
       R"({"agent_rtt_status":"pending","probe_id":"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e","rtt_ver":1,"type":"e2e_pong"})"},
      {"32 digits, no ts",
       R"({"type":"e2e_ping","probe_id":"0f8fad5bd9cb469fa16570867728950e"})", ok,
       R"({"agent_rtt_age_ms":340,"agent_rtt_ms":12,"agent_rtt_status":"ok","probe_id":"0f8fad5bd9cb469fa16570867728950e","rtt_ver":1,"type":"e2e_pong"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto reply = probeReply(parseMessage(c.request), c.snap);
    if (c.want == nullptr) {
      EXPECT_FALSE(reply);
      continue;
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(*json::write(json::Value(*reply)), c.want);
  }
}

TEST(HeartbeatMessage, WireForm) {
  metrics::SampleResult s;
  s.payload = {"sys", R"({"os":"linux"})"};
  s.cpu = 12.5;
  s.mem = 100;
  const auto line = protocol::EncodeLine(heartbeatMessage(s, 1700000000123));
  ASSERT_TRUE(line);
  // Members in byte order; the payload record keeps its own order, k then d.
  EXPECT_EQ(*line,
            R"({"cpu":12.5,"mem":100,"payload":{"k":"sys","d":"{\"os\":\"linux\"}"},)"
            R"("ts":1700000000123,"type":"latency_ping"})"
            "\n");
}

}  // namespace
}  // namespace corvane::agent
