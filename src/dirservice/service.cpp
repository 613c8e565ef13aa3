#include "dirservice/service.h"

#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "base/user.h"
#include "dirservice/fs.h"

namespace corvane::dirservice {

namespace json = base::json;
using protocol::Message;

namespace {

// dir and name joined with the platform's separator and cleaned.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  out += '/';
  out += name;
  return base::cleanPlatformPath(out);
}

std::string baseName(const std::string& p) { return base::lastElement(p); }

void addError(Message& reply, const base::Error& err) {
  reply["success"] = false;
  reply["error_msg"] = err.text();
  if (base::is(err, kOutsideRoot) || base::is(err, base::kPermission)) {
    reply["error"] = "access_denied";
  } else if (base::is(err, base::kNotExist)) {
    reply["error"] = "not_found";
  } else {
    reply["error"] = "invalid_operation";
  }
}

}  // namespace

json::Value FileInfo::toJSON() const {
  json::Writer w;
  w.beginObject();
  w.key("name").string(name);
  w.key("path").string(path);
  w.key("type").string(type);
  w.key("size").value(size);
  w.key("mode").string(mode);
  w.key("owner").string(owner);
  w.key("group").string(group);
  w.key("modified_time").string(modifiedTime);
  w.key("is_symlink").boolean(isSymlink);
  if (!symlinkTarget.empty()) w.key("symlink_target").string(symlinkTarget);
  w.endObject();
  // Strings and integers always write; a failure here is a broken invariant.
  auto text = std::move(w).finish();
  return json::Value::raw(std::move(text).value());
}

std::string modeString(std::uint32_t perm) {
  static constexpr std::string_view kLetters = "rwxrwxrwx";
  std::string out(9, '-');
  for (std::size_t i = 0; i < 9; ++i) {
    if ((perm & (1u << (8 - i))) != 0) out[i] = kLetters[i];
  }
  return out;
}

base::Result<FileInfo> fileInfo(const std::string& path, const std::string& name) {
  CORVANE_ASSIGN_OR_RETURN(const fs::Stat st, fs::lstat(path));
  FileInfo info;
  info.name = name;
  info.path = path;
  switch (st.kind) {
    case fs::Kind::kDirectory:
      info.type = "directory";
      break;
    case fs::Kind::kLink:
      info.type = "link";
      info.isSymlink = true;
      if (auto target = fs::readLink(path); target) info.symlinkTarget = std::move(*target);
      break;
    case fs::Kind::kOther:
      info.type = "file";
      break;
  }
  info.size = st.size;
  info.mode = modeString(st.perm);
  info.owner = st.owner;
  info.group = st.group;
  info.modifiedTime = base::formatRFC3339(base::Timestamp{st.mtimeSec, st.mtimeNanos, {}});
  return info;
}

std::unique_ptr<Service> Service::New(protocol::Sender send, std::string root) {
  if (root.empty()) root = base::userHomeDir().value_or(std::string());
  // Errors are ignored: the cleaned text is the best root there is.
  std::string inputRoot = base::absolutePath(root).value_or(base::cleanPlatformPath(root));
  std::string resolved = fs::resolve(inputRoot).value_or(inputRoot);
  return std::unique_ptr<Service>(
      new Service(std::move(send), std::move(resolved), std::move(inputRoot)));
}

Service::Service(protocol::Sender send, std::string root, std::string inputRoot)
    : send_(std::move(send)),
      root_(std::move(root)),
      inputRoot_(std::move(inputRoot)),
      current_(root_) {}

std::string Service::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

base::Result<std::string> Service::normalize(std::string_view path) const {
  if (path.find('\0') != std::string_view::npos) return kOutsideRoot;
  std::string p;
  if (base::isAbsolute(path)) {
    p = base::cleanPlatformPath(path);
    if (base::within(inputRoot_, p)) {
      // The home path as the controller knows it, even through a link.
      p = joinPath(root_, base::relativePath(inputRoot_, p).value_or("."));
    } else if (!base::within(root_, p)) {
      return kOutsideRoot;
    }
  } else {
    p = joinPath(current(), path);
  }
  p = base::cleanPlatformPath(p);
  if (!base::within(root_, p)) return kOutsideRoot;
  CORVANE_ASSIGN_OR_RETURN(std::string resolved, fs::resolve(p));
  if (!base::within(root_, resolved)) return kOutsideRoot;
  return resolved;
}

base::Result<std::string> Service::cd(std::string_view path) {
  CORVANE_ASSIGN_OR_RETURN(std::string dir, normalize(path));
  CORVANE_ASSIGN_OR_RETURN(const fs::Stat st, fs::lstat(dir));
  if (st.kind != fs::Kind::kDirectory) return kNotDirectory;
  std::lock_guard lock(mu_);
  current_ = dir;
  return dir;
}

base::Result<std::vector<FileInfo>> Service::list(std::string_view path) const {
  CORVANE_ASSIGN_OR_RETURN(const std::string dir, normalize(path));
  CORVANE_ASSIGN_OR_RETURN(const fs::Stat st, fs::lstat(dir));
  if (st.kind != fs::Kind::kDirectory) return kNotDirectory;
  CORVANE_ASSIGN_OR_RETURN(const std::vector<std::string> names, fs::readDir(dir));
  // Each entry with its sort key: directories first, then the name in lower
  // case (Unicode's simple mapping, so "éa" comes before "Ézra"), bytewise.
  std::vector<std::pair<std::string, FileInfo>> keyed;
  for (const std::string& name : names) {
    if (name.starts_with('.')) continue;  // hidden entries are never listed
    // An entry that vanished or cannot be examined is left out.
    if (auto info = fileInfo(joinPath(dir, name), name); info) {
      keyed.emplace_back(base::lowerUTF8(name), std::move(*info));
    }
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const bool ad = a.second.type == "directory";
    const bool bd = b.second.type == "directory";
    if (ad != bd) return ad;
    return a.first < b.first;
  });
  std::vector<FileInfo> out;
  out.reserve(keyed.size());
  for (auto& [key, info] : keyed) out.push_back(std::move(info));
  return out;
}

base::Result<FileInfo> Service::stat(std::string_view path) const {
  CORVANE_ASSIGN_OR_RETURN(const std::string p, normalize(path));
  return fileInfo(p, baseName(p));
}

bool Service::Handle(const Message& m) {
  const auto typeIt = m.find("type");
  if (typeIt == m.end() || typeIt->second.asString() == nullptr ||
      *typeIt->second.asString() != "fs_op") {
    return false;
  }
  std::string op;
  if (const auto it = m.find("op"); it != m.end() && it->second.asString() != nullptr) {
    op = *it->second.asString();
  }
  std::string path = ".";
  if (const auto it = m.find("path");
      it != m.end() && it->second.asString() != nullptr && !it->second.asString()->empty()) {
    path = *it->second.asString();
  }

  Message reply{{"type", "fs_result"}, {"op", op}, {"path", path}, {"success", true}};
  if (op == "cd") {
    if (auto dir = cd(path); dir) {
      reply["path"] = std::move(*dir);
    } else {
      addError(reply, dir.error());
    }
  } else if (op == "pwd") {
    reply["path"] = current();
  } else if (op == "list") {
    if (auto entries = list(path); entries) {
      json::Array data;
      data.reserve(entries->size());
      for (const FileInfo& e : *entries) data.push_back(e.toJSON());
      reply["data"] = std::move(data);
    } else {
      addError(reply, entries.error());
    }
  } else if (op == "stat") {
    if (auto info = stat(path); info) {
      reply["data"] = info->toJSON();
    } else {
      addError(reply, info.error());
    }
  } else {
    reply["success"] = false;
    reply["error"] = "invalid_operation";
    reply["error_msg"] = "unknown directory operation";
  }
  [[maybe_unused]] const base::Status st = send_(reply);
  return true;
}

}  // namespace corvane::dirservice
