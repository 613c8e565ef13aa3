#include "base/error.h"

#include <cerrno>
#include <cstring>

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

Error osError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(err);
  switch (err) {
    case ENOENT:
      return Error::withText(kNotExist, std::move(text));
    case EEXIST:
    case ENOTEMPTY:
      return Error::withText(kExist, std::move(text));
    case EACCES:
    case EPERM:
      return Error::withText(kPermission, std::move(text));
    case ENOTDIR:
      return Error::withText(kNotDirectory, std::move(text));
    default:
      return Error(std::move(text));
  }
}

}  // namespace corvane::base
