// Feeds arbitrary JSON objects to the check of "exec_start" and checks that
// a request it passes keeps every limit, and that a refusal names one of the
// protocol's reasons. Nothing is started.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "exec/service.h"

namespace {

namespace exec = corvane::exec;
namespace json = corvane::base::json;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "exec fuzz: %s\n", what);
  std::abort();
}

void check(const json::Object& m, bool allow, std::string_view endpoint) {
  exec::Rejection rejection;
  auto req = exec::validate(m, allow, endpoint, rejection);
  if (!req) {
    const std::string& r = rejection.reason;
    if (r != "permission_denied" && r != "invalid_request" && r != "invalid_cwd" &&
        r != "unsupported") {
      fail("an unknown reason");
    }
    if (!allow && r != "permission_denied") fail("a disallowed request refused for another reason");
    return;
  }
  if (!allow) fail("a request passed without permission");
  if (req->argv.empty() || req->argv.size() > 256 || req->argv.front().empty()) {
    fail("argv out of its limits");
  }
  std::size_t total = 0;
  for (const std::string& a : req->argv) {
    if (a.size() > 32768 || !exec::cleanText(a)) fail("an argv element out of its limits");
    total += a.size();
  }
  if (total > 131072) fail("argv longer than allowed");
  if (req->timeout.count() < 1 || req->timeout.count() > exec::kMaxTimeoutMs) {
    fail("a time limit out of range");
  }
  if (!req->cwd.empty() && req->cwd.front() != '/') fail("a working directory that is no path");
  for (const std::string& e : req->env) {
    if (e.find('\0') != std::string::npos) fail("a NUL in the environment");
  }
  if (!endpoint.empty()) {
    const auto it = m.find("target_id");
    if (it == m.end() || it->second.asString() == nullptr || *it->second.asString() != endpoint) {
      fail("another machine's request passed");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v || v->asObject() == nullptr) return 0;
  const json::Object& m = *v->asObject();
  check(m, true, "");
  check(m, true, "machine-1");
  check(m, false, "");
  return 0;
}
