#include "flags.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace corvane::cmd {

namespace {

enum class FlagKind { kText, kBool, kInt, kList };

struct FlagDef {
  std::string_view name;
  FlagKind kind;
  std::string_view help;
  // Stores the value; returns why it is bad ("parse error", "value out of
  // range"), or "" when it was stored.
  std::function<std::string(Flags&, std::string_view)> set;
};

std::string setText(std::optional<std::string>& field, std::string_view v) {
  field = std::string(v);
  return "";
}

std::string setBool(std::optional<bool>& field, std::string_view v) {
  const auto b = parseFlagBool(v);
  if (!b) return "parse error";
  field = *b;
  return "";
}

// In name order, as the usage lists them.
const std::vector<FlagDef>& flagTable() {
  static const std::vector<FlagDef> kFlags = {
      {"allow-delete", FlagKind::kBool, "allow Sync v1 --delete to remove files on this endpoint",
       [](Flags& f, std::string_view v) { return setBool(f.overrides.allowDelete, v); }},
      {"allow-exec", FlagKind::kBool, "allow remote Exec v1 (demo policy)",
       [](Flags& f, std::string_view v) { return setBool(f.overrides.allowExec, v); }},
      {"ca", FlagKind::kText, "PEM CA bundle",
       [](Flags& f, std::string_view v) { return setText(f.overrides.ca, v); }},
      {"cert-fingerprint", FlagKind::kText, "pinned leaf SHA-256 fingerprint",
       [](Flags& f, std::string_view v) { return setText(f.overrides.certFingerprint, v); }},
      {"config", FlagKind::kText, "agent configuration path",
       [](Flags& f, std::string_view v) { return setText(f.configPath, v); }},
      {"file-root", FlagKind::kList, "allowed absolute File v1 root (repeatable)",
       [](Flags& f, std::string_view v) {
         if (!f.overrides.fileRoots) f.overrides.fileRoots.emplace();
         f.overrides.fileRoots->emplace_back(v);
         return std::string();
       }},
      {"insecure", FlagKind::kBool, "accept any server certificate (development only)",
       [](Flags& f, std::string_view v) { return setBool(f.overrides.insecure, v); }},
      {"ipc", FlagKind::kText, "local IPC path (platform default when empty)",
       [](Flags& f, std::string_view v) { return setText(f.overrides.ipc, v); }},
      {"log-level", FlagKind::kText, "debug, info, warn, or error",
       [](Flags& f, std::string_view v) { return setText(f.overrides.logLevel, v); }},
      {"max-file", FlagKind::kInt, "maximum File v1 size in bytes",
       [](Flags& f, std::string_view v) -> std::string {
         const FlagInt n = parseFlagInt(v);
         if (n.outOfRange) return "value out of range";
         if (!n.value) return "parse error";
         f.overrides.maxFile = *n.value;
         return "";
       }},
      {"name", FlagKind::kText,
       "display name reported in the sys payload (machine label in client UIs)",
       [](Flags& f, std::string_view v) { return setText(f.overrides.name, v); }},
      {"owner", FlagKind::kText, "Admin API visibility label (not authorization)",
       [](Flags& f, std::string_view v) { return setText(f.overrides.owner, v); }},
      {"resource-store", FlagKind::kText, "opt-in controller-resource.v1 private Agent store",
       [](Flags& f, std::string_view v) { return setText(f.resourceStore, v); }},
      {"server", FlagKind::kText, "Relay Server host:QUIC-port",
       [](Flags& f, std::string_view v) { return setText(f.overrides.server, v); }},
      {"version", FlagKind::kBool, "print version",
       [](Flags& f, std::string_view v) {
         std::optional<bool> b;
         std::string why = setBool(b, v);
         if (b) f.version = *b;
         return why;
       }},
  };
  return kFlags;
}

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& d : flagTable()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<bool> parseFlagBool(std::string_view t) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, t) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, t) != std::end(kFalse)) return false;
  return std::nullopt;
}

FlagInt parseFlagInt(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return {};
  unsigned base = 10;
  bool prefixed = false;
  if (t.size() >= 2 && t[0] == '0') {
    const char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x') base = 16;
    else if (p == 'o') base = 8;
    else if (p == 'b') base = 2;
    if (base != 10) {
      t.remove_prefix(2);
    } else {
      base = 8;  // a leading zero means octal
      t.remove_prefix(1);
    }
    prefixed = true;
  }
  // '_' may separate digits (a prefix counts as one) but may not lead,
  // double or end the number.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63
                                       : static_cast<std::uint64_t>(
                                             std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  bool prevDigit = prefixed;
  bool anyDigit = false;
  bool overflow = false;
  for (const char c : t) {
    if (c == '_') {
      if (!prevDigit) return {};
      prevDigit = false;
      continue;
    }
    const int d = digitValue(c);
    if (d >= static_cast<int>(base)) return {};
    if (v > (limit - static_cast<std::uint64_t>(d)) / base) overflow = true;
    if (!overflow) v = v * base + static_cast<std::uint64_t>(d);
    prevDigit = true;
    anyDigit = true;
  }
  if (!prevDigit || !anyDigit) return {};
  if (overflow) return {std::nullopt, true};
  if (negative) {
    return {v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(v)};
  }
  return {static_cast<std::int64_t>(v)};
}

ParseOutcome parseFlags(const std::vector<std::string>& args, std::string_view) {
  ParseOutcome out;
  auto fail = [&out](std::string msg) {
    out.kind = ParseOutcome::Kind::kError;
    out.error = std::move(msg);
    return out;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // not a flag: the flags end here
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(a));
    }
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        out.kind = ParseOutcome::Kind::kHelp;
        return out;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (def->kind == FlagKind::kBool) {
      if (const std::string why = def->set(out.flags, value.value_or("true")); !why.empty()) {
        return fail("invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                    ": " + why);
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (const std::string why = def->set(out.flags, *value); !why.empty()) {
      return fail("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                  why);
    }
  }
  out.flags.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string usage(std::string_view defaultConfigPath) {
  std::string out = "Usage of corvane-agent:\n";
  for (const FlagDef& d : flagTable()) {
    out += "  -";
    out += d.name;
    switch (d.kind) {
      case FlagKind::kText: out += " string"; break;
      case FlagKind::kInt: out += " int"; break;
      case FlagKind::kList: out += " value"; break;
      case FlagKind::kBool: break;
    }
    out += "\n    \t";
    out += d.help;
    if (d.name == "config" && !defaultConfigPath.empty()) {
      out += " (default " + quote(defaultConfigPath) + ")";
    }
    out += '\n';
  }
  return out;
}

}  // namespace corvane::cmd
