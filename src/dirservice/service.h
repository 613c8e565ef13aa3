// Directory browsing: "fs_op" requests answered with "fs_result".
//
// A controller lists directories, describes items, changes a current
// directory and asks for it, always below one browsing root (the home
// directory of the agent's user). Nothing is created, changed or deleted.
// Paths are resolved with their links before use, and a path, or a link,
// that leads out of the root is refused.
//
// One Service per relay connection, so the current directory starts at the
// root again after a reconnect. Handle does file-system work: the supervisor
// runs it on its control-I/O worker, never on the receive loop.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "protocol/protocol.h"

namespace corvane::dirservice {

// A path outside the root, with NUL, or through a link that leads out.
inline constexpr base::Sentinel kOutsideRoot{"path outside directory root"};
// A file where a directory is needed ("cd", "list").
inline constexpr base::Sentinel kNotDirectory{"not a directory"};

// One file-system item as a controller sees it.
struct FileInfo {
  std::string name;
  std::string path;
  std::string type;  // "directory", "link" or "file"
  std::int64_t size = 0;
  std::string mode;  // nine characters, "rwxr-x---"
  std::string owner;
  std::string group;
  std::string modifiedTime;  // RFC 3339 in the local zone
  bool isSymlink = false;
  std::string symlinkTarget;  // omitted from the JSON when empty

  // The JSON object with its members in the order above.
  [[nodiscard]] base::json::Value toJSON() const;
};

// The nine permission characters of mode's low bits: 0754 -> "rwxr-xr--".
[[nodiscard]] std::string modeString(std::uint32_t perm);

// Describes path (named name) without following a final link.
[[nodiscard]] base::Result<FileInfo> fileInfo(const std::string& path, const std::string& name);

class Service {
 public:
  // root empty: the home directory of the agent's user. The root is made
  // absolute and cleaned (inputRoot), then resolved through its links (root;
  // inputRoot when that fails).
  [[nodiscard]] static std::unique_ptr<Service> New(protocol::Sender send, std::string root);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Claims exactly the messages of type "fs_op" and answers each with one
  // "fs_result" (a send error is ignored). One request at a time.
  bool Handle(const protocol::Message& m);

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] const std::string& inputRoot() const { return inputRoot_; }

  // A request path as a resolved absolute path inside the root: relative to
  // the current directory; an absolute path under inputRoot is taken as the
  // same path under root. kOutsideRoot for paths that leave the root, the
  // resolution error (kNotExist, ...) as it is.
  [[nodiscard]] base::Result<std::string> normalize(std::string_view path) const;

 private:
  Service(protocol::Sender send, std::string root, std::string inputRoot);

  [[nodiscard]] base::Result<std::string> cd(std::string_view path);
  [[nodiscard]] base::Result<std::vector<FileInfo>> list(std::string_view path) const;
  [[nodiscard]] base::Result<FileInfo> stat(std::string_view path) const;
  [[nodiscard]] std::string current() const;

  const protocol::Sender send_;
  const std::string root_;
  const std::string inputRoot_;
  mutable std::mutex mu_;  // guards current_; never held across file-system calls
  std::string current_;
};

}  // namespace corvane::dirservice
