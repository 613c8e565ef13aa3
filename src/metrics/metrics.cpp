#include "metrics/metrics.h"

#include <array>
#include <cmath>
#include <utility>

#include "base/user.h"
#include "buildinfo/buildinfo.h"

namespace corvane::metrics {

namespace json = base::json;

namespace {

// White space as Unicode defines it, in UTF-8: the ASCII blanks, NEL, NBSP,
// OGHAM SPACE MARK, U+2000..U+200A, LINE and PARAGRAPH SEPARATOR, NARROW
// NBSP, MEDIUM MATHEMATICAL SPACE and IDEOGRAPHIC SPACE.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trimSpace(std::string_view s) {
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (const std::string_view ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (const std::string_view ws : kWhiteSpace) {
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

// Calls a measuring function; an empty one is a failed measurement.
template <class R, class... Params, class... Args>
R measure(const std::function<R(Params...)>& f, Args&&... args) {
  if (!f) return base::Error("not measured");
  return f(std::forward<Args>(args)...);
}

// The members both descriptions start with.
json::Object identity() {
  json::Object d;
  d["os"] = buildinfo::kOS;
  d["arch"] = buildinfo::kArch;
  d[std::string(kToolchainKey)] = buildinfo::Toolchain();
  return d;
}

}  // namespace

void Payload::writeJSON(json::Writer& w) const {
  w.beginObject().key("k").string(K).key("d").string(D).endObject();
}

base::Result<std::string> Payload::toJSON() const {
  json::Writer w;
  writeJSON(w);
  return std::move(w).finish();
}

json::Value Payload::toValue() const {
  // Two texts always encode, so the record keeps its member order inside
  // any message it is put in.
  auto text = toJSON();
  return text ? json::Value::raw(std::move(*text)) : json::Value();
}

Sampler::Sampler(std::string home, std::string name)
    : home_(std::move(home)), name_(std::move(name)) {}

SampleResult Sampler::Sample() const {
  const double cpu = measure(cpuPercent).value_or(0.0);
  const double mem = measure(memoryPercent).value_or(0.0);

  json::Object d = identity();
  if (!name_.empty()) d["name"] = name_;
  if (const auto disk = measure(diskUsage, home_)) d["disk"] = round(disk->usedPercent);
  if (const auto up = measure(uptime)) d["up"] = *up;

  return SampleResult{
      .payload = Payload{std::string(kSysKind), boundedJSON(d, kSampleLimit)},
      .cpu = round(clamp(cpu)),
      .mem = round(clamp(mem)),
  };
}

std::string Sampler::Detail() const {
  json::Object d = identity();
  d["cpu_count"] = cpuCount ? cpuCount() : 0;
  d["hostname"] = hostName ? hostName() : std::string();
  if (const auto p = measure(platform)) {
    d["platform"] = p->platform;
    d["family"] = p->family;
    d["release"] = p->release;
  }
  if (const auto disk = measure(diskUsage, home_)) {
    d["disk_total_bytes"] = disk->total;
    d["disk_used_bytes"] = disk->used;
  }
  if (const auto up = measure(uptime)) d["uptime_s"] = *up;
  return boundedJSON(d, kDetailLimit);
}

Sampler New(std::string_view home, std::string_view name) {
  std::string dir(home);
  if (dir.empty()) dir = base::userHomeDir().value_or(std::string());
  Sampler s(std::move(dir), std::string(name));
  s.cpuPercent = system::cpuPercent;
  s.memoryPercent = system::memoryPercent;
  s.diskUsage = system::diskUsage;
  s.uptime = system::uptimeSeconds;
  s.platform = system::platformInfo;
  s.hostName = system::hostName;
  s.cpuCount = system::cpuCount;
  return s;
}

bool IsSysRequest(std::string_view k) { return trimSpace(k) == kSysKind; }

double clamp(double v) {
  if (std::isnan(v) || std::isinf(v) || v < 0) return 0;
  if (v > 100) return 100;
  return v;
}

double round(double v) {
  const double scaled = v * 10;
  // Too large to hold a fraction (or not finite): already as round as it gets.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 0x1p52) return v;
  const double r = std::round(scaled) / 10;
  return r == 0 ? 0.0 : r;  // no "-0" on the wire
}

std::string boundedJSON(const json::Value& value, std::size_t limit) {
  auto text = json::write(value);
  if (!text) return std::string(kUnencodableText);
  if (text->size() > limit) return std::string(kTooLongText);
  return std::move(text).value();
}

}  // namespace corvane::metrics
