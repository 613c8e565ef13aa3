#include "config/config.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <limits>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/os.h"
#include "base/path.h"
#include "buildinfo/buildinfo.h"
#include "config/platform.h"

namespace corvane::config {

namespace json = base::json;
using base::Error;
using base::Result;
using base::Status;

namespace {

Error typeError(const json::Value& v, std::string_view key, std::string_view want) {
  std::string msg = "json: cannot unmarshal ";
  msg += json::kindName(v.kind());
  if (const std::string* num = v.numberText(); num != nullptr) {
    msg += ' ';
    msg += *num;
  }
  msg += " into config member \"";
  msg += key;
  msg += "\" of type ";
  msg += want;
  return Error(std::move(msg));
}

// A null member leaves the field as it is, as for a missing one.
Status readString(const json::Value& v, std::string_view key, std::string& out) {
  if (v.isNull()) return base::ok();
  const std::string* s = v.asString();
  if (s == nullptr) return typeError(v, key, "string");
  out = *s;
  return base::ok();
}

Status readInt(const json::Value& v, std::string_view key, std::int64_t& out) {
  if (v.isNull()) return base::ok();
  const auto n = v.asInt64();
  if (!n) return typeError(v, key, "int64");
  out = *n;
  return base::ok();
}

Status readBool(const json::Value& v, std::string_view key, bool& out) {
  if (v.isNull()) return base::ok();
  const bool* b = v.asBool();
  if (b == nullptr) return typeError(v, key, "bool");
  out = *b;
  return base::ok();
}

Status readTime(const json::Value& v, std::string_view key, base::Timestamp& out) {
  if (v.isNull()) return base::ok();
  const std::string* s = v.asString();
  if (s == nullptr) return typeError(v, key, "time");
  CORVANE_ASSIGN_OR_RETURN(out, base::parseRFC3339(*s));
  return base::ok();
}

Status readStrings(const json::Value& v, std::string_view key, std::vector<std::string>& out) {
  if (v.isNull()) {
    out.clear();
    return base::ok();
  }
  const json::Array* a = v.asArray();
  if (a == nullptr) return typeError(v, key, "[]string");
  std::vector<std::string> items;
  items.reserve(a->size());
  for (const json::Value& item : *a) {
    std::string s;
    CORVANE_RETURN_IF_ERROR(readString(item, key, s));
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return base::ok();
}

// The record's members in file order: key, and how to read and write it.
struct Member {
  std::string_view key;
  std::function<Status(const json::Value&, Config&)> read;
  std::function<void(json::Writer&, const Config&)> write;  // nothing when omitted
};

template <std::string Config::*F>
Member stringMember(std::string_view key, bool omitEmpty) {
  return {key,
          [key](const json::Value& v, Config& c) { return readString(v, key, c.*F); },
          [key, omitEmpty](json::Writer& w, const Config& c) {
            if (omitEmpty && (c.*F).empty()) return;
            w.key(key).string(c.*F);
          }};
}

template <std::int64_t Config::*F>
Member intMember(std::string_view key) {
  return {key, [key](const json::Value& v, Config& c) { return readInt(v, key, c.*F); },
          [key](json::Writer& w, const Config& c) { w.key(key).value(json::Value(c.*F)); }};
}

template <bool Config::*F>
Member boolMember(std::string_view key) {
  return {key, [key](const json::Value& v, Config& c) { return readBool(v, key, c.*F); },
          [key](json::Writer& w, const Config& c) { w.key(key).boolean(c.*F); }};
}

const std::vector<Member>& members() {
  static const std::vector<Member> kMembers = {
      stringMember<&Config::Server>("server", false),
      stringMember<&Config::Owner>("owner", true),
      stringMember<&Config::Name>("name", true),
      stringMember<&Config::PairingCode>("pairing_code", true),
      {"code_issued_at",
       [](const json::Value& v, Config& c) { return readTime(v, "code_issued_at", c.CodeIssuedAt); },
       [](json::Writer& w, const Config& c) {
         w.key("code_issued_at").string(base::formatRFC3339(c.CodeIssuedAt));
       }},
      intMember<&Config::CodeLifetimeDays>("code_lifetime_days"),
      stringMember<&Config::MachineID>("machine_id", false),
      {"file_roots",
       [](const json::Value& v, Config& c) { return readStrings(v, "file_roots", c.FileRoots); },
       [](json::Writer& w, const Config& c) {
         if (c.FileRoots.empty()) return;
         w.key("file_roots").beginArray();
         for (const auto& r : c.FileRoots) w.string(r);
         w.endArray();
       }},
      intMember<&Config::MaxFile>("max_file"),
      boolMember<&Config::AllowExec>("allow_exec"),
      boolMember<&Config::AllowDelete>("allow_delete"),
      boolMember<&Config::Insecure>("insecure"),
      stringMember<&Config::CAFile>("ca_file", true),
      stringMember<&Config::CertFingerprint>("cert_fingerprint", true),
      stringMember<&Config::IPCPath>("ipc_path", true),
      stringMember<&Config::LogLevel>("log_level", true),
      stringMember<&Config::ResourceStore>("resource_store", true),
  };
  return kMembers;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    return lower(x) == lower(y);
  });
}

// The member a file key names: the exact match first, else one that differs
// only in letter case.
const Member* memberFor(std::string_view key) {
  const auto& all = members();
  for (const Member& m : all) {
    if (m.key == key) return &m;
  }
  for (const Member& m : all) {
    if (equalFoldASCII(m.key, key)) return &m;
  }
  return nullptr;
}

}  // namespace

Config Defaults() {
  Config c;
  c.Server = "127.0.0.1:9090";
  c.CodeLifetimeDays = 30;
  c.MaxFile = kDefaultMaxFile;
  c.LogLevel = "info";
  return c;
}

Result<std::string> DefaultPath() {
  CORVANE_ASSIGN_OR_RETURN(std::string dir, platform::userConfigDir());
  return base::utf8Text((base::fsPath(dir) / "corvane" / "agent.json").lexically_normal());
}

Result<std::string> Marshal(const Config& c) {
  json::Writer w(2);
  w.beginObject();
  for (const Member& m : members()) m.write(w, c);
  w.endObject();
  CORVANE_ASSIGN_OR_RETURN(std::string text, std::move(w).finish());
  text += '\n';
  return text;
}

Result<Config> Unmarshal(std::string_view text) {
  Config c = Defaults();
  CORVANE_ASSIGN_OR_RETURN(json::Value top, json::parse(text));
  if (top.isNull()) return c;  // "null" sets nothing
  if (top.asObject() == nullptr) {
    return Error("json: cannot unmarshal " + std::string(json::kindName(top.kind())) +
                 " into config of type object");
  }
  // Members apply in the order written, so of two keys naming the same member
  // (in any letter case) the later one counts.
  CORVANE_ASSIGN_OR_RETURN(auto ordered, json::parseObjectMembers(text));
  for (const auto& [key, value] : ordered) {
    if (const Member* m = memberFor(key); m != nullptr) {
      CORVANE_RETURN_IF_ERROR(m->read(value, c));
    }
  }
  return c;
}

Loaded Load(const std::string& path) {
  auto text = base::os::readWholeFile(path);
  if (!text) {
    if (base::is(text.error(), base::kNotExist)) return {Defaults(), Error()};
    return {Defaults(), text.error()};
  }
  auto c = Unmarshal(*text);
  if (!c) return {Defaults(), Error::wrap("corrupt config: ", c.error())};
  return {std::move(*c), Error()};
}

Status Config::Save(const std::string& path) const {
  const std::string dir = base::utf8Text(base::fsPath(path).parent_path());
  if (!dir.empty()) CORVANE_RETURN_IF_ERROR(platform::makeOwnerOnlyDirs(dir));
  CORVANE_ASSIGN_OR_RETURN(std::string text, Marshal(*this));
  const std::string tmp = path + ".tmp";
  CORVANE_RETURN_IF_ERROR(platform::writeOwnerOnlyFile(tmp, text));
  return platform::replaceFile(tmp, path);
}

std::string Config::ValidCode(std::chrono::system_clock::time_point now) const {
  if (PairingCode.size() != 6 || CodeIssuedAt.isZero() || CodeLifetimeDays <= 0) return "";
  // Compared in seconds with the sum saturating, so a huge lifetime means
  // "valid for ever" instead of wrapping around into the past.
  const auto nowTs = base::Timestamp::fromTimePoint(now);
  constexpr std::int64_t kSecondsPerDay = 86400;
  const std::int64_t maxDays =
      (std::numeric_limits<std::int64_t>::max() - std::max<std::int64_t>(CodeIssuedAt.unixSeconds, 0)) /
      kSecondsPerDay;
  if (CodeLifetimeDays >= maxDays) return PairingCode;
  const std::int64_t expires = CodeIssuedAt.unixSeconds + CodeLifetimeDays * kSecondsPerDay;
  const bool before = nowTs.unixSeconds < expires ||
                      (nowTs.unixSeconds == expires && nowTs.nanos < CodeIssuedAt.nanos);
  return before ? PairingCode : "";
}

Result<std::string> machineIDFrom(std::string_view hostName, std::string_view machineIdFile) {
  std::string source(hostName);
  source += '\0';
  source += buildinfo::kOS;
  source += machineIdFile;
  if (hostName.empty() && machineIdFile.empty()) {
    // Nothing identifies this machine: a random identity, stored from now on.
    std::array<std::uint8_t, 32> random{};
    CORVANE_RETURN_IF_ERROR(base::randomBytes(random));
    source = base::hexEncode(random);
  }
  const auto digest = base::sha256(source);
  return base::hexEncode(std::span(digest).first(8));
}

Status EnsureMachineID(Config& config) {
  if (config.MachineID.size() >= 16) return base::ok();
  std::string fileId;
  if (auto text = base::os::readWholeFile("/etc/machine-id"); text) {
    std::string_view v = *text;
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = v.find_first_not_of(kSpace);
    v = first == std::string_view::npos ? std::string_view() : v.substr(first);
    v = v.substr(0, v.find_last_not_of(kSpace) + 1);
    fileId = v;
  }
  CORVANE_ASSIGN_OR_RETURN(config.MachineID, machineIDFrom(platform::hostName(), fileId));
  return base::ok();
}

}  // namespace corvane::config
