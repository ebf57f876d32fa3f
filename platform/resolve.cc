// Case-insensitive resolution of mapped paths. The exact path costs one
// lstat; only a component that is missing as written makes its folder's
// names be looked at, through the folder name index (name_index.h).
#include "platform/resolve.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/name_index.h"
#include "platform/config.h"
#include "platform/encoding.h"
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
      NoteFolderChange(*folder);  // the view's answers for the folder change with it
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

namespace {

// The view of paths: what resolution found for a Windows path, kept while
// every folder the answer depends on is watched and reported no change. A
// folder's answer depends on its drive root, on each folder down to it and
// on the folder itself; a name's answer on its folder's. Each thread keeps
// its own, so that a lookup takes no lock. Only plain folders and files are
// kept: behind a symbolic link lie folders no watch covers.
struct ViewEntry {
  ResolvedPath resolved;
  mutable std::shared_ptr<const std::string> shared_path;  // made when first asked for
  mode_t mode = 0;  // of what the path names, 0 when it is missing
  std::vector<WatchedFolder> folders;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using ViewMap = std::unordered_map<std::string, ViewEntry, TextHash, std::equal_to<>>;

struct PathView {
  std::string drive_root;  // the Config's when the entries were seen
  ViewMap folders;
  ViewMap names;
};

// This thread's view, emptied when the drive root changed.
PathView& ThreadView() {
  thread_local PathView view;
  const std::string& root = GetConfig().drive_root;
  if (view.drive_root != root) {
    view.folders.clear();
    view.names.clear();
    view.drive_root = root;
  }
  return view;
}

// The entry of `key` in `map` while its folders are as they were, else null.
const ViewEntry* Current(ViewMap& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) return nullptr;
  for (const WatchedFolder& folder : it->second.folders) {
    if (!StillSo(folder)) {
      map.erase(it);
      return nullptr;
    }
  }
  return &it->second;
}

const ViewEntry* Remember(ViewMap& map, std::string_view key, ViewEntry entry) {
  if (map.size() >= kPathViewEntries) map.clear();
  return &map.insert_or_assign(std::string(key), std::move(entry)).first->second;
}

// Watches the folders of `host_path` below `root` (a folder whose stat is
// `root_st`), from the root down to the last one that exists, into `folders`,
// each before the look at its entry; `mode` receives what the path names
// (0 when missing). False when a link, an entry that is neither folder nor
// file, a file on the way or a failed look leaves the view out.
bool WatchDown(const std::string& root, const struct stat& root_st, const std::string& host_path,
               std::vector<WatchedFolder>& folders, mode_t& mode) {
  auto watched = WatchForView(root, root_st, false);
  if (!watched) return false;
  folders.push_back(std::move(*watched));
  size_t at = root.size();
  while (at < host_path.size()) {
    const size_t next = std::min(host_path.find('/', at + 1), host_path.size());
    const std::string prefix = host_path.substr(0, next);
    struct stat st;
    if (lstat(prefix.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      mode = 0;
      return true;  // missing: its folder's watch reports its making
    }
    if (next == host_path.size() && S_ISREG(st.st_mode)) {
      mode = st.st_mode;
      return true;
    }
    if (!S_ISDIR(st.st_mode)) return false;
    watched = WatchForView(prefix, st, false);
    if (!watched) return false;
    folders.push_back(std::move(*watched));
    at = next;
  }
  mode = S_IFDIR;
  return true;
}

bool SameAnswer(const ResolvedPath& a, const ResolvedPath& b) {
  return a.path == b.path && a.win_error == b.win_error && a.drive_exists == b.drive_exists &&
         a.missing == b.missing && a.case_variant_link == b.case_variant_link;
}

// Sees the folder `win_folder` (ending in a separator) into the view.
const ViewEntry* SeeFolder(PathView& view, std::string_view win_folder) {
  const MappedPath mapped = MapPathParts(win_folder);
  if (!mapped.ok()) return nullptr;
  const std::string root = mapped.drive.substr(0, mapped.drive.rfind('/'));
  struct stat root_st;
  if (root.empty() || stat(root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) return nullptr;
  // The folders as written watched first, then resolved: a change after the
  // watches is reported. An answer in other letter cases is watched along its
  // own path and resolved once more, to be kept only when it stands.
  ViewEntry entry;
  std::string exact = mapped.drive;
  for (const std::string& part : mapped.parts) exact.append(1, '/').append(part);
  if (!WatchDown(root, root_st, exact, entry.folders, entry.mode)) return nullptr;
  entry.resolved = Walk::Resolve(mapped, nullptr);
  if (entry.resolved.path != exact) {
    entry.folders.clear();
    if (!WatchDown(root, root_st, entry.resolved.path, entry.folders, entry.mode)) return nullptr;
    if (!SameAnswer(Walk::Resolve(mapped, nullptr), entry.resolved)) return nullptr;
  }
  if (entry.mode != 0 && !S_ISDIR(entry.mode)) return nullptr;
  if (entry.resolved.missing == 0 && entry.mode == 0) return nullptr;
  return Remember(view.folders, win_folder, std::move(entry));
}

// Sees the name `name` of the folder `folder` (an entry of the view) into it.
const ViewEntry* SeeName(PathView& view, std::string_view win_path, const ViewEntry& folder,
                         std::string_view name) {
  ViewEntry entry;
  entry.folders = folder.folders;
  if (folder.resolved.missing != 0) {
    // Below a missing folder, the name is missing as written.
    entry.resolved = folder.resolved;
    entry.resolved.path.append(1, '/').append(Cp1252ToUtf8(name));
    ++entry.resolved.missing;
    return Remember(view.names, win_path, std::move(entry));
  }
  MappedPath mapped;
  mapped.drive = folder.resolved.path;
  mapped.parts = {Cp1252ToUtf8(name)};
  entry.resolved = Walk::Resolve(mapped, nullptr);
  entry.resolved.drive_exists = folder.resolved.drive_exists;
  if (entry.resolved.missing == 0) {
    struct stat st;
    if (lstat(entry.resolved.path.c_str(), &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return nullptr;
    entry.mode = st.st_mode;
  }
  return Remember(view.names, win_path, std::move(entry));
}

// The view's answer for `win_path`, seen now when it has none; null when
// the view cannot give one (then the path is resolved as it stands).
const ViewEntry* Viewed(std::string_view win_path) {
  DrainForView();
  PathView& view = ThreadView();
  if (const ViewEntry* entry = Current(view.names, win_path)) return entry;
  // A plain name after the last separator; anything else is resolved apart.
  const size_t cut = win_path.find_last_of("\\/");
  if (cut == std::string_view::npos) return nullptr;
  const std::string_view name = win_path.substr(cut + 1);
  if (!IsWindowsName(name) || name == "." || name == "..") return nullptr;
  const std::string_view win_folder = win_path.substr(0, cut + 1);
  const ViewEntry* folder = Current(view.folders, win_folder);
  if (folder == nullptr) folder = SeeFolder(view, win_folder);
  if (folder == nullptr) return nullptr;
  return SeeName(view, win_path, *folder, name);
}

}  // namespace

ResolvedPath ResolvePath(std::string_view win_path) {
  if (const ViewEntry* entry = Viewed(win_path)) return entry->resolved;
  return Walk::Resolve(MapPathParts(win_path), nullptr);
}

ResolvedPath ResolveMissingPath(std::string_view win_path) {
  if (const ViewEntry* entry = Viewed(win_path)) return entry->resolved;
  return Walk::Resolve(MapPathParts(win_path), nullptr, /*exact_missing=*/true);
}

std::optional<mode_t> ViewedMode(std::string_view win_path) {
  const ViewEntry* entry = Viewed(win_path);
  if (entry == nullptr) return std::nullopt;
  return entry->mode;
}

std::shared_ptr<const std::string> ResolvedHostPath(std::string_view win_path) {
  if (const ViewEntry* entry = Viewed(win_path)) {
    if (!entry->shared_path) entry->shared_path = std::make_shared<const std::string>(entry->resolved.path);
    return entry->shared_path;
  }
  return std::make_shared<const std::string>(Walk::Resolve(MapPathParts(win_path), nullptr).path);
}

RequestView::RequestView() noexcept { EnterRequestView(); }

RequestView::~RequestView() { LeaveRequestView(); }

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
  NoteFolderChange(*folder_);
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
