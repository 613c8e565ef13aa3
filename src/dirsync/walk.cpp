#include "dirsync/walk.h"

#include <algorithm>
#include <memory>

#include "base/encoding.h"
#include "base/path.h"
#include "dirsync/match.h"
#include "dirsync/walk_sys.h"
#include "file/rooted.h"

namespace corvane::dirsync {

namespace {

using base::NativeHandle;
using base::UniqueNativeHandle;

// Hashing reads in blocks of this size, into one buffer per walk.
constexpr std::size_t kHashBlock = std::size_t{1} << 20;

std::vector<std::string> relElements(std::string_view rel) {
  std::vector<std::string> out;
  if (rel == "." || rel.empty()) return out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', i);
    if (slash == std::string_view::npos) {
      out.emplace_back(rel.substr(i));
      return out;
    }
    out.emplace_back(rel.substr(i, slash - i));
    i = slash + 1;
  }
}

// The sync root and a relative path below it, for error texts.
std::string display(const Tree& tree, std::string_view rel) {
  std::string out = tree.root;
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  out += rel;
  return out;
}

base::Error notDirectory(std::string_view op, std::string_view path) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": not a directory";
  return base::Error::withText(base::kNotDirectory, std::move(text));
}

// The directory that holds rel's last element, reached from the open sync
// root one element at a time, and that element's name. rel must have at
// least one element, none of them empty, "." or "..".
struct Parent {
  UniqueNativeHandle dir;
  std::string name;
};

base::Result<Parent> parentOf(const Tree& tree, std::string_view rel) {
  std::vector<std::string> elems = relElements(rel);
  if (elems.empty()) return file::kUnsafePath;
  for (const std::string& e : elems) {
    if (e.empty() || e == "." || e == "..") return file::kUnsafePath;
  }
  CORVANE_ASSIGN_OR_RETURN(UniqueNativeHandle dir, openRootUnder(tree));
  std::string reached;
  for (std::size_t i = 0; i + 1 < elems.size(); ++i) {
    reached += (i == 0 ? "" : "/") + elems[i];
    CORVANE_ASSIGN_OR_RETURN(UniqueNativeHandle next,
                             file::openDirectoryAt(dir.get(), elems[i], display(tree, reached)));
    dir = std::move(next);
  }
  return Parent{std::move(dir), std::move(elems.back())};
}

class Walker {
 public:
  Walker(const Tree& tree, const Matcher& matcher, bool digests, std::size_t limit,
         const base::Context& ctx)
      : tree_(tree), matcher_(matcher), digests_(digests), limit_(limit), ctx_(ctx) {
    if (digests_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlock);
  }

  base::Status walkDir(NativeHandle dir, const std::string& prefix) {
    CORVANE_ASSIGN_OR_RETURN(std::vector<std::string> names,
                             sys::listNames(dir, display(tree_, prefix)));
    std::sort(names.begin(), names.end());
    for (std::string& name : names) {
      if (base::Error err = ctx_.err()) return err;
      std::string rel = prefix.empty() ? std::move(name) : prefix + "/" + name;
      const std::string_view leaf = prefix.empty()
                                        ? std::string_view(rel)
                                        : std::string_view(rel).substr(prefix.size() + 1);
      auto info = sys::statAt(dir, leaf, display(tree_, rel));
      if (!info) {
        skip(std::move(rel), "unreadable");
        continue;
      }
      switch (info->kind) {
        case sys::Kind::kLink:
          skip(std::move(rel), "symlink");
          break;
        case sys::Kind::kSpecial:
          skip(std::move(rel), "special");
          break;
        case sys::Kind::kDir: {
          if (matcher_.Match(rel, true)) break;
          if (m_.Entries.size() >= limit_) return kTooManyEntries;
          Entry e;
          e.Path = rel;
          e.Type = EntryType::kDir;
          e.Mode = info->mode;
          m_.Entries.push_back(std::move(e));
          auto sub = file::openDirectoryAt(dir, leaf, display(tree_, rel));
          if (!sub) {
            skip(std::move(rel), "unreadable");
            break;
          }
          // Closed as soon as its level is done: one handle per level.
          CORVANE_RETURN_IF_ERROR(walkDir(sub->get(), rel));
          break;
        }
        case sys::Kind::kFile: {
          if (matcher_.Match(rel, false)) break;
          if (m_.Entries.size() >= limit_) return kTooManyEntries;
          Entry e;
          e.Type = EntryType::kFile;
          e.Size = info->size;
          e.MtimeMS = info->mtimeMS;
          e.Mode = info->mode;
          if (digests_) {
            auto digest = hashIn(dir, leaf, rel);
            if (!digest) {
              skip(std::move(rel), "unreadable");
              break;
            }
            e.SHA256 = *digest;
          }
          e.Path = std::move(rel);
          m_.Entries.push_back(std::move(e));
          break;
        }
      }
    }
    return base::ok();
  }

  Manifest take() { return std::move(m_); }

 private:
  void skip(std::string rel, const char* reason) {
    m_.Skipped.push_back(Skip{std::move(rel), reason});
  }

  // The digest of the regular file name in dir, opened through dir's
  // handle without following a link.
  base::Result<base::Sha256Digest> hashIn(NativeHandle dir, std::string_view name,
                                          std::string_view rel) {
    CORVANE_ASSIGN_OR_RETURN(file::File f, file::openFileAt(dir, name, display(tree_, rel)));
    base::Sha256 h;
    for (;;) {
      if (base::Error err = ctx_.err()) return err;
      auto n = f.read(std::span(buf_.get(), kHashBlock));
      if (!n) {
        if (base::is(n.error(), base::kEOF)) break;
        return n.error();
      }
      h.update(std::span<const std::uint8_t>(buf_.get(), *n));
    }
    return h.finish();
  }

  const Tree& tree_;
  const Matcher& matcher_;
  const bool digests_;
  const std::size_t limit_;
  const base::Context& ctx_;
  std::unique_ptr<std::uint8_t[]> buf_;
  Manifest m_;
};

}  // namespace

std::string_view typeName(EntryType t) { return t == EntryType::kDir ? "dir" : "file"; }

std::string Entry::sha256Text() const {
  if (!SHA256) return {};
  return base::hexEncode(*SHA256);
}

base::Result<UniqueNativeHandle> openRootUnder(const Tree& tree) {
  if (!tree.rooted) return file::openDirectory(tree.root);
  if (tree.root.empty() || tree.root.find('\0') != std::string::npos ||
      !base::isAbsolute(tree.root)) {
    return file::kUnsafePath;
  }
  const std::string cleaned = base::cleanPlatformPath(tree.root);
  for (const std::string& r : tree.roots) {
    // The platform's comparison: exact on POSIX, where /Data and /data are
    // two directories; without letter case on Windows.
    if (base::relativePath(base::cleanPlatformPath(r), cleaned) == ".") {
      return file::openDirectory(cleaned);
    }
  }
  CORVANE_ASSIGN_OR_RETURN(const file::Rooted rooted, file::RootedPath(tree.roots, cleaned));
  return file::openBelow(rooted.root, relElements(rooted.rel));
}

base::Result<Manifest> Walk(const Tree& tree, const Matcher& matcher, bool digests,
                            std::size_t limit, const base::Context& ctx) {
  CORVANE_ASSIGN_OR_RETURN(const UniqueNativeHandle root, openRootUnder(tree));
  Walker w(tree, matcher, digests, limit, ctx);
  CORVANE_RETURN_IF_ERROR(w.walkDir(root.get(), ""));
  return w.take();
}

base::Status EnsureRoot(const Tree& tree) {
  auto opened = openRootUnder(tree);
  if (opened) return base::ok();
  if (!base::is(opened.error(), base::kNotExist)) return opened.error();
  if (!tree.rooted) return sys::mkdirPath(tree.root, 0755);
  const std::string cleaned = base::cleanPlatformPath(tree.root);
  Tree parent = tree;
  parent.root = base::cleanPlatformPath(cleaned + "/..");
  CORVANE_ASSIGN_OR_RETURN(const UniqueNativeHandle dir, openRootUnder(parent));
  const std::string name = base::lastElement(cleaned);
  if (base::Status st = sys::mkdirAt(dir.get(), name, 0755, cleaned); !st) {
    if (!isNotEmpty(st.error())) return st;
  }
  return base::ok();
}

base::Status MkdirUnder(const Tree& tree, std::string_view rel, std::uint32_t mode) {
  CORVANE_ASSIGN_OR_RETURN(const Parent p, parentOf(tree, rel));
  const std::string path = display(tree, rel);
  base::Status st = sys::mkdirAt(p.dir.get(), p.name, mode & 07777u, path);
  if (st || !isNotEmpty(st.error())) return st;
  CORVANE_ASSIGN_OR_RETURN(const sys::Info info, sys::statAt(p.dir.get(), p.name, path));
  if (info.kind == sys::Kind::kLink) return file::kUnsafePath;
  if (info.kind != sys::Kind::kDir) return notDirectory("mkdir", path);
  return base::ok();
}

base::Status RemoveUnder(const Tree& tree, std::string_view rel) {
  CORVANE_ASSIGN_OR_RETURN(const Parent p, parentOf(tree, rel));
  const std::string path = display(tree, rel);
  CORVANE_ASSIGN_OR_RETURN(const sys::Info info, sys::statAt(p.dir.get(), p.name, path));
  if (info.kind == sys::Kind::kLink) return file::kUnsafePath;
  return sys::removeAt(p.dir.get(), p.name, info.kind == sys::Kind::kDir, path);
}

base::Result<StatResult> StatUnder(const Tree& tree, std::string_view rel) {
  // The sync root's own error comes back as it is, a missing root included.
  CORVANE_RETURN_IF_ERROR(openRootUnder(tree));
  auto p = parentOf(tree, rel);
  if (!p) {
    if (base::is(p.error(), base::kNotExist)) return StatResult{};
    return p.error();
  }
  auto info = sys::statAt(p->dir.get(), p->name, display(tree, rel));
  if (!info) {
    if (base::is(info.error(), base::kNotExist)) return StatResult{};
    return info.error();
  }
  return StatResult{true, info->kind == sys::Kind::kDir, info->kind == sys::Kind::kLink};
}

std::string_view walkCode(const base::Error& err) {
  if (base::is(err, file::kUnsafePath)) return "path_outside_root";
  if (base::is(err, kTooManyEntries)) return "too_many_entries";
  if (base::is(err, base::kNotExist) || base::is(err, base::kNotDirectory)) {
    return "not_a_directory";
  }
  if (base::is(err, base::kPermission)) return "permission_denied";
  return "io_error";
}

bool isNotEmpty(const base::Error& err) { return base::is(err, base::kExist); }

}  // namespace corvane::dirsync
