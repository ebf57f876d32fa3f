#include "platform/confine.h"

#include <stdlib.h>

#include <memory>
#include <optional>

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

bool InsideAny(const std::string& resolved, const std::vector<std::string>& win_folders,
               bool folder_itself) {
  for (const auto& win_folder : win_folders) {
    // Only what the folder is by its own name counts: a link found in place
    // of a name of another letter case is no allowed folder.
    ResolvedPath mapped = ResolvePath(win_folder);
    if (!mapped.ok() || mapped.case_variant_link) continue;
    // A store folder not created yet is judged by where it would be.
    std::optional<std::string> real = ResolveExisting(mapped.path);
    if (real && HoldsPath(*real, resolved, folder_itself)) return true;
  }
  return false;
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

}  // namespace platform
