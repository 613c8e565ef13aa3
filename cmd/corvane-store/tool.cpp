// corvane-store: provisions the private resource store that switches an
// agent's shared terminals on. It makes a new certificate authority and the
// agent's TLS server certificate for the agent's machine identity, issues one
// administrator member, writes the store privately, and prints the
// administrator's credential (JSON, with its private key) on standard output
// for the controller that will administer the shared terminals.
//
//   corvane-store -store PATH [-config PATH | -machine-id ID]
//                 [-group NAME] [-resource NAME] [-days N]
//
// Exit status: 0 done, 1 the store could not be made, 2 a bad flag.
#include "tool.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "resourcesideband/identity.h"

namespace corvane::storetool {

namespace {

namespace rs = resourcesideband;
using namespace std::chrono_literals;

// The authority and server certificate outlive every member they sign; a
// new store is needed only after this long.
constexpr auto kAuthorityLifetime = std::chrono::hours(24 * 3650);
constexpr long kDefaultDays = 365;

constexpr std::string_view kUsage =
    "usage: corvane-store -store PATH [-config PATH | -machine-id ID] [-group NAME]\n"
    "                     [-resource NAME] [-days N]\n"
    "  -store PATH       the store file to create (must not exist yet)\n"
    "  -config PATH      the agent's configuration file, for its machine identity\n"
    "                    (default: the agent's own)\n"
    "  -machine-id ID    the agent's machine identity, instead of reading -config\n"
    "  -group NAME       the administrator's group (default \"default\")\n"
    "  -resource NAME    the administrator's resource (default \"admin\")\n"
    "  -days N           days the administrator's certificate is valid (default 365)\n";

struct Flags {
  std::string store;
  std::string config;
  std::string machineID;
  std::string group = "default";
  std::string resource = "admin";
  long days = kDefaultDays;
};

std::optional<Flags> parse(const std::vector<std::string>& args) {
  Flags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name.rfind("--", 0) == 0) name.erase(0, 1);
    std::string value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (name == "-h" || name == "-help") {
      return std::nullopt;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      std::cerr << "flag needs an argument: " << name << "\n";
      return std::nullopt;
    }
    if (name == "-store") {
      f.store = value;
    } else if (name == "-config") {
      f.config = value;
    } else if (name == "-machine-id") {
      f.machineID = value;
    } else if (name == "-group") {
      f.group = value;
    } else if (name == "-resource") {
      f.resource = value;
    } else if (name == "-days") {
      char* end = nullptr;
      f.days = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || f.days < 1 || f.days > 36500) {
        std::cerr << "invalid value \"" << value << "\" for flag -days\n";
        return std::nullopt;
      }
    } else {
      std::cerr << "flag provided but not defined: " << name << "\n";
      return std::nullopt;
    }
  }
  if (f.store.empty()) {
    std::cerr << "-store is required\n";
    return std::nullopt;
  }
  if (!rs::validName(f.group) || !rs::validName(f.resource)) {
    std::cerr << "-group and -resource: 1 to 64 letters, digits, '-', '.' or '_'\n";
    return std::nullopt;
  }
  return f;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  const auto flags = parse(args);
  if (!flags) {
    std::cerr << kUsage;
    return 2;
  }
  std::string agent = flags->machineID;
  if (agent.empty()) {
    std::string path = flags->config;
    if (path.empty()) {
      auto def = config::DefaultPath();
      if (!def) {
        std::cerr << "corvane-store: " << def.error().text() << "\n";
        return 1;
      }
      path = *def;
    }
    const config::Loaded loaded = config::Load(path);
    if (loaded.err) {
      std::cerr << "corvane-store: " << path << ": " << loaded.err.text() << "\n";
      return 1;
    }
    agent = loaded.config.MachineID;
    if (agent.empty()) {
      std::cerr << "corvane-store: " << path
                << " holds no machine identity: start the agent once, or give -machine-id\n";
      return 1;
    }
  }
  // The flag's UTF-8 text, whatever the system's narrow encoding.
  const std::filesystem::path storePath(
      std::u8string(flags->store.begin(), flags->store.end()));
  std::error_code ec;
  if (std::filesystem::exists(storePath, ec) || ec) {
    // A store holds the authority's key: replacing it would cut off every
    // controller it ever admitted.
    std::cerr << "corvane-store: " << flags->store << " already exists\n";
    return 1;
  }
  const auto now = std::chrono::system_clock::now();
  auto store = rs::provision(agent, now + kAuthorityLifetime);
  if (!store) {
    std::cerr << "corvane-store: " << store.error().text() << "\n";
    return 1;
  }
  auto cred = store->issue(flags->group, flags->resource, true, false,
                           now + std::chrono::hours(24) * flags->days);
  if (!cred) {
    std::cerr << "corvane-store: " << cred.error().text() << "\n";
    return 1;
  }
  if (auto st = rs::WritePrivate(flags->store, *store); !st) {
    std::cerr << "corvane-store: " << st.error().text() << "\n";
    return 1;
  }
  auto text = base::json::write(rs::credentialValue(*cred));
  if (!text) {
    std::cerr << "corvane-store: " << text.error().text() << "\n";
    return 1;
  }
  std::cout << *text << "\n";
  std::cerr << "corvane-store: store for agent " << agent << " written to " << flags->store
            << "; start the agent with -resource-store " << flags->store
            << ". The line above is the administrator's credential, private key included:"
               " keep it secret.\n";
  return 0;
}

}  // namespace corvane::storetool
