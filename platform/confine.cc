#include "platform/confine.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "platform/resolve.h"

namespace platform {
namespace {

// realpath(3) of `host_path`, or nothing when it does not resolve.
std::optional<std::string> RealPath(const std::string& host_path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(host_path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Resolves the deepest existing ancestor of `host_path` and appends the rest,
// so that a file about to be looked up is judged by the folder it would be in.
// The resolved path holds no "." or ".." components, so the rest is literal.
std::optional<std::string> ResolveExisting(const std::string& host_path) {
  std::string head = host_path;
  std::string tail;
  while (!head.empty()) {
    if (auto real = RealPath(head)) {
      if (tail.empty()) return real;
      return (*real == "/" ? "" : *real) + tail;
    }
    const size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    tail = head.substr(slash) + tail;
    head.erase(slash);
  }
  return std::nullopt;
}

// True when `path` equals `folder` or continues it after a "/": "/a/b" holds
// "/a/b/c" but not "/a/bc".
bool HoldsPath(const std::string& folder, const std::string& path, bool folder_itself) {
  if (path == folder) return folder_itself;
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// The identities of the existing folders that hold `resolved` (a path
// without links), nearest first, and of `resolved` itself when it exists.
class Ancestors {
 public:
  explicit Ancestors(const std::string& resolved) {
    std::string path = resolved;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) self_ = Id{st.st_dev, st.st_ino};
    while (path.size() > 1) {
      const size_t slash = path.rfind('/');
      path.erase(slash == 0 ? 1 : slash);
      if (stat(path.c_str(), &st) == 0) above_.push_back(Id{st.st_dev, st.st_ino});
    }
  }

  // True when the folder at `real` holds the path (or is it, with `folder_itself`).
  bool HeldBy(const std::string& real, bool folder_itself) const {
    struct stat st;
    if (stat(real.c_str(), &st) != 0) return false;
    const Id id{st.st_dev, st.st_ino};
    if (folder_itself && self_ && *self_ == id) return true;
    return std::find(above_.begin(), above_.end(), id) != above_.end();
  }

 private:
  struct Id {
    dev_t dev;
    ino_t ino;
    bool operator==(const Id& o) const { return dev == o.dev && ino == o.ino; }
  };
  std::optional<Id> self_;
  std::vector<Id> above_;
};

bool InsideAny(const std::string& resolved, const std::vector<std::string>& win_folders,
               bool folder_itself) {
  // Compared by name first; by identity only when no name holds the path,
  // since on a file system that folds letter case itself two names may be
  // one folder.
  std::vector<std::string> reals;
  for (const auto& win_folder : win_folders) {
    // The folder is what its name finds, as for every other action: a link
    // found under the name or under one of another letter case is followed,
    // as Windows follows a link or junction there.
    ResolvedPath mapped = ResolvePath(win_folder);
    if (!mapped.ok()) continue;
    // A store folder not created yet is judged by where it would be.
    std::optional<std::string> real = ResolveExisting(mapped.path);
    if (!real) continue;
    if (HoldsPath(*real, resolved, folder_itself)) return true;
    reals.push_back(std::move(*real));
  }
  if (reals.empty()) return false;
  const Ancestors ancestors(resolved);
  return std::any_of(reals.begin(), reals.end(),
                     [&](const std::string& real) { return ancestors.HeldBy(real, folder_itself); });
}

}  // namespace

bool IsInsideFolders(std::string_view win_path, const std::vector<std::string>& win_folders,
                     bool folder_itself) {
  ResolvedPath mapped = ResolvePath(win_path);
  if (!mapped.ok()) return false;
  std::optional<std::string> resolved = ResolveExisting(mapped.path);
  return resolved && InsideAny(*resolved, win_folders, folder_itself);
}

bool IsOpenFileInside(int fd, const std::vector<std::string>& win_folders, bool folder_itself) {
  std::optional<std::string> resolved = RealPath("/proc/self/fd/" + std::to_string(fd));
  return resolved && InsideAny(*resolved, win_folders, folder_itself);
}

bool IsEntryInside(int folder_fd, std::string_view name, const std::vector<std::string>& win_folders) {
  std::optional<std::string> resolved =
      RealPath("/proc/self/fd/" + std::to_string(folder_fd) + "/" + Cp1252ToUtf8(name));
  return resolved && InsideAny(*resolved, win_folders, false);
}

}  // namespace platform
