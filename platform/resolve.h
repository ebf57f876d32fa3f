// Windows file names on a host whose names are case-sensitive. A mapped path
// (paths.h) is resolved one component at a time: a component that exists as
// written is taken as it is (the whole path is tried in one lookup first);
// otherwise the first entry of its folder, in the folder's name order, whose
// name equals it but for the case of Windows-1252 letters; a component that
// matches nothing stays as written, to be created so. Any thread.
//
// The name index. A folder whose names are looked for in another case is
// read once into an index of upper-cased names (platform/name_table.h), which
// this process's own changes keep current and which is never read again for
// them. What makes an index stale, and what happens then:
// - another program's change in a folder held on a local file system: the
//   index is watched through inotify, and every lookup that consults an index
//   first applies the changes queued for it, so a name another program made is
//   found by the first lookup after its creating call returned. A full event
//   queue drops every index, to be read again at its next lookup.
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
// held (about 120 ms for 200,000 names here, 0.6 s for a million); nothing
// else reads it. The indexes hold at most kNameIndexBytes in all, names,
// slots and each folder's bookkeeping, every byte taken from the bound
// before it is allocated, so the bound holds however many workers write at
// once (a batch's name costs 50 to 65 bytes: about a million names fit).
// Past it, the folders used least recently are dropped, to be read again at
// their next lookup; a folder that alone needs more is not indexed, and every
// lookup of a name missing as written in it reads it. Beside the bound, a
// folder whose lock is held while inotify reports changes keeps at most
// 4,096 of them (kPendingEvents) for the holder to apply.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct FolderIndex;

// The bytes of all folders' indexes, names, slots and bookkeeping.
inline constexpr size_t kNameIndexBytes = size_t{64} << 20;
// Folders watched through inotify at once (one watch each).
inline constexpr size_t kNameIndexWatches = 4096;
// How often a folder on a file system other hosts change is checked for
// their changes.
inline constexpr auto kSharedFolderRecheck = std::chrono::seconds(1);

// The bounds in force; tests lower them. Folders indexed before a change
// keep what they hold until they are next read.
struct NameIndexLimits {
  size_t bytes = kNameIndexBytes;
  size_t watches = kNameIndexWatches;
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

struct ResolvedPath {
  std::string path;        // host path; empty when win_error is set
  int win_error = 0;       // as MapPath reports it
  bool drive_exists = true;  // the drive folder (and a UNC path's share) exists
  size_t missing = 0;      // trailing components that exist in no letter case (one a
                           // NewName holds and has not made yet among them)
  bool case_variant_link = false;  // a component found in another case is a symbolic link
  bool ok() const noexcept { return win_error == 0; }
};

// Resolves `win_path` as above. The folders above a missing component are
// not created; a missing drive or share leaves every component as written.
ResolvedPath ResolvePath(std::string_view win_path);

// Resolves `win_path` as ResolvePath does, for a path whose exact mapping a
// call has just found missing: the whole path is not looked up again.
ResolvedPath ResolveMissingPath(std::string_view win_path);

// Returns the name of the entry of the existing host folder `host_folder`
// that `host_name` (UTF-8) finds, as resolution finds it, or empty text when
// none does.
std::string FindEntry(const std::string& host_folder, const std::string& host_name);

// A name about to be made: the host path to create at, with its last
// component taken from an existing entry of another letter case when there is
// one. Until Commit or the end of the object, a request of this process that
// resolves a case variant of the name gets this name, so two requests at once
// never make two entries that differ only in case. Move-only.
class NewName {
 public:
  // Resolves `win_path` for creation. `path` is empty when the path cannot
  // be mapped (`win_error` then tells why).
  explicit NewName(std::string_view win_path);
  // Resolves the entry `host_name` (UTF-8) of the existing host folder
  // `host_folder` for creation.
  NewName(const std::string& host_folder, const std::string& host_name);
  NewName(NewName&& other) noexcept;
  NewName& operator=(NewName&&) = delete;
  NewName(const NewName&) = delete;
  ~NewName();

  const std::string& path() const noexcept { return resolved_.path; }
  const ResolvedPath& resolved() const noexcept { return resolved_; }
  // True when the last component already exists (in some letter case).
  bool exists() const noexcept { return resolved_.missing == 0; }
  // Records that the name was made; without it the reservation is dropped.
  void Commit() noexcept;
  // ForgetName of `host_path`, cheaper when it lies in this name's folder.
  void Forget(const std::string& host_path) noexcept;

 private:
  friend struct Walk;
  ResolvedPath resolved_;
  std::shared_ptr<FolderIndex> folder_;  // set while a reservation is held
  std::string folder_path_;
  std::string name_;
  bool committed_ = false;
};

// Records that the entry at `host_path` is gone (renamed away or removed) in
// the folder index, so the index never offers it again.
void ForgetName(const std::string& host_path) noexcept;

// Returns the key under which resolution compares the host name `host_name`
// (UTF-8): its Windows-1252 form with every letter upper-cased, or nothing
// when it holds a character outside Windows-1252, as such a name matches no
// Windows name. Two names of one folder with one key differ only in case.
std::optional<std::string> CaseKey(std::string_view host_name);

}  // namespace platform
