// The system figures the agent reports: CPU and memory load and a short
// description with every heartbeat, a longer description on request.
//
// Both descriptions are JSON objects sent as text inside a control message,
// with their keys in ascending byte order; the short one is at most 256
// bytes, the long one at most 8192, and one that would be longer is replaced
// by a fixed error object so that a message never grows past what the relay
// takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "metrics/system.h"

namespace corvane::metrics {

// The payload kind of a system description.
inline constexpr std::string_view kSysKind = "sys";
// The relay takes at most this many bytes of description per heartbeat...
inline constexpr std::size_t kSampleLimit = 256;
// ...and per answer to "payload_req".
inline constexpr std::size_t kDetailLimit = 8192;
// Sent instead of a description longer than its limit.
inline constexpr std::string_view kTooLongText =
    R"({"error":"system metadata exceeds protocol limit"})";
// Sent instead of a description that cannot be encoded.
inline constexpr std::string_view kUnencodableText = "{}";
// The key of the toolchain member in both descriptions; its value is the
// compiler and its version, e.g. "g++ 12.2.0".
inline constexpr std::string_view kToolchainKey = "cxx";

// A system description as it travels: {"k": kind, "d": the JSON object as
// text}.
struct Payload {
  std::string K;  // "k": the kind, always "sys" here
  std::string D;  // "d": a JSON object encoded as text

  // Writes {"k":K,"d":D}, the members in this order.
  void writeJSON(base::json::Writer& w) const;
  // The compact text written by writeJSON.
  [[nodiscard]] base::Result<std::string> toJSON() const;
  // The payload as a member value of a control message, written k then d
  // like the record it is (a raw value inside the sorted message).
  [[nodiscard]] base::json::Value toValue() const;

  friend bool operator==(const Payload&, const Payload&) = default;
};

// What Sample() measured.
struct SampleResult {
  Payload payload;  // the short description
  double cpu = 0;   // CPU load in percent, 0 to 100, one decimal
  double mem = 0;   // memory load in percent, 0 to 100, one decimal
};

// Measures the machine for heartbeats and descriptions.
//
// The measuring functions are public members so that tests can replace them;
// New fills them with the operating system's. An empty function counts as a
// failed measurement. Replace them before the Sampler is shared: Sample and
// Detail only read the Sampler and may then run on several threads at once
// (the heartbeat task and the control-I/O worker); the system functions
// tolerate that.
class Sampler {
 public:
  // A sampler of home's volume under the display name `name`, with no
  // measuring functions; see New for one that measures this machine.
  Sampler(std::string home, std::string name);

  // The four measurements of the heartbeat.
  std::function<base::Result<double>()> cpuPercent;     // since the previous call
  std::function<base::Result<double>()> memoryPercent;  // used physical memory
  std::function<base::Result<DiskUsage>(const std::string& path)> diskUsage;
  std::function<base::Result<std::uint64_t>()> uptime;  // seconds since boot
  // And those of the long description only.
  std::function<base::Result<PlatformInfo>()> platform;
  std::function<std::string()> hostName;  // "" when unknown
  std::function<int()> cpuCount;          // logical processors available to us

  // The short description and the loads: failed CPU or memory measurements
  // count as 0; a failed disk or uptime measurement leaves its member out.
  [[nodiscard]] SampleResult Sample() const;
  // The long description text; each measurement that fails leaves its
  // members out.
  [[nodiscard]] std::string Detail() const;

  [[nodiscard]] const std::string& home() const { return home_; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string home_;  // the directory whose volume is measured
  std::string name_;  // the configured display name; "" for none
};

// A Sampler measuring this machine. An empty home stands for the home
// directory of the user we run as (and stays empty, leaving the disk figures
// out, when that is unknown).
[[nodiscard]] Sampler New(std::string_view home, std::string_view name);

// True when k reads "sys" once surrounding white space (Unicode's, as
// "\u00a0" or "\u3000" too) is removed. Letter case counts: "SYS" is not it.
[[nodiscard]] bool IsSysRequest(std::string_view k);

// A load figure limited to 0..100: NaN, infinities and negative values give
// 0, values above 100 give 100.
[[nodiscard]] double clamp(double v);
// v to one decimal, halves rounded away from zero (37.25 -> 37.3,
// -0.05 -> -0.1). NaN and infinities come back unchanged; -0 becomes 0.
[[nodiscard]] double round(double v);

// The compact JSON text of value; kUnencodableText when it cannot be
// encoded, kTooLongText when the text is longer than limit bytes. Internal;
// exposed for tests.
[[nodiscard]] std::string boundedJSON(const base::json::Value& value, std::size_t limit);

}  // namespace corvane::metrics
