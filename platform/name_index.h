// The folder name index, which resolution (resolve.h) consults for a name
// missing as written. A folder whose names are looked for in another case is
// read once into an index of its upper-cased names (platform/name_table.h),
// which this process's own changes keep current and which is never read
// again for them. What makes an index stale, and what happens then:
// - another program's change in a folder held on a local file system: the
//   index is watched through inotify, and every lookup that consults an index
//   first applies the changes queued for it, so a name another program made is
//   found by the first lookup after its creating call returned. A full event
//   queue drops every index, to be read again at its next lookup; each
//   reading takes its folder's watch again, so that a watch whose end the
//   full queue lost is replaced.
// - a folder that has no watch (past kNameIndexWatches, or the system's own
//   limits): its index is read again whenever the folder's modification time
//   differs from the one seen when it was read, or when that reading began
//   within the tick of the file system's clock that time falls in (a change
//   in the same tick would leave the time as it was). The server's own
//   changes are among those: a folder without a watch costs a reading per
//   change.
// - a folder on a file system that other hosts change (network and FUSE
//   file systems: inotify sees only this host's changes): watched as above,
//   and also read again when its time moved on since it was read, at most once
//   every kSharedFolderRecheck, so another host's change is seen within it.
// Reading a folder costs one pass over its entries with the folder's lock
// held (about 120 ms for 200,000 names here, 0.6 s for a million); the
// lookups of that folder wait for it, and nothing else reads it. An index
// holds of each name its key's hash and its case pattern, not the name
// (name_table.h): a batch costs 16 to 32 bytes. The indexes hold at most
// kNameIndexBytes in all (or what the host's flag sets), slots, patterns
// and each folder's bookkeeping, every byte taken from the bound before it
// is allocated, so the bound holds however many workers write at once. At
// the default, one folder of about 3.6 million names fits (4 Mi slots of 12
// bytes, filled to seven in eight, as twice the slots do not fit beside
// them). Past it, the folders used least recently are dropped, to be read
// again at their next lookup. A folder that alone needs more keeps only the
// distinct case patterns of its names (a store's batches share one): a
// lookup then tries the key in each pattern with one lstat, and the folder
// is read once more when it goes over. Past kFolderPatterns of them too, it
// is not indexed, and every lookup of a name missing as written in it reads
// it. Beside the bound, a folder whose lock is held while inotify reports
// changes keeps at most 4,096 of them (kPendingEvents) for the holder to
// apply. Any thread; the part for resolve.cc alone takes each folder's lock
// as its comments say.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/name_table.h"

namespace platform {

// The bytes of all folders' indexes, names, slots and bookkeeping.
inline constexpr size_t kNameIndexBytes = size_t{128} << 20;
// Folders watched through inotify at once (one watch each).
inline constexpr size_t kNameIndexWatches = 4096;
// Case patterns a folder too large for the bound may have and still be
// looked up without reading it: one lstat each a lookup.
inline constexpr size_t kFolderPatterns = 64;
// How often a folder on a file system other hosts change is checked for
// their changes.
inline constexpr auto kSharedFolderRecheck = std::chrono::seconds(1);

// The bounds in force; tests lower them. Folders indexed before a change
// keep what they hold until they are next read.
struct NameIndexLimits {
  size_t bytes = kNameIndexBytes;
  size_t watches = kNameIndexWatches;
  std::chrono::steady_clock::duration shared_recheck = kSharedFolderRecheck;
};
void SetNameIndexLimits(const NameIndexLimits& limits) noexcept;

// What the index holds now, and how many folder readings it made so far.
struct NameIndexUsage {
  size_t bytes = 0;
  size_t folders = 0;
  size_t watched = 0;
  size_t readings = 0;
};
NameIndexUsage GetNameIndexUsage() noexcept;


// ---- For the resolution (resolve.cc) alone. ----

// A change inotify reported for a folder, not yet applied to its index.
struct FolderEvent {
  uint32_t mask;
  std::string name;
};

// The index of one folder.
struct FolderIndex {
  std::mutex mutex;  // held across folder reads: waiters sleep
  // Under `mutex`:
  bool built = false;
  bool by_pattern = false;    // needs more than the bound: kept by `patterns` alone
  std::vector<std::string> patterns;  // with `by_pattern`: every name's case pattern
  size_t pattern_bytes = 0;   // what `patterns` took from the bound
  bool too_big = false;       // has more patterns than kFolderPatterns too: read on every miss
  size_t too_big_names = 0;   // the names it had then
  bool has_variants = false;  // two names differ only in case: one stands behind the other
  bool dropped = false;       // no longer in the index; its bytes given back
  timespec mtime{};           // of the folder when it was last read
  bool settled = false;       // that reading began after the tick of `mtime`
  std::chrono::steady_clock::time_point read_at{};
  std::vector<std::string> reserved;  // names of reservations under way
  NameTable names;
  // Set under `mutex` and the index's event lock together:
  int watch = -1;     // inotify watch descriptor
  unsigned watch_epoch = 0;  // the queue it belongs to (a child process opens its own)
  bool local = true;  // on a file system no other host changes
  // Under `pending_mutex`, which is never held across anything else:
  std::mutex pending_mutex;
  std::vector<FolderEvent> pending;
  bool pending_lost = false;  // events were lost: read the folder again
  bool pending_watch_gone = false;  // the system removed the watch
  // Under the index's lock:
  std::chrono::steady_clock::time_point last_used{};
  // Set under `mutex` and the event lock together: the watch also reports
  // changes of the folder's files' content and attributes (a settings file).
  bool file_changes = false;
  // Moved on by every change inotify reports in the folder, by the loss of
  // its watch and by every reservation taken or given back in it: a fact
  // about the folder's names seen at one count holds while the count stays.
  std::atomic<uint64_t> view_count{0};
};

// Applies what other programs changed so far to the indexes whose lock is
// free, and queues it for the others.
void DrainFolderEvents();

// DrainFolderEvents, unless this thread is inside a request (RequestView,
// resolve.h) that drained already and changed no name since.
void DrainForView();

// Records that this thread changed a name or a file's content: its next
// DrainForView drains, and so learns of it.
void NoteOwnChange() noexcept;

// Marks this thread as inside one request, or no longer in one.
void EnterRequestView() noexcept;
void LeaveRequestView() noexcept;

// Returns the index of the folder whose identity is `st`, locked in `lock`,
// or null (`lock` not held) when the bound leaves no room for it.
std::shared_ptr<FolderIndex> LockFolderIndex(const struct stat& st, std::unique_lock<std::mutex>& lock);

// Returns the index of the folder whose identity is `st`, or null when it has none.
std::shared_ptr<FolderIndex> ExistingFolderIndex(const struct stat& st);

// Brings the index of `host_folder` (identity `st`, its lock held) up to
// date: applies its queued changes and reads the folder again when stale.
void RefreshFolderIndex(const std::shared_ptr<FolderIndex>& folder, const std::string& host_folder,
                        const struct stat& st);

// Returns the host name in `folder` (its lock held, built) that matches `key`.
std::optional<std::string> FindInFolder(FolderIndex& folder, const std::string& host_folder,
                                        const std::string& key);

// Returns the first name of the folder, in its name order, whose key is
// `key`, read from the folder itself; `names` receives how many it holds.
std::optional<std::string> ScanForKey(const std::string& host_folder, const std::string& key,
                                      size_t* names = nullptr);

// Keeps `name` in `folder`'s index (its lock held).
void Keep(FolderIndex& folder, std::string_view name);

// Drops `name` from `folder`'s index (its lock held).
void ForgetIn(FolderIndex& folder, std::string_view name);

// Drops `name`, reserved and never made, from `folder`'s index (its lock held).
void DropUnmade(FolderIndex& folder, const std::string& name);

// A folder whose names a cached fact depends on (the view of paths in
// resolve.cc, the settings text in profile.cc), with its count when the fact
// was seen.
struct WatchedFolder {
  std::shared_ptr<FolderIndex> folder;
  uint64_t count = 0;
  uint64_t epoch = 0;
};

// Watches the folder `host_folder`, whose identity `st` a stat just gave,
// for facts about its names (with `file_changes`, about its files' content
// too). Returns it with its count now, or nothing when it cannot be watched
// (no room in the bounds, no inotify) or lies on a file system other hosts
// change. Take it before looking at the fact.
std::optional<WatchedFolder> WatchForView(const std::string& host_folder, const struct stat& st,
                                          bool file_changes);

// True when nothing was reported for `watched` since it was taken, as far as
// the last DrainFolderEvents knows: a change whose call returned before that
// drain began is known. No system call, no lock.
bool StillSo(const WatchedFolder& watched) noexcept;

// Moves `folder`'s count on (a reservation taken or given back in it).
inline void NoteFolderChange(FolderIndex& folder) noexcept {
  folder.view_count.fetch_add(1, std::memory_order_acq_rel);
}

// Returns the upper-cased Windows-1252 form of a host name, or nothing when
// it holds a character outside Windows-1252.
std::optional<std::string> UpperKey(std::string_view host_name);

}  // namespace platform
