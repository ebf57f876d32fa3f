// Case-insensitive resolution of mapped paths. The exact path costs one
// lstat; only a component that is missing as written makes its folder's
// names be looked at, through the folder name index (name_index.h).
#include "platform/resolve.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/name_index.h"
#include "platform/paths.h"
#include "platform/win_error.h"

namespace platform {

// One resolution: the walk of a mapped path, and for a creation the
// reservation of the last component.
struct Walk {
  // The entry of `host_folder` (whose stat is `st`) that matches `name`, or
  // nothing; `exact_checked` tells that `name` itself is known to be missing.
  // With `reserve`, a missing name is reserved in it.
  static std::optional<std::string> Match(const std::string& host_folder, const struct stat& st,
                                          const std::string& name, NewName* reserve,
                                          bool exact_checked = true) {
    const std::optional<std::string> key = UpperKey(name);
    if (!key) return std::nullopt;
    // What other programs changed so far reaches the indexes first.
    DrainFolderEvents();
    std::unique_lock<std::mutex> lock;
    std::shared_ptr<FolderIndex> folder = LockFolderIndex(st, lock);
    if (!folder) return ScanForKey(host_folder, *key);  // no room for its index
    RefreshFolderIndex(folder, host_folder, st);
    // Unreadable, or events lost while it was read: this lookup reads it.
    if (!folder->built) return ScanForKey(host_folder, *key);
    // An exact name wins over the variant the index keeps for its key.
    if (!exact_checked && folder->has_variants) {
      struct stat entry;
      if (lstat((host_folder + "/" + name).c_str(), &entry) == 0) return name;
    }
    if (auto found = FindInFolder(*folder, host_folder, *key)) return found;
    if (reserve != nullptr && folder->built) {
      if (!folder->too_big) Keep(*folder, name);
      folder->reserved.push_back(name);
      reserve->folder_ = std::move(folder);
      reserve->folder_path_ = host_folder;
      reserve->name_ = name;
    }
    return std::nullopt;
  }

  // Resolves `mapped`; `reserve` as in Match for the last component.
  // `exact_missing`: a call just found the exact path missing, so it is not
  // looked up as a whole again.
  static ResolvedPath Resolve(const MappedPath& mapped, NewName* reserve,
                              bool exact_missing = false) {
    ResolvedPath result;
    result.win_error = mapped.win_error;
    if (!mapped.ok()) return result;
    const std::vector<std::string>& parts = mapped.parts;
    std::string full = mapped.drive;
    for (const std::string& part : parts) full.append(1, '/').append(part);

    // The exact path: one lookup. A name about to be made is looked up in
    // its folder's index instead, which knows whether it exists.
    struct stat st;
    const bool for_creation = reserve != nullptr && !parts.empty();
    if (!for_creation && !exact_missing) {
      if (lstat(full.c_str(), &st) == 0) {
        result.path = std::move(full);
        return result;
      }
      const int err = LastErrno();
      if (err != ENOENT && err != ENOTDIR) {  // the call on the path fails on its own
        result.path = std::move(full);
        return result;
      }
    }

    // Only the last component missing as written: its folder's names decide.
    if (!parts.empty()) {
      const std::string parent = full.substr(0, full.size() - parts.back().size() - 1);
      if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        result.path = parent;
        if (for_creation) {
          AppendNew(result, parent, st, parts, reserve, mapped.fixed);
        } else {
          Append(result, parent, st, parts.size() - 1, parts, reserve, mapped.fixed);
        }
        return result;
      }
    }

    // A walk from the drive folder.
    if (stat(mapped.drive.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      result.path = std::move(full);
      result.drive_exists = false;
      result.missing = parts.size();
      return result;
    }
    result.path = mapped.drive;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i + 1 == parts.size()) {
        Append(result, result.path, st, i, parts, reserve, mapped.fixed);
        return result;
      }
      const std::string folder = result.path;
      struct stat entry;
      if (!Append(result, folder, st, i, parts, nullptr, mapped.fixed, &entry)) return result;
      // The entry's own stat is the folder's unless it is a link.
      if (!S_ISLNK(entry.st_mode)) {
        st = entry;
      } else if (stat(result.path.c_str(), &st) != 0) {
        st.st_mode = 0;
      }
      if (!S_ISDIR(st.st_mode)) {
        // Not a folder: nothing can be below it.
        AppendRest(result, i + 1, parts);
        return result;
      }
    }
    return result;
  }

  // Appends component `i` of `parts` to `result.path`, the folder `folder`
  // (stat `st`). False when it is missing; the rest is then appended as written.
  // A name the index holds that is not on disk (one another request has
  // reserved and is making right now) is missing too, under the reserved
  // name, so that a creation below it makes it first. `found_stat`, when
  // given, receives the lstat of the entry found.
  static bool Append(ResolvedPath& result, const std::string& folder, const struct stat& st,
                     size_t i, const std::vector<std::string>& parts, NewName* reserve,
                     size_t fixed, struct stat* found_stat = nullptr) {
    std::string candidate = folder + "/" + parts[i];
    struct stat own;
    struct stat& entry = found_stat ? *found_stat : own;
    if (lstat(candidate.c_str(), &entry) == 0) {
      result.path = std::move(candidate);
      return true;
    }
    const auto found = Match(folder, st, parts[i], reserve);
    if (found) {
      candidate = folder + "/" + *found;
      if (lstat(candidate.c_str(), &entry) == 0) {
        if (S_ISLNK(entry.st_mode)) result.case_variant_link = true;
        result.path = std::move(candidate);
        return true;
      }
    }
    if (i < fixed) result.drive_exists = false;
    result.path = found ? std::move(candidate) : folder;
    AppendRest(result, found ? i + 1 : i, parts);
    result.missing = parts.size() - i;
    return false;
  }

  // Appends the last component of `parts`, a name about to be made in the
  // existing folder `folder` (stat `st`), reserving it when it is missing.
  static void AppendNew(ResolvedPath& result, const std::string& folder, const struct stat& st,
                        const std::vector<std::string>& parts, NewName* reserve, size_t fixed) {
    const std::string& name = parts.back();
    if (const auto found = Match(folder, st, name, reserve, /*exact_checked=*/false)) {
      result.path = folder + "/" + *found;
      struct stat entry;
      if (*found != name && lstat(result.path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
        result.case_variant_link = true;
      }
      return;
    }
    if (parts.size() - 1 < fixed) result.drive_exists = false;
    result.path = folder;
    AppendRest(result, parts.size() - 1, parts);
  }

  static void AppendRest(ResolvedPath& result, size_t from, const std::vector<std::string>& parts) {
    for (size_t j = from; j < parts.size(); ++j) result.path.append(1, '/').append(parts[j]);
    result.missing = parts.size() - from;
  }
};

ResolvedPath ResolvePath(std::string_view win_path) {
  return Walk::Resolve(MapPathParts(win_path), nullptr);
}

ResolvedPath ResolveMissingPath(std::string_view win_path) {
  return Walk::Resolve(MapPathParts(win_path), nullptr, /*exact_missing=*/true);
}

std::optional<std::string> CaseKey(std::string_view host_name) { return UpperKey(host_name); }

std::string FindEntry(const std::string& host_folder, const std::string& host_name) {
  MappedPath mapped;
  mapped.drive = host_folder;
  mapped.parts = {host_name};
  const ResolvedPath resolved = Walk::Resolve(mapped, nullptr);
  if (resolved.missing != 0) return std::string();
  return resolved.path.substr(resolved.path.rfind('/') + 1);
}

NewName::NewName(std::string_view win_path) {
  resolved_ = Walk::Resolve(MapPathParts(win_path), this);
}

NewName::NewName(const std::string& host_folder, const std::string& host_name) {
  MappedPath mapped;
  mapped.drive = host_folder;
  mapped.parts = {host_name};
  resolved_ = Walk::Resolve(mapped, this);
}

NewName::NewName(NewName&& other) noexcept
    : resolved_(std::move(other.resolved_)),
      folder_(std::move(other.folder_)),
      folder_path_(std::move(other.folder_path_)),
      name_(std::move(other.name_)),
      committed_(other.committed_) {
  other.folder_.reset();
}

void NewName::Commit() noexcept { committed_ = true; }

void NewName::Forget(const std::string& host_path) noexcept {
  const size_t slash = host_path.rfind('/');
  if (!folder_ || slash == std::string::npos || host_path.compare(0, slash, folder_path_) != 0 ||
      slash != folder_path_.size()) {
    ForgetName(host_path);
    return;
  }
  const std::lock_guard<std::mutex> lock(folder_->mutex);
  ForgetIn(*folder_, host_path.substr(slash + 1));
}

NewName::~NewName() {
  if (!folder_) return;
  const std::lock_guard<std::mutex> lock(folder_->mutex);
  std::vector<std::string>& reserved = folder_->reserved;
  if (const auto it = std::find(reserved.begin(), reserved.end(), name_); it != reserved.end()) {
    reserved.erase(it);
  }
  // Not made here, nor by another request holding the same reservation, nor
  // by one that found this reservation and made the name.
  struct stat entry;
  if (!committed_ && std::find(reserved.begin(), reserved.end(), name_) == reserved.end() &&
      lstat((folder_path_ + "/" + name_).c_str(), &entry) != 0) {
    DropUnmade(*folder_, name_);
  }
}

void ForgetName(const std::string& host_path) noexcept {
  const size_t slash = host_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string folder_path = host_path.substr(0, slash);
  const std::string name = host_path.substr(slash + 1);
  struct stat st;
  if (stat(folder_path.c_str(), &st) != 0) return;
  try {
    std::shared_ptr<FolderIndex> folder = ExistingFolderIndex(st);
    if (!folder) return;
    const std::lock_guard<std::mutex> lock(folder->mutex);
    ForgetIn(*folder, name);
  } catch (...) {
    // The index is an aid: without it the next lookup reads the folder.
  }
}

}  // namespace platform
