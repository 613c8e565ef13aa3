#include "base/error.h"

namespace corvane::base {

namespace {
const std::string kEmpty;
}

Error::Error(std::string text)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr, nullptr})) {}

Error::Error(const Sentinel& sentinel)
    : rep_(std::make_shared<const Rep>(Rep{std::string(sentinel.text), &sentinel, nullptr})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += cause.text();
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, cause.rep_}));
}

Error Error::withText(const Sentinel& sentinel, std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), &sentinel, nullptr}));
}

const std::string& Error::text() const { return rep_ ? rep_->text : kEmpty; }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

const Sentinel* Error::sentinel() const { return rep_ ? rep_->sentinel : nullptr; }

bool is(const Error& err, const Sentinel& sentinel) {
  for (Error e = err; e; e = e.cause()) {
    if (e.sentinel() == &sentinel) return true;
  }
  return false;
}

bool isTimeout(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (e.sentinel() != nullptr && e.sentinel()->timeout) return true;
  }
  return false;
}

}  // namespace corvane::base
