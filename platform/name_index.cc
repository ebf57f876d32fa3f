// The folder name index: one table of names per folder, read once, kept
// current by this process's own changes and by inotify, bounded in bytes
// (see name_index.h for when a folder is read again).
#include "platform/name_index.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/adaptive_mutex.h"
#include "platform/encoding.h"
#include "platform/fs_calls.h"
#include "platform/name_table.h"
#include "platform/paths.h"
#include "platform/temporaries.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/win_error.h"


namespace platform {

namespace {

// What a folder's index costs beside its names: this structure and its place
// in the index's maps.
constexpr size_t kFolderBytes = sizeof(FolderIndex) + 128;
// Events kept for one folder whose lock is held while they arrive; past
// them, its index is read again.
constexpr size_t kPendingEvents = 4096;
constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kWatchedEvents = kNameEvents | IN_ONLYDIR;
// For a folder watched for its files' content too (the settings file's).
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;

// Puts the upper-cased Windows-1252 form of a host name in `key`; false when
// the name holds a character outside Windows-1252 (such a name matches no
// Windows name).
bool UpperKeyInto(std::string_view host_name, std::string& key) {
  bool ascii = true;
  for (char ch : host_name) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    key.assign(host_name);
  } else {
    key = Utf8ToCp1252(host_name);
    // "?" stands for what Windows-1252 cannot hold; a real "?" is refused in names.
    if (key.find('?') != std::string::npos) return false;
  }
  for (char& ch : key) ch = static_cast<char>(UpperCp1252(static_cast<unsigned char>(ch)));
  return true;
}

}  // namespace

std::optional<std::string> UpperKey(std::string_view host_name) {
  std::string key;
  if (!UpperKeyInto(host_name, key)) return std::nullopt;
  return key;
}

namespace {

// True when the host name `name` has the key `key`, without a copy for the
// ASCII names of batches.
bool SameKey(std::string_view name, std::string_view key) {
  if (name.size() == key.size()) {
    size_t i = 0;
    for (; i < name.size(); ++i) {
      const auto ch = static_cast<unsigned char>(name[i]);
      if (ch >= 0x80 || UpperCp1252(ch) != static_cast<unsigned char>(key[i])) break;
    }
    if (i == name.size()) return true;
    if (static_cast<unsigned char>(name[i]) < 0x80) return false;
  }
  const std::optional<std::string> k = UpperKey(name);
  return k && *k == key;
}

uint64_t HashKey(std::string_view key) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char ch : key) {
    h ^= static_cast<unsigned char>(ch);
    h *= 1099511628211ull;
  }
  return h;
}

// The hidden temporaries of replacing writes come and go by the thousand and
// are never looked for in another case: the index leaves them out.
bool IsTemporary(std::string_view host_name) {
  TemporaryWriter writer;
  return host_name.starts_with('.') && ParseTemporaryName(host_name, writer);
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

// True for file systems whose every change, by any program, reaches inotify:
// those of this host's disks and memory. Others (network and FUSE file
// systems) may be changed by other hosts unseen.
bool SeenWholeByInotify(const std::string& host_folder) {
  struct statfs fs;
  if (CurrentFsCalls().StatFs(host_folder.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x794C7630:  // overlayfs, through which containers change their files
      return true;
    default:
      return false;
  }
}

// The step of the clock a file system stamps `t` with, judged from its digits:
// a time in whole seconds comes from a clock of seconds (or coarser).
long TickOf(const timespec& t) {
  if (t.tv_nsec == 0) return 2'000'000'000;  // whole seconds; FAT's steps are two
  if (t.tv_nsec % 1'000'000 == 0) return 1'000'000;
  if (t.tv_nsec % 1'000 == 0) return 1'000;
  return 1;
}

// True when `start` lies past the tick that `mtime` falls in, so that a
// change from `start` on stamps the folder with another time.
bool PastTick(const timespec& start, const timespec& mtime) {
  const long tick = TickOf(mtime);
  const __int128 at = static_cast<__int128>(start.tv_sec) * 1'000'000'000 + start.tv_nsec;
  const __int128 m = static_cast<__int128>(mtime.tv_sec) * 1'000'000'000 + mtime.tv_nsec;
  return at >= m + tick;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class NameIndex {
 public:
  static NameIndex& Get() {
    static NameIndex index;
    return index;
  }

  ByteBudget& budget() { return budget_; }

  // The index of the folder with identity `st`, created (empty) when new;
  // null when the bound leaves no room even for that.
  std::shared_ptr<FolderIndex> For(const struct stat& st) {
    const auto now = std::chrono::steady_clock::now();
    {
      const std::lock_guard<AdaptiveMutex> lock(mutex_);
      auto it = folders_.find({st.st_dev, st.st_ino});
      if (it != folders_.end()) {
        it->second->last_used = now;
        return it->second;
      }
    }
    if (!budget_.Take(kFolderBytes)) {
      MakeRoom(nullptr, kFolderBytes);
      if (!budget_.Take(kFolderBytes)) return nullptr;
    }
    auto folder = std::make_shared<FolderIndex>();
    folder->last_used = now;
    const std::lock_guard<AdaptiveMutex> lock(mutex_);
    const auto [it, made] = folders_.emplace(Key{st.st_dev, st.st_ino}, folder);
    if (!made) {
      budget_.Give(kFolderBytes);
      it->second->last_used = now;
    }
    return it->second;
  }

  // The index of the folder with identity `st`, or null when it has none.
  std::shared_ptr<FolderIndex> Existing(const struct stat& st) {
    const std::lock_guard<AdaptiveMutex> lock(mutex_);
    const auto it = folders_.find({st.st_dev, st.st_ino});
    return it == folders_.end() ? nullptr : it->second;
  }

  // Drops the folders used least recently, other than `keep` and those whose
  // lock is held (they are in use), until `wanted` more bytes fit the bound.
  void MakeRoom(const FolderIndex* keep, size_t wanted) {
    std::vector<std::shared_ptr<FolderIndex>> victims;
    {
      const std::lock_guard<AdaptiveMutex> lock(mutex_);
      std::vector<std::pair<std::chrono::steady_clock::time_point, Key>> order;
      order.reserve(folders_.size());
      for (const auto& [key, folder] : folders_) {
        if (folder.get() != keep) order.emplace_back(folder->last_used, key);
      }
      std::sort(order.begin(), order.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [used, key] : order) {
        if (budget_.used() + wanted <= budget_.limit()) break;
        const auto it = folders_.find(key);
        std::unique_lock<std::mutex> folder_lock(it->second->mutex, std::try_to_lock);
        if (!folder_lock) continue;
        Drop(*it->second);
        victims.push_back(std::move(it->second));
        folders_.erase(it);
      }
    }
    victims.clear();
    GiveBack();
  }

  // Drops `folder`'s names and watch and gives back its bytes (its lock held).
  void Drop(FolderIndex& folder) {
    Forget(folder);
    folder.dropped = true;
    Unwatch(folder);
    budget_.Give(kFolderBytes);
  }

  // Empties `folder`'s index, to be read again (its lock held).
  void Forget(FolderIndex& folder) {
    dropped_bytes_.fetch_add(folder.names.bytes(), std::memory_order_relaxed);
    folder.names.Clear(budget_);
    budget_.Give(folder.pattern_bytes);
    folder.patterns.clear();
    folder.pattern_bytes = 0;
    folder.built = false;
    folder.too_big = false;
    folder.has_variants = false;
  }

  // Watches `host_folder`, whose identity is `st`, for its index `folder`
  // (its lock held), when the bound and the system allow. A watch the index
  // holds already is added again: the system gives back the same descriptor
  // while it lives, and another when the folder it was on is gone (its end
  // can be lost with an overflowing queue) and a new one has its identity.
  // With `file_changes`, the watch reports its files' changes too, from now on.
  void Watch(const std::shared_ptr<FolderIndex>& folder, const std::string& host_folder,
             const struct stat& st, bool file_changes = false) {
    const std::lock_guard<std::mutex> lock(events_mutex_);
    if (!OpenEvents()) return;
    if (folder->watch < 0 && watches_.size() >= limits_watches_.load(std::memory_order_relaxed)) return;
    if (file_changes) folder->file_changes = true;
    const uint32_t mask = kWatchedEvents | (folder->file_changes ? kFileEvents : 0);
    const int wd = CurrentFsCalls().AddWatch(events_->get(), host_folder.c_str(), mask);
    if (wd == folder->watch) return;
    ForgetWatch(*folder);
    if (wd < 0) return;  // the system's limit, or a file system without inotify
    // The path may lead elsewhere by now: the watch must be on the folder
    // whose identity the index bears, and on no other index's folder.
    struct stat now;
    const bool same = stat(host_folder.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
                      now.st_ino == st.st_ino;
    const auto it = watches_.find(wd);
    if (it != watches_.end() && !it->second.expired()) return;
    if (!same) {
      inotify_rm_watch(events_->get(), wd);
      return;
    }
    watches_[wd] = folder;
    folder->watch = wd;
    folder->watch_epoch = epoch_;
    folder->local = SeenWholeByInotify(host_folder);
  }

  // Removes the watch `folder` holds, unless its descriptor names another
  // index's watch by now (the event lock and the folder's lock held).
  void ForgetWatch(FolderIndex& folder) {
    if (folder.watch < 0) return;
    const auto it = watches_.find(folder.watch);
    if (it != watches_.end() && it->second.lock().get() == &folder) {
      inotify_rm_watch(events_->get(), folder.watch);
      watches_.erase(it);
    }
    folder.watch = -1;
    NoteFolderChange(folder);
  }

  // Takes every change inotify has queued so far into the pending changes
  // of the indexes it concerns, and applies them to those whose lock is
  // free; the holder of a lock applies them before its next use.
  void Drain() {
    if (forked_.load(std::memory_order_relaxed)) AfterFork();
    const int fd = events_fd_.load(std::memory_order_acquire);
    if (fd < 0) return;
    // Nothing queued, and no reader holding events it has not handed over:
    // every change so far is known, for one system call and no lock. (The
    // queue first: a reader marks itself before it empties the queue.)
    pollfd queued{fd, POLLIN, 0};
    if (poll(&queued, 1, 0) == 0 && readers_.load() == 0) return;
    const unsigned long arrived = reads_.load();
    std::vector<std::shared_ptr<FolderIndex>> touched;
    {
      const std::lock_guard<std::mutex> lock(events_mutex_);
      // A reading that began after this call did will have read what this
      // one would: of callers waiting at once, one reads for all.
      if (reads_.load() == arrived) {
        reads_.fetch_add(1);
        readers_.fetch_add(1);
        Read(touched);
        readers_.fetch_sub(1);
      }
    }
    // Outside the event lock: applying may drop other folders, whose watches
    // that lock guards.
    for (const auto& folder : touched) {
      std::unique_lock<std::mutex> folder_lock(folder->mutex, std::try_to_lock);
      if (folder_lock) ApplyPending(*folder);
    }
  }

  // Applies the changes queued for `folder` (its lock held).
  void ApplyPending(FolderIndex& folder);

  // Clears the watch of `folder`, which the system removed (its lock held).
  void WatchGone(FolderIndex& folder) {
    const std::lock_guard<std::mutex> lock(events_mutex_);
    folder.watch = -1;
    NoteFolderChange(folder);
  }

  // True when `folder`'s watch is on a queue this process no longer reads
  // (it was opened before a fork); the watch is then cleared (its lock held).
  bool WatchLost(FolderIndex& folder) {
    if (folder.watch < 0) return false;
    const std::lock_guard<std::mutex> lock(events_mutex_);
    if (folder.watch_epoch == epoch_) return false;
    folder.watch = -1;
    NoteFolderChange(folder);
    return true;
  }

  void SetLimits(const NameIndexLimits& limits) {
    budget_.set_limit(limits.bytes);
    limits_watches_.store(limits.watches, std::memory_order_relaxed);
    shared_recheck_.store(limits.shared_recheck.count(), std::memory_order_relaxed);
  }

  std::chrono::steady_clock::duration shared_recheck() const {
    return std::chrono::steady_clock::duration(shared_recheck_.load(std::memory_order_relaxed));
  }

  NameIndexUsage Usage() {
    NameIndexUsage usage;
    usage.bytes = budget_.used();
    usage.readings = readings_.load(std::memory_order_relaxed);
    {
      const std::lock_guard<AdaptiveMutex> lock(mutex_);
      usage.folders = folders_.size();
    }
    const std::lock_guard<std::mutex> lock(events_mutex_);
    usage.watched = watches_.size();
    return usage;
  }

  void CountReading() { readings_.fetch_add(1, std::memory_order_relaxed); }

  // Moved on when every watch may have missed changes (a full queue, a fork).
  uint64_t view_epoch() const noexcept { return view_epoch_.load(std::memory_order_acquire); }

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator<(const Key& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  };

  using Stamp = std::atomic<std::chrono::steady_clock::rep>;

  NameIndex() {
    pthread_atfork(nullptr, nullptr, [] { Get().forked_.store(true, std::memory_order_relaxed); });
  }

  // A child process shares its parent's queue, whose events are the
  // parent's to read: it leaves it and opens one of its own when it needs one.
  void AfterFork() {
    const std::lock_guard<std::mutex> lock(events_mutex_);
    if (!forked_.exchange(false, std::memory_order_relaxed)) return;
    events_fd_.store(-1, std::memory_order_release);
    events_.reset();
    watches_.clear();
    ++epoch_;
    view_epoch_.fetch_add(1, std::memory_order_acq_rel);
    last_open_try_.store(0, std::memory_order_relaxed);
  }

  // Reads the queue until it is empty (the event lock held).
  void Read(std::vector<std::shared_ptr<FolderIndex>>& touched) {
    // Small, as the lookup may run on a coroutine's stack; the loop reads on.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(events_->get(), buffer, sizeof buffer);
      if (n <= 0) break;  // EAGAIN: nothing more is queued
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          view_epoch_.fetch_add(1, std::memory_order_acq_rel);
          for (const auto& [wd, weak] : watches_) {
            if (auto folder = weak.lock()) Lose(*folder, touched, folder);
          }
          continue;
        }
        const auto it = watches_.find(event->wd);
        if (it == watches_.end()) continue;
        std::shared_ptr<FolderIndex> folder = it->second.lock();
        if (!folder) continue;
        NoteFolderChange(*folder);
        if ((event->mask & IN_IGNORED) != 0) {  // the folder is gone, or its file system
          watches_.erase(it);
          Lose(*folder, touched, folder, /*watch_gone=*/true);
          continue;
        }
        // The index keeps names; a file's content is the view's alone.
        if (event->len == 0 || (event->mask & kNameEvents) == 0) continue;
        {
          const std::lock_guard<std::mutex> pending(folder->pending_mutex);
          if (folder->pending.size() >= kPendingEvents) {
            folder->pending.clear();
            folder->pending_lost = true;
          } else if (!folder->pending_lost) {
            folder->pending.push_back({event->mask, std::string(event->name)});
          }
        }
        if (touched.empty() || touched.back() != folder) touched.push_back(std::move(folder));
      }
    }
  }

  // True for the one caller that finds `interval` passed since `last` (zero:
  // never), which it moves to now.
  static bool Due(Stamp& last, std::chrono::steady_clock::duration interval) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto seen = last.load(std::memory_order_relaxed);
    if (seen != 0 && now - seen < interval.count()) return false;
    return last.compare_exchange_strong(seen, now, std::memory_order_relaxed);
  }

  // Marks that `folder` lost events: its index is read again by the next
  // lookup (the event lock held).
  static void Lose(FolderIndex& folder, std::vector<std::shared_ptr<FolderIndex>>& touched,
                   const std::shared_ptr<FolderIndex>& shared, bool watch_gone = false) {
    {
      const std::lock_guard<std::mutex> pending(folder.pending_mutex);
      folder.pending.clear();
      folder.pending_lost = true;
      folder.pending_watch_gone = folder.pending_watch_gone || watch_gone;
    }
    touched.push_back(shared);
  }

  // Opens the event queue once; after a failure (the descriptor limit, say),
  // tries again at most every kRetryEvents (the event lock held).
  bool OpenEvents() {
    if (events_ && events_->get() >= 0) return true;
    if (!Due(last_open_try_, kRetryEvents)) return false;
    events_.emplace(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    events_fd_.store(events_->get(), std::memory_order_release);
    return events_->get() >= 0;
  }

  // Removes the watch of `folder` (its lock held).
  void Unwatch(FolderIndex& folder) {
    if (folder.watch < 0) return;
    const std::lock_guard<std::mutex> lock(events_mutex_);
    ForgetWatch(folder);
  }

  // The names of dropped folders are blocks the allocator may keep for the
  // process unless asked to give them back. Giving back stops other threads'
  // allocations for a moment, so it is done only once kTrimBytes were
  // dropped, and at most once every kTrimInterval.
  void GiveBack() {
    if (dropped_bytes_.load(std::memory_order_relaxed) < kTrimBytes || !Due(last_trim_, kTrimInterval)) {
      return;
    }
    dropped_bytes_.store(0, std::memory_order_relaxed);
    malloc_trim(0);
  }

  static constexpr size_t kTrimBytes = size_t{8} << 20;
  static constexpr auto kTrimInterval = std::chrono::seconds(10);
  static constexpr auto kRetryEvents = std::chrono::seconds(1);

  ByteBudget budget_{kNameIndexBytes};
  std::atomic<size_t> limits_watches_{kNameIndexWatches};
  std::atomic<std::chrono::steady_clock::rep> shared_recheck_{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSharedFolderRecheck).count()};
  AdaptiveMutex mutex_;
  std::map<Key, std::shared_ptr<FolderIndex>> folders_;
  std::mutex events_mutex_;  // taken after a folder's lock, never before one (but by try_lock)
  std::optional<UniqueFd> events_;  // the inotify queue, once opened
  std::atomic<int> events_fd_{-1};         // the same, for the look without the lock
  std::atomic<unsigned long> reads_{0};    // readings of the queue begun
  std::atomic<int> readers_{0};            // readings between their read and their hand-over
  std::atomic<bool> forked_{false};
  unsigned epoch_ = 0;  // under the event lock
  std::atomic<uint64_t> view_epoch_{0};
  std::map<int, std::weak_ptr<FolderIndex>> watches_;
  Stamp last_open_try_{0};
  Stamp last_trim_{0};
  std::atomic<size_t> dropped_bytes_{0};
  std::atomic<size_t> readings_{0};
};

// Keeps the case pattern of `name` (key `key`) for `folder`, kept by its
// patterns alone (its lock held); past kFolderPatterns, or past the bound,
// the folder is no longer indexed.
void KeepPattern(FolderIndex& folder, std::string_view key, std::string_view name) {
  thread_local std::string pattern;
  CasePattern(key, name, pattern);
  // An exact name is looked for before the pattern's, as with variants.
  folder.has_variants = true;
  if (std::find(folder.patterns.begin(), folder.patterns.end(), pattern) != folder.patterns.end()) return;
  NameIndex& index = NameIndex::Get();
  const size_t cost = pattern.size() + NameTable::kPatternBytes;
  if (folder.patterns.size() < kFolderPatterns && index.budget().Take(cost)) {
    folder.patterns.push_back(pattern);
    folder.pattern_bytes += cost;
    return;
  }
  index.Forget(folder);
  folder.by_pattern = false;
  folder.too_big = true;
  folder.built = true;
}

}  // namespace

// Keeps `name` in `folder`'s index (its lock held). When the bound refuses
// the bytes, other folders are dropped; when it still does, this folder is
// kept by its names' patterns from then on, and read again for them.
void Keep(FolderIndex& folder, std::string_view name) {
  if (IsTemporary(name)) return;
  thread_local std::string key;  // a folder's reading keeps one name after another
  if (!UpperKeyInto(name, key)) return;
  if (folder.by_pattern) return KeepPattern(folder, key, name);
  NameIndex& index = NameIndex::Get();
  const uint64_t hash = HashKey(key);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (folder.names.Insert(hash, key, name, index.budget(), &folder.has_variants, SameKey)) return;
    if (attempt == 0) index.MakeRoom(&folder, folder.names.bytes() + (64 << 10));
  }
  folder.too_big_names = folder.names.size();
  index.Forget(folder);
  folder.by_pattern = true;
}

// Drops `name` from `folder`'s index (its lock held).
void ForgetIn(FolderIndex& folder, std::string_view name) {
  const auto key = UpperKey(name);
  if (!key || !folder.built || folder.too_big) return;
  folder.names.Erase(HashKey(*key), *key, name, NameIndex::Get().budget());
}

void NameIndex::ApplyPending(FolderIndex& folder) {
  std::vector<FolderEvent> events;
  bool lost = false;
  bool watch_gone = false;
  {
    const std::lock_guard<std::mutex> pending(folder.pending_mutex);
    events.swap(folder.pending);
    lost = folder.pending_lost;
    watch_gone = folder.pending_watch_gone;
    folder.pending_lost = folder.pending_watch_gone = false;
  }
  if (watch_gone) WatchGone(folder);
  if (lost) {
    Forget(folder);
    return;
  }
  if (!folder.built || folder.too_big) return;
  for (const FolderEvent& event : events) {
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      Keep(folder, event.name);
    } else {
      ForgetIn(folder, event.name);
    }
    if (!folder.built || folder.too_big) return;
  }
}

namespace {

// Reads the folder's names into its index (its lock held).
void Rebuild(const std::shared_ptr<FolderIndex>& shared, const std::string& host_folder,
             const struct stat& identity) {
  FolderIndex& folder = *shared;
  NameIndex& index = NameIndex::Get();
  index.Forget(folder);
  index.CountReading();
  // Watched before it is read, so that no change after the reading is missed.
  index.Watch(shared, host_folder, identity);
  // The time is taken before the reading, and the clock before the time:
  // a change after either gives the folder a time other than this one, unless
  // it falls in the same tick (then `settled` is false).
  timespec start{};
  clock_gettime(CLOCK_REALTIME_COARSE, &start);
  struct stat st;
  if (CurrentFsCalls().Stat(host_folder.c_str(), &st) != 0) return;
  folder.mtime = st.st_mtim;
  folder.settled = PastTick(start, st.st_mtim);
  folder.read_at = std::chrono::steady_clock::now();
  size_t names = 0;
  const auto keep = [&](std::string_view name) {
    ++names;
    if (!folder.too_big) Keep(folder, name);
  };
  folder.built = true;
  bool read = ScanFolder(host_folder, keep);
  // Too large for the bound while it was read: read once more for the
  // patterns alone.
  if (read && folder.by_pattern && !folder.built) {
    folder.built = true;
    names = 0;
    read = ScanFolder(host_folder, keep);
  }
  if (folder.too_big) folder.too_big_names = names;
  // A folder that shrank well below the size that was too big is tried in full again.
  if (read && folder.by_pattern && names < folder.too_big_names / 4 * 3) {
    folder.by_pattern = false;
    index.Forget(folder);
    return;
  }
  if (!read) {
    index.Forget(folder);
    return;
  }
  // Reservations under way stay reserved.
  if (!folder.too_big) {
    for (const std::string& name : folder.reserved) Keep(folder, name);
  }
  // What inotify reported while the folder was read is applied on top.
  index.ApplyPending(folder);
}

// True when `folder`'s index must be read again before a lookup (its lock
// held, its pending changes applied). `host_folder` is stat'ed only for a
// folder that inotify does not keep current on its own.
bool Stale(FolderIndex& folder, const std::string& host_folder) {
  if (NameIndex::Get().WatchLost(folder)) return true;
  if (!folder.built) return true;
  if (folder.too_big) return false;  // read at each lookup anyway
  if (folder.watch >= 0 && folder.local) return false;
  if (folder.watch >= 0 &&
      std::chrono::steady_clock::now() - folder.read_at < NameIndex::Get().shared_recheck()) {
    return false;
  }
  struct stat st;
  if (CurrentFsCalls().Stat(host_folder.c_str(), &st) != 0) return true;
  return !(folder.settled && SameTime(st.st_mtim, folder.mtime));
}

}  // namespace

// The first name of the folder, in its name order, whose key is `key`, read
// from the folder itself.
std::optional<std::string> ScanForKey(const std::string& host_folder, const std::string& key,
                                      size_t* names) {
  std::string first;
  size_t count = 0;
  ScanFolder(host_folder, [&](std::string_view name) {
    ++count;
    if (SameKey(name, key)) KeepFirst(first, name);
  });
  NameIndex::Get().CountReading();
  if (names != nullptr) *names = count;
  if (first.empty()) return std::nullopt;
  return first;
}

namespace {

// The first name in byte order of those the key `key` makes in the patterns
// of `folder` that exist, and of the names reserved in it (its lock held).
std::optional<std::string> FindByPattern(FolderIndex& folder, const std::string& host_folder,
                                         const std::string& key) {
  std::optional<std::string> first;
  for (const std::string& pattern : folder.patterns) {
    std::optional<std::string> name = NameFromPattern(pattern, key, SameKey);
    if (!name || (first && *name >= *first) || IsTemporary(*name)) continue;
    struct stat entry;
    if (lstat((host_folder + "/" + *name).c_str(), &entry) == 0) first = std::move(name);
  }
  for (const std::string& name : folder.reserved) {
    if ((!first || name < *first) && SameKey(name, key)) first = name;
  }
  return first;
}

}  // namespace

// The host name in `folder` that matches `key` (its lock held).
std::optional<std::string> FindInFolder(FolderIndex& folder, const std::string& host_folder,
                                        const std::string& key) {
  if (folder.too_big) {
    size_t names = 0;
    auto found = ScanForKey(host_folder, key, &names);
    // A folder that shrank well below the size that was too big is tried again.
    if (names < folder.too_big_names / 4 * 3) folder.built = false;
    return found;
  }
  if (folder.by_pattern) return FindByPattern(folder, host_folder, key);
  return folder.names.Find(HashKey(key), key, SameKey);
}

void DrainFolderEvents() { NameIndex::Get().Drain(); }

namespace {
// Whether this thread is inside a request, and whether it drained since the
// request began and changed nothing after.
thread_local bool in_request = false;
thread_local bool drained_for_request = false;
}  // namespace

void DrainForView() {
  if (in_request && drained_for_request) return;
  NameIndex::Get().Drain();
  drained_for_request = in_request;
}

void NoteOwnChange() noexcept { drained_for_request = false; }

void EnterRequestView() noexcept {
  in_request = true;
  drained_for_request = false;
}

void LeaveRequestView() noexcept { in_request = drained_for_request = false; }

std::shared_ptr<FolderIndex> LockFolderIndex(const struct stat& st, std::unique_lock<std::mutex>& lock) {
  NameIndex& index = NameIndex::Get();
  std::shared_ptr<FolderIndex> folder;
  // A folder dropped between finding and locking it is looked up again.
  for (int attempt = 0; attempt < 3 && !lock.owns_lock(); ++attempt) {
    folder = index.For(st);
    if (!folder) break;
    lock = std::unique_lock<std::mutex>(folder->mutex);
    if (folder->dropped) lock.unlock();
  }
  return lock.owns_lock() ? folder : nullptr;
}

std::shared_ptr<FolderIndex> ExistingFolderIndex(const struct stat& st) {
  return NameIndex::Get().Existing(st);
}

void RefreshFolderIndex(const std::shared_ptr<FolderIndex>& folder, const std::string& host_folder,
                        const struct stat& st) {
  NameIndex::Get().ApplyPending(*folder);
  if (Stale(*folder, host_folder)) Rebuild(folder, host_folder, st);
}

void DropUnmade(FolderIndex& folder, const std::string& name) {
  if (!folder.built || folder.too_big) return;
  if (const auto key = UpperKey(name)) folder.names.Erase(HashKey(*key), *key, name, NameIndex::Get().budget());
}

std::optional<WatchedFolder> WatchForView(const std::string& host_folder, const struct stat& st,
                                          bool file_changes) {
  NameIndex& index = NameIndex::Get();
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<FolderIndex> folder = LockFolderIndex(st, lock);
  if (!folder) return std::nullopt;
  const uint64_t epoch = index.view_epoch();
  index.WatchLost(*folder);
  // A folder other hosts change is not watched for the view: no watch
  // would tell their changes.
  if (folder->watch < 0 && !SeenWholeByInotify(host_folder)) return std::nullopt;
  if (folder->watch < 0 || (file_changes && !folder->file_changes)) {
    index.Watch(folder, host_folder, st, file_changes);
  }
  if (folder->watch < 0 || !folder->local) return std::nullopt;
  const uint64_t count = folder->view_count.load(std::memory_order_acquire);
  return WatchedFolder{std::move(folder), count, epoch};
}

bool StillSo(const WatchedFolder& watched) noexcept {
  return watched.folder->view_count.load(std::memory_order_acquire) == watched.count &&
         NameIndex::Get().view_epoch() == watched.epoch;
}

void SetNameIndexLimits(const NameIndexLimits& limits) noexcept {
  NameIndex::Get().SetLimits(limits);
}

NameIndexUsage GetNameIndexUsage() noexcept {
  try {
    return NameIndex::Get().Usage();
  } catch (...) {
    return NameIndexUsage();
  }
}


}  // namespace platform
