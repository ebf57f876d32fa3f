// File-system services on Windows paths: folder enumeration, folder creation,
// durable writes, rename without replacing, share-mode opens and file times.
// Every call maps its path (paths.h) and finds its names whatever their
// letter case (resolve.h), and reports failures as the Windows file calls
// would. No shared state beyond the name index of resolve.h: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class EntryKind : uint8_t { kFile, kFolder, kOther };

struct FolderEntry {
  std::string name;  // Windows-1252; characters outside it read as "?"
  EntryKind kind;    // of what the entry leads to (links followed)
  bool is_link;      // the entry itself is a symbolic link
};

// Where the bytes of a packed listing come from. Take is asked before each
// allocation of `bytes` and refuses by throwing; Give follows each release.
// Used by one thread at a time.
class ListingMemory {
 public:
  virtual void Take(size_t bytes) = 0;
  virtual void Give(size_t bytes) noexcept = 0;

 protected:
  ~ListingMemory() = default;
};

class PackedEntries;

// An open folder: its listing, its sub-folders and renames of its entries
// work relative to the descriptor, so what was checked about the folder (see
// confine.h) holds for what is then done in it. Move-only.
class Folder {
 public:
  // Opens `win_folder`, found whatever the case of its names; a link is
  // followed. Throws IoError as ListFolder does.
  static Folder Open(std::string_view win_folder);
  // Opens the sub-folder `name` (Windows-1252, as listed); a link is not
  // followed. Throws IoError (3 when there is no such folder).
  Folder OpenChild(std::string_view name) const;

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&&) = delete;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Returns the entries as ListFolder does.
  std::vector<FolderEntry> List() const;
  // Returns the same entries packed, every byte of them taken from `memory`
  // first. Throws IoError as ListFolder does, and what `memory` throws.
  PackedEntries ListPacked(ListingMemory& memory) const;
  // Renames the entry `from` (found whatever its case) to `to` unless an
  // entry of that name exists in any letter case; both Windows-1252 names of
  // entries of this folder. Returns the Windows error number as
  // RenameNoReplace does, 0 on success.
  int RenameNoReplace(std::string_view from, std::string_view to) const;
  // The host descriptor, for checks on what was opened.
  int fd() const noexcept { return fd_; }

 private:
  explicit Folder(int fd) noexcept : fd_(fd) {}
  // A path that leads to this very folder, for the folder's name index.
  std::string ProcPath() const;
  int fd_ = -1;
};

// Returns true when the folder entry `host_name` is hidden: its name begins
// with "." (".", "..", the hidden temporaries of the replacing writes, the
// "._" companions a copy from a Mac leaves). The listings never show a
// hidden entry, and whatever counts what they show passes over it too.
constexpr bool IsHiddenName(std::string_view host_name) { return host_name.starts_with('.'); }

// The entries of one folder, as Folder::List gives them, in 64 KiB blocks
// of names and an array of 8 bytes an entry: about 10 bytes an entry beside
// its name (a name outside ASCII keeps its host name beside it, for the
// order of names alike but for case). Every block and the array are taken
// from the ListingMemory first and given back when it goes. Move-only; one
// thread at a time.
class PackedEntries {
 public:
  PackedEntries(PackedEntries&& other) noexcept;
  PackedEntries& operator=(PackedEntries&&) = delete;
  ~PackedEntries();

  size_t size() const noexcept { return entries_.size(); }
  // The Windows-1252 name of entry `i` ("?" for characters outside it).
  std::string_view name(size_t i) const noexcept { return Text(entries_[i].name); }
  EntryKind kind(size_t i) const noexcept { return entries_[i].kind; }
  bool is_link(size_t i) const noexcept { return entries_[i].is_link; }

 private:
  friend class Folder;
  static constexpr size_t kBlockBytes = 64 << 10;
  struct Entry {
    uint32_t name;  // where its length byte lies in the blocks
    EntryKind kind;
    bool is_link;
    bool ascii;  // the host name is the name
  };
  explicit PackedEntries(ListingMemory& memory) : memory_(memory) {}
  void Add(std::string_view host_name, EntryKind kind, bool is_link);
  void Sort();
  // Starts a new block unless `bytes` fit in the last one.
  void MakeRoom(size_t bytes);
  // Copies `text` with its length byte into the last block, which has room.
  uint32_t Keep(std::string_view text) noexcept;
  std::string_view Text(uint32_t ref) const noexcept;
  std::string_view HostName(const Entry& entry) const noexcept;

  ListingMemory& memory_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<Entry> entries_;
  size_t block_used_ = kBlockBytes;
};

// Returns the entries of `win_folder` except hidden ones (IsHiddenName),
// ordered by their upper-cased names. Throws IoError with
// the Windows error number when the folder is missing (3), unreadable (5) or
// its path is invalid (123); an empty path counts as missing.
std::vector<FolderEntry> ListFolder(std::string_view win_folder);

// Returns true when `win_path` names an existing regular file.
bool FileExists(std::string_view win_path);

// Creates `win_folder` and every missing folder above it, down from its
// drive folder or share, which must exist. Returns false when that fails; an
// existing folder is success.
bool ForceDirectories(std::string_view win_folder);

// Replaces the file at `win_path` with `content`, so that readers see the old
// file or the new one, never a part: the content goes to an unnamed file in
// the same folder (a hidden temporary where the file system has none: a
// mount that refused unnamed files is not asked again, mount_refusals.h), is
// synced (unless the Config says not to), then given the name: linked to it
// when the name is new, renamed over it otherwise; the folder is synced last.
// Throws FileCreateError; no temporary is left behind on failure. The first
// write into a folder in this process, and then one an hour, first removes
// the temporaries there whose writer is gone (temporaries.h).
void WriteFileReplacing(std::string_view win_path, std::string_view content);

// Renames `from` to `to` unless `to` exists, then syncs the folder (unless the
// Config says not to). Returns the Windows error number, 0 on success
// (kErrorAlreadyExists when `to` exists, kErrorFileNotFound when `from` is
// missing, kErrorSharingViolation when `from` is held open anywhere, as a
// replacing write's target is). A rename onto the very same name succeeds
// without touching the file. Where the file system has no rename that refuses
// to replace (a mount that refused it once is not asked again), `to` is
// linked and `from` unlinked; when both names are found on one file (such a
// rename cut off between the two), removing `from` finishes it and counts as
// this rename's success.
int RenameNoReplace(std::string_view from, std::string_view to);

// Sharing granted to other openers while a file is open.
enum class ShareMode { kDenyWrite, kExclusive };

// An open file, closed by the destructor. Move-only.
class File {
 public:
  // Opens `win_path` for reading. Conflicting opens (by this process or by
  // another program that locks) fail at once. Throws FileOpenError.
  static File OpenRead(std::string_view win_path, ShareMode share);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to `size` bytes; returns the count read, 0 at the end. Throws
  // IoError on a failed read.
  size_t Read(void* buffer, size_t size);
  // Returns the whole rest of the file.
  std::string ReadAll();
  // Returns the offset the next Read reads from. Throws IoError.
  uint64_t Position() const;
  // The host file descriptor, for checks on what was actually opened.
  int fd() const noexcept { return fd_; }

 private:
  explicit File(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// Returns the last-write time (UTC seconds and nanoseconds) of the regular
// file at `win_path`, or nothing when there is none.
std::optional<timespec> LastWriteTime(std::string_view win_path);

// Returns the last-write time of the first entry of `win_folder`, in the
// order ListFolder gives, whose Windows-1252 name `matches` accepts, when
// that entry is a regular file (a link followed); nothing when no entry
// matches, the first match is something else, or the folder cannot be read.
// Reads the whole folder, but sorts nothing.
std::optional<timespec> FirstMatchLastWriteTime(std::string_view win_folder,
                                                const std::function<bool(std::string_view)>& matches);

}  // namespace platform
