// Parses every value of the input and checks that writing is stable: the
// compact text of a parsed value parses again, and writes back to the very
// same text; the indented text parses to the same value too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"

namespace {

namespace json = corvane::base::json;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "json round trip: %s: %s\n", what, detail.c_str());
  std::abort();
}

void checkRoundTrip(const json::Value& v) {
  auto text = json::write(v);
  if (!text) fail("writing a parsed value failed", text.error().text());
  auto again = json::parse(*text);
  if (!again) fail("written text does not parse", again.error().text() + " in " + *text);
  auto text2 = json::write(*again);
  if (!text2) fail("rewriting failed", text2.error().text());
  if (*text2 != *text) fail("rewritten text differs", *text + " vs " + *text2);

  auto indented = json::writeIndented(v);
  if (!indented) fail("indented writing failed", indented.error().text());
  auto fromIndented = json::parse(*indented);
  if (!fromIndented) fail("indented text does not parse", fromIndented.error().text());
  auto text3 = json::write(*fromIndented);
  if (!text3 || *text3 != *text) fail("indented text reads back differently", *indented);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  json::Parser parser(input);
  while (!parser.atEnd()) {
    auto v = parser.next();
    if (!v) break;
    checkRoundTrip(*v);
  }
  // The whole-text entry point accepts exactly what the stream reads as
  // one value followed by nothing but white space.
  json::Parser first(input);
  auto firstValue = first.next();
  const bool single = firstValue.has_value() && first.atEnd();
  auto whole = json::parse(input);
  if (whole.has_value() != single) fail("parse disagrees with Parser", std::string(input));

  // The ordered member list holds the object's members, duplicates kept.
  auto members = json::parseObjectMembers(input);
  const json::Object* object = whole ? whole->asObject() : nullptr;
  if (members.has_value() != (object != nullptr)) fail("parseObjectMembers disagrees", "");
  if (object != nullptr) {
    std::set<std::string_view> keys;
    for (const auto& [key, value] : *members) {
      if (object->find(key) == object->end()) fail("parseObjectMembers invents a key", key);
      keys.insert(key);
    }
    if (keys.size() != object->size()) fail("parseObjectMembers loses a key", "");
  }
  return 0;
}
