// Case-insensitive resolution of mapped paths. The exact path costs one
// lstat; only a component that is missing as written makes its folder's
// names be looked at, through an index that is read once and then kept up to
// date by this process's own changes (see resolve.h for when it is read again).
#include "platform/resolve.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/adaptive_mutex.h"
#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/win_error.h"

namespace platform {

// The upper-cased names of one folder: hash of the upper-cased Windows-1252
// name -> the host name that comes first in the folder's name order.
struct FolderIndex {
  std::mutex mutex;  // held across folder reads: waiters sleep
  bool built = false;
  bool too_big = false;      // more names than the index may hold: scanned on every miss
  bool dropped = false;      // no longer counted in the process's total
  bool has_variants = false; // two names differ only in case: one stands behind the other
  timespec mtime{};          // of the folder when the names were last known right
  int in_flight = 0;         // reservations of this process not yet ended
  bool ours_pending = false; // changes of this process ended after `mtime` was taken
  timespec ours_until{};     // when the last of them ended
  std::chrono::steady_clock::time_point last_used{};  // when last looked up
  // Ordered, so that it grows without rehashing: a hash table's rehash in a
  // folder of hundreds of thousands of names held the folder's lock, and
  // with it every request into the folder, for tens of milliseconds.
  std::map<uint64_t, std::string> names;
};

namespace {

// True when the folder time `seen` (a stat taken before the index's lock)
// tells of a change the index does not know of. A time older than the one
// the index is right for was taken before a change of this process ended,
// and tells nothing new; one far older means the clock was set back.
bool ChangedSince(const timespec& seen, const timespec& known) {
  if (seen.tv_sec != known.tv_sec) {
    return seen.tv_sec > known.tv_sec || seen.tv_sec + 1 < known.tv_sec;
  }
  return seen.tv_nsec > known.tv_nsec;
}

// The upper-cased Windows-1252 form of a host name, or nothing when the name
// holds a character outside Windows-1252 (such a name matches no Windows name).
std::optional<std::string> UpperKey(std::string_view host_name) {
  std::string key;
  bool ascii = true;
  for (char ch : host_name) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    key.assign(host_name);
  } else {
    key = Utf8ToCp1252(host_name);
    // "?" stands for what Windows-1252 cannot hold; a real "?" is refused in names.
    if (key.find('?') != std::string::npos) return std::nullopt;
  }
  for (char& ch : key) ch = static_cast<char>(UpperCp1252(static_cast<unsigned char>(ch)));
  return key;
}

uint64_t HashKey(std::string_view key) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char ch : key) {
    h ^= static_cast<unsigned char>(ch);
    h *= 1099511628211ull;
  }
  return h;
}

// Calls `visit(host_name)` for every entry of the folder except "." and "..".
// False when the folder cannot be read.
template <typename Visit>
bool ScanFolder(const std::string& host_folder, Visit visit) {
  const UniqueDir dir(opendir(host_folder.c_str()));
  if (!dir) return false;
  while (const dirent* d = readdir(dir.get())) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    visit(std::string_view(d->d_name));
  }
  return true;
}

// The folder order among names equal but for case: the host names' bytes.
void KeepFirst(std::string& kept, std::string_view candidate) {
  if (kept.empty() || candidate < std::string_view(kept)) kept.assign(candidate);
}

class NameIndex {
 public:
  static NameIndex& Get() {
    static NameIndex index;
    return index;
  }

  // The index of the folder with identity `st`; created (empty) when new.
  std::shared_ptr<FolderIndex> For(const struct stat& st, bool create) {
    const std::lock_guard<AdaptiveMutex> lock(mutex_);
    auto it = folders_.find({st.st_dev, st.st_ino});
    if (it == folders_.end()) {
      if (!create) return nullptr;
      it = folders_.emplace(Key{st.st_dev, st.st_ino}, std::make_shared<FolderIndex>()).first;
    }
    it->second->last_used = std::chrono::steady_clock::now();
    return it->second;
  }

  // Adds `delta` names to the process's total for `folder` (its lock held).
  void Count(FolderIndex& folder, long delta) {
    if (!folder.dropped) total_.fetch_add(static_cast<size_t>(delta), std::memory_order_relaxed);
  }

  size_t total() const { return total_.load(std::memory_order_relaxed); }

  // Drops the least recently used folders other than `keep` until the total
  // leaves room for `wanted` more names. `idle_only`: only folders not looked
  // up for kIdleBeforeDrop, so that folders in use are not read again and
  // again when together they hold more names than the bound.
  void MakeRoom(const FolderIndex* keep, size_t wanted, bool idle_only = false) {
    std::vector<std::shared_ptr<FolderIndex>> victims;
    size_t names = 0;
    {
      const std::lock_guard<AdaptiveMutex> lock(mutex_);
      const auto idle_since = std::chrono::steady_clock::now() - kIdleBeforeDrop;
      while (total() + wanted > kNameIndexNames && folders_.size() > 1) {
        auto oldest = folders_.end();
        for (auto it = folders_.begin(); it != folders_.end(); ++it) {
          if (it->second.get() == keep) continue;
          if (idle_only && it->second->last_used > idle_since) continue;
          if (oldest == folders_.end() || it->second->last_used < oldest->second->last_used) {
            oldest = it;
          }
        }
        if (oldest == folders_.end()) break;
        victims.push_back(oldest->second);
        folders_.erase(oldest);
        // Subtracted here, so that the loop sees the room it made.
        names += Uncount(*victims.back());
      }
    }
    victims.clear();
    GiveBack(names);
  }

  // The names of dropped folders are many small blocks, which the allocator
  // keeps for the process unless asked to give them back. Giving back
  // stops other threads' allocations for a moment, so it is done only once
  // kTrimNames names were dropped, and at most once every kTrimInterval.
  void GiveBack(size_t dropped_names) {
    const size_t pending = dropped_since_trim_.fetch_add(dropped_names, std::memory_order_relaxed) + dropped_names;
    if (pending < kTrimNames || !Due(last_trim_, kTrimInterval)) return;
    dropped_since_trim_.store(0, std::memory_order_relaxed);
    malloc_trim(0);
  }

  // After this process's own changes made the index grow past its bound:
  // drops idle folders, at most once every kRoomCheckInterval.
  void GrewPastBound(const FolderIndex* keep) {
    if (Due(last_room_check_, kRoomCheckInterval)) MakeRoom(keep, 0, /*idle_only=*/true);
  }

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator<(const Key& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  };

  using Stamp = std::atomic<std::chrono::steady_clock::rep>;

  // True for the one caller that finds `interval` passed since `last` (zero:
  // never), which it moves to now.
  static bool Due(Stamp& last, std::chrono::steady_clock::duration interval) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto seen = last.load(std::memory_order_relaxed);
    if (seen != 0 && now - seen < interval.count()) return false;
    return last.compare_exchange_strong(seen, now, std::memory_order_relaxed);
  }

  // Returns the names no longer counted.
  size_t Uncount(FolderIndex& folder) {
    const std::lock_guard<std::mutex> lock(folder.mutex);
    if (folder.dropped) return 0;
    folder.dropped = true;
    total_.fetch_sub(folder.names.size(), std::memory_order_relaxed);
    return folder.names.size();
  }

  static constexpr auto kIdleBeforeDrop = std::chrono::seconds(1);
  static constexpr auto kRoomCheckInterval = std::chrono::milliseconds(100);
  static constexpr size_t kTrimNames = 1 << 16;
  static constexpr auto kTrimInterval = std::chrono::seconds(10);

  AdaptiveMutex mutex_;
  std::map<Key, std::shared_ptr<FolderIndex>> folders_;
  Stamp last_room_check_{0};
  Stamp last_trim_{0};
  std::atomic<size_t> dropped_since_trim_{0};
  std::atomic<size_t> total_{0};
};

// Reads the folder's names into its index (its lock held).
void Rebuild(FolderIndex& folder, const std::string& host_folder, const struct stat& st) {
  NameIndex& index = NameIndex::Get();
  index.Count(folder, -static_cast<long>(folder.names.size()));
  folder.names.clear();
  folder.too_big = false;
  folder.has_variants = false;
  bool read = ScanFolder(host_folder, [&](std::string_view name) {
    if (folder.too_big) return;
    if (auto key = UpperKey(name)) {
      std::string& kept = folder.names[HashKey(*key)];
      folder.has_variants = folder.has_variants || !kept.empty();
      KeepFirst(kept, name);
    }
    if (folder.names.size() > kNameIndexNames) folder.too_big = true;
  });
  if (folder.too_big || !read) folder.names.clear();
  index.Count(folder, static_cast<long>(folder.names.size()));
  folder.built = read;
  folder.mtime = st.st_mtim;
  folder.ours_pending = false;
}

// The host name in `folder` that matches `key` (its lock held).
std::optional<std::string> Find(FolderIndex& folder, const std::string& host_folder,
                                const std::string& key) {
  if (folder.too_big) {
    std::string first;
    ScanFolder(host_folder, [&](std::string_view name) {
      if (auto k = UpperKey(name); k && *k == key) KeepFirst(first, name);
    });
    if (first.empty()) return std::nullopt;
    return first;
  }
  const auto it = folder.names.find(HashKey(key));
  if (it == folder.names.end()) return std::nullopt;
  if (auto k = UpperKey(it->second); !k || *k != key) return std::nullopt;  // a hash collision
  return it->second;
}

// Drops `name` from the index of `folder` (its lock held).
void ForgetIn(FolderIndex& folder, const std::string& name) {
  const auto key = UpperKey(name);
  if (!key) return;
  const auto it = folder.names.find(HashKey(*key));
  if (it == folder.names.end() || it->second != name) return;
  folder.names.erase(it);
  NameIndex::Get().Count(folder, -1);
  // A variant that stood behind the name forgotten is found by reading again.
  if (folder.has_variants) folder.built = false;
}

}  // namespace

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
    NameIndex& index = NameIndex::Get();
    std::shared_ptr<FolderIndex> folder = index.For(st, /*create=*/true);
    std::unique_lock<std::mutex> lock(folder->mutex);
    // Read again when the folder changed, unless by changes of this process
    // still under way, whose names are in the index already.
    // A folder time no later than the end of this process's last change is
    // that change's: taken over without reading the folder.
    if (folder->in_flight == 0 && folder->built && folder->ours_pending &&
        ChangedSince(st.st_mtim, folder->mtime) && !ChangedSince(st.st_mtim, folder->ours_until)) {
      folder->mtime = st.st_mtim;
      folder->ours_pending = false;
    }
    if (folder->in_flight == 0 && (!folder->built || ChangedSince(st.st_mtim, folder->mtime))) {
      const size_t before = folder->names.size();
      Rebuild(*folder, host_folder, st);
      if (folder->names.size() > before && index.total() > kNameIndexNames) {
        lock.unlock();
        index.MakeRoom(folder.get(), 0);
        lock.lock();
      }
    }
    // An exact name wins over the variant the index keeps for its key.
    if (!exact_checked && folder->has_variants) {
      struct stat entry;
      if (lstat((host_folder + "/" + name).c_str(), &entry) == 0) return name;
    }
    if (auto found = Find(*folder, host_folder, *key)) return found;
    if (reserve != nullptr && folder->built) {
      if (!folder->too_big) {
        folder->names.emplace(HashKey(*key), name);
        index.Count(*folder, 1);
      }
      ++folder->in_flight;
      const bool past_bound = index.total() > kNameIndexNames;
      reserve->folder_ = std::move(folder);
      reserve->folder_path_ = host_folder;
      reserve->name_ = name;
      if (past_bound) {
        lock.unlock();
        index.GrewPastBound(reserve->folder_.get());
      }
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
  // `found_stat`, when given, receives the lstat of the entry found (a mode
  // of 0 when that lstat failed).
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
    if (const auto found = Match(folder, st, parts[i], reserve)) {
      result.path = folder + "/" + *found;
      if (lstat(result.path.c_str(), &entry) != 0) {
        entry.st_mode = 0;
      } else if (S_ISLNK(entry.st_mode)) {
        result.case_variant_link = true;
      }
      return true;
    }
    if (i < fixed) result.drive_exists = false;
    result.path = folder;
    AppendRest(result, i, parts);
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
  // Not made here, but perhaps by a request that found the reservation.
  struct stat entry;
  if (!committed_ && !folder_->too_big &&
      lstat((folder_path_ + "/" + name_).c_str(), &entry) != 0) {
    if (auto key = UpperKey(name_)) {
      const auto it = folder_->names.find(HashKey(*key));
      if (it != folder_->names.end() && it->second == name_) {
        folder_->names.erase(it);
        NameIndex::Get().Count(*folder_, -1);
      }
    }
  }
  // The last change under way ends: a folder time up to now is this
  // process's own (the file system's clock never runs ahead of this one).
  if (--folder_->in_flight == 0) {
    clock_gettime(CLOCK_REALTIME, &folder_->ours_until);
    folder_->ours_pending = true;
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
    std::shared_ptr<FolderIndex> folder = NameIndex::Get().For(st, /*create=*/false);
    if (!folder) return;
    const std::lock_guard<std::mutex> lock(folder->mutex);
    ForgetIn(*folder, name);
  } catch (...) {
    // The index is an aid: without it the next lookup reads the folder.
  }
}

}  // namespace platform
