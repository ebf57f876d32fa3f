// File-system services on mapped Windows paths. Windows sharing rules are
// emulated with flock on the open file description (shared for read-share
// opens, exclusive for no-share opens, a rename's source and a replaced
// target), always non-blocking, so a conflict fails at once with error 32 and
// holds towards other programs that lock too.
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/config.h"
#include "platform/encoding.h"
#include "platform/errors.h"
#include "platform/fs_calls.h"
#include "platform/mount_refusals.h"
#include "platform/name_index.h"
#include "platform/paths.h"
#include "platform/resolve.h"
#include "platform/temporaries.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/win_error.h"

namespace platform {
namespace {

std::string ParentOf(const std::string& host_path) {
  const size_t slash = host_path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return host_path.substr(0, slash);
}

bool IsFolder(const std::string& host_path) {
  struct stat st;
  return stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Windows tells a missing file (2) from a missing folder on the way (3);
// errno says ENOENT for both.
int MissingError(const std::string& host_path) {
  return IsFolder(ParentOf(host_path)) ? kErrorFileNotFound : kErrorPathNotFound;
}

// The Windows error for `err` after a call on `host_path` failed.
int ErrorFor(const std::string& host_path, int err) {
  if (err == ENOENT) return MissingError(host_path);
  return WinErrorFromErrno(err);
}

// The same for errno, right after the failed call.
int ErrorFor(const std::string& host_path) { return ErrorFor(host_path, LastErrno()); }

// The host path of `win_path` for a call that was tried on the exact mapping
// and failed with `err`: the resolved path when the exact one was missing,
// otherwise nothing (the exact call's failure stands).
std::optional<std::string> ResolvedAfterMiss(std::string_view win_path, int err,
                                             const std::string& exact) {
  if (err != ENOENT && err != ENOTDIR) return std::nullopt;
  ResolvedPath resolved = ResolveMissingPath(win_path);
  if (!resolved.ok() || resolved.path == exact) return std::nullopt;
  return std::move(resolved.path);
}

// Opens `path`, the exact mapping of `win_path`, with `flags`; when that
// misses, opens the resolved path instead and leaves it in `path`. Returns
// the descriptor, or -1 with the errno of the last open in `err`.
int OpenResolving(std::string_view win_path, std::string& path, int flags, int& err) {
  int fd = open(path.c_str(), flags);
  err = fd < 0 ? LastErrno() : 0;
  if (fd < 0) {
    if (auto resolved = ResolvedAfterMiss(win_path, err, path)) {
      path = std::move(*resolved);
      fd = open(path.c_str(), flags);
      err = fd < 0 ? LastErrno() : 0;
    }
  }
  return fd;
}

// Stats the exact mapping `path` of `win_path`, or the resolved path when
// that misses. Returns false when neither is there.
bool StatResolving(std::string_view win_path, const std::string& path, struct stat& st) {
  if (stat(path.c_str(), &st) == 0) return true;
  const auto resolved = ResolvedAfterMiss(win_path, LastErrno(), path);
  return resolved && stat(resolved->c_str(), &st) == 0;
}

// Syncs a folder, so that a name created or renamed in it lasts.
int SyncFolder(const std::string& host_folder) {
  const UniqueFd fd(open(host_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return LastWinError();
  return CurrentFsCalls().SyncFolder(fd.get()) == 0 ? 0 : LastWinError();
}

// A folder held by a descriptor opened for its path alone (no open request
// to the file system), whose entries are then named through its /proc name:
// the walk to an entry starts at the folder, so a file system that checks
// every folder on a path again (a shared volume with its name caches off) is
// asked about the entry alone. A folder that cannot be opened leaves the
// paths as given, to fail as they would have.
class HeldFolder {
 public:
  explicit HeldFolder(const std::string& host_folder)
      : host_folder_size_(host_folder.size()),
        fd_(open(host_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        proc_folder_(fd_.get() < 0 ? host_folder : "/proc/self/fd/" + std::to_string(fd_.get())) {}
  // The name of the folder to build its entries' paths on.
  const std::string& path() const noexcept { return proc_folder_; }
  // `host_path`, an entry of the folder, named through the folder.
  std::string Entry(const std::string& host_path) const {
    return proc_folder_ + host_path.substr(host_folder_size_);
  }

 private:
  size_t host_folder_size_;
  UniqueFd fd_;
  std::string proc_folder_;
};

int WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = write(fd, content.data(), content.size());
    if (n < 0) {
      if (LastErrno() == EINTR) continue;
      return LastWinError();
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The sort unit of each Windows-1252 byte: the character upper-cased, as a
// UTF-16 code unit, the order in which the original host's file system keeps
// the names of a folder.
struct SortUnits {
  char16_t unit[256];
  SortUnits() {
    for (int c = 0; c < 256; ++c) {
      unit[c] = Cp1252CodePoint(UpperCp1252(static_cast<unsigned char>(c)));
    }
  }
};
const SortUnits kSortUnits;

// Compares two Windows-1252 names by their upper-cased UTF-16 units: negative,
// zero or positive as `a` sorts before, with or after `b`.
int CompareSortKeys(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const char16_t ua = kSortUnits.unit[static_cast<unsigned char>(a[i])];
    const char16_t ub = kSortUnits.unit[static_cast<unsigned char>(b[i])];
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool IsAscii(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

EntryKind KindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  return EntryKind::kOther;
}

}  // namespace

std::vector<FolderEntry> ListFolder(std::string_view win_folder) {
  return Folder::Open(win_folder).List();
}

Folder Folder::Open(std::string_view win_folder) {
  const HostPathResult host = MapPath(win_folder);
  if (!host.ok()) throw IoError(host.win_error);

  std::string path = host.path;
  int err = 0;
  const int fd = OpenResolving(win_folder, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, err);
  if (fd < 0) {
    throw IoError(err == ENOENT || err == ENOTDIR ? kErrorPathNotFound : WinErrorFromErrno(err));
  }
  return Folder(fd);
}

Folder Folder::OpenChild(std::string_view name) const {
  if (!IsWindowsName(name)) throw IoError(kErrorInvalidName);
  const std::string host_name = Cp1252ToUtf8(name);
  const int fd = openat(fd_, host_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = LastErrno();
    throw IoError(err == ENOENT || err == ENOTDIR || err == ELOOP ? kErrorPathNotFound
                                                                  : WinErrorFromErrno(err));
  }
  return Folder(fd);
}

Folder::Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Folder::~Folder() {
  if (fd_ >= 0) close(fd_);
}

std::string Folder::ProcPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

namespace {

// The entries of a folder as read, with the host name of each one whose name
// is not pure ASCII (an ASCII host name is its own Windows-1252 name).
struct ReadEntries {
  std::vector<FolderEntry> entries;
  std::vector<std::string> host_names;

  std::string_view HostName(uint32_t i) const {
    return host_names[i].empty() ? std::string_view(entries[i].name) : host_names[i];
  }
  // True when entry `a` comes before entry `b` in the folder's name order;
  // names equal without regard to case keep the order of their host names.
  bool Before(uint32_t a, uint32_t b) const {
    const int by_key = CompareSortKeys(entries[a].name, entries[b].name);
    if (by_key != 0) return by_key < 0;
    return HostName(a) < HostName(b);
  }
};

// Calls `each(host_name, kind, is_link)` for the entries of the open folder
// `folder_fd` but the hidden ones (IsHiddenName), in the order the host
// gives them. Throws IoError.
template <typename Each>
void ForEachEntry(int folder_fd, Each each) {
  // A descriptor of its own for the stream, so the listing starts at the
  // first entry however often the folder is listed.
  UniqueFd fd(openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw IoError(LastWinError());
  const int dir_fd = fd.get();
  const UniqueDir dir(fdopendir(dir_fd));
  if (!dir) throw IoError(LastWinError());
  fd.release();  // the stream owns it now

  while (const dirent* d = readdir(dir.get())) {
    if (IsHiddenName(d->d_name)) continue;
    // The entry's own type spares a stat for files and folders; links and
    // entries of unknown type are looked at, the link followed.
    EntryKind kind = EntryKind::kOther;
    bool is_link = false;
    struct stat st;
    switch (d->d_type) {
      case DT_REG:
        kind = EntryKind::kFile;
        break;
      case DT_DIR:
        kind = EntryKind::kFolder;
        break;
      case DT_LNK:
        is_link = true;
        if (fstatat(dir_fd, d->d_name, &st, 0) == 0) kind = KindOf(st);
        break;
      case DT_UNKNOWN:
        if (fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          is_link = S_ISLNK(st.st_mode);
          if (!is_link) {
            kind = KindOf(st);
          } else if (fstatat(dir_fd, d->d_name, &st, 0) == 0) {
            kind = KindOf(st);
          }
        }
        break;
      default:  // FIFOs, sockets, devices
        break;
    }
    each(std::string_view(d->d_name), kind, is_link);
  }
}

// Reads the entries of the open folder `folder_fd` but ".", ".." and hidden
// ones, in the order the host gives them. Throws IoError.
ReadEntries ReadFolder(int folder_fd) {
  ReadEntries read;
  ForEachEntry(folder_fd, [&](std::string_view host_name, EntryKind kind, bool is_link) {
    if (IsAscii(host_name)) {
      read.entries.push_back({std::string(host_name), kind, is_link});
      read.host_names.emplace_back();
    } else {
      read.entries.push_back({Utf8ToCp1252(host_name), kind, is_link});
      read.host_names.emplace_back(host_name);
    }
  });
  return read;
}

}  // namespace

std::vector<FolderEntry> Folder::List() const {
  ReadEntries read = ReadFolder(fd_);
  std::vector<uint32_t> order(read.entries.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return read.Before(a, b); });
  std::vector<FolderEntry> entries;
  entries.reserve(order.size());
  for (const uint32_t i : order) entries.push_back(std::move(read.entries[i]));
  return entries;
}

PackedEntries::PackedEntries(PackedEntries&& other) noexcept
    : memory_(other.memory_),
      blocks_(std::move(other.blocks_)),
      entries_(std::move(other.entries_)),
      block_used_(other.block_used_) {
  other.blocks_.clear();
  other.entries_ = std::vector<Entry>();
  other.block_used_ = kBlockBytes;
}

PackedEntries::~PackedEntries() {
  memory_.Give(blocks_.size() * kBlockBytes + entries_.capacity() * sizeof(Entry));
}

std::string_view PackedEntries::Text(uint32_t ref) const noexcept {
  const char* at = blocks_[ref / kBlockBytes].get() + ref % kBlockBytes;
  return std::string_view(at + 1, static_cast<unsigned char>(at[0]));
}

void PackedEntries::MakeRoom(size_t bytes) {
  if (block_used_ + bytes <= kBlockBytes) return;
  if (blocks_.size() >= UINT32_MAX / kBlockBytes) throw OutOfMemoryError();
  memory_.Take(kBlockBytes);
  try {
    blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
  } catch (...) {
    memory_.Give(kBlockBytes);
    throw;
  }
  block_used_ = 0;
}

uint32_t PackedEntries::Keep(std::string_view text) noexcept {
  const uint32_t ref = static_cast<uint32_t>((blocks_.size() - 1) * kBlockBytes + block_used_);
  char* at = blocks_.back().get() + block_used_;
  at[0] = static_cast<char>(text.size());
  std::copy(text.begin(), text.end(), at + 1);
  block_used_ += 1 + text.size();
  return ref;
}

void PackedEntries::Add(std::string_view host_name, EntryKind kind, bool is_link) {
  // A name longer than a length byte holds is longer than any Windows name:
  // never one to list.
  const bool ascii = IsAscii(host_name);
  const std::string converted = ascii ? std::string() : Utf8ToCp1252(host_name);
  const std::string_view name = ascii ? host_name : std::string_view(converted);
  if (host_name.size() > 255 || name.size() > 255) return;
  if (entries_.size() == entries_.capacity()) {
    // The new array is taken before it exists and the old given back once
    // it is gone: both are held for the moment of the move.
    const size_t old_capacity = entries_.capacity();
    const size_t capacity = std::max<size_t>(256, old_capacity * 2);
    memory_.Take(capacity * sizeof(Entry));
    try {
      entries_.reserve(capacity);
    } catch (...) {
      memory_.Give(capacity * sizeof(Entry));
      throw;
    }
    memory_.Give(old_capacity * sizeof(Entry));
  }
  // The host name follows the name in the same block, only when it differs
  // (not pure ASCII).
  MakeRoom(1 + name.size() + (ascii ? 0 : 1 + host_name.size()));
  Entry entry;
  entry.name = Keep(name);
  if (!ascii) Keep(host_name);
  entry.kind = kind;
  entry.is_link = is_link;
  entry.ascii = ascii;
  entries_.push_back(entry);
}

std::string_view PackedEntries::HostName(const Entry& entry) const noexcept {
  if (entry.ascii) return Text(entry.name);
  const std::string_view name = Text(entry.name);
  return Text(static_cast<uint32_t>(entry.name + 1 + name.size()));
}

void PackedEntries::Sort() {
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    const int by_key = CompareSortKeys(Text(a.name), Text(b.name));
    if (by_key != 0) return by_key < 0;
    return HostName(a) < HostName(b);
  });
}

PackedEntries Folder::ListPacked(ListingMemory& memory) const {
  PackedEntries packed(memory);
  ForEachEntry(fd_, [&](std::string_view host_name, EntryKind kind, bool is_link) {
    packed.Add(host_name, kind, is_link);
  });
  packed.Sort();
  return packed;
}

std::optional<timespec> FirstMatchLastWriteTime(std::string_view win_folder,
                                                const std::function<bool(std::string_view)>& matches) {
  try {
    const Folder folder = Folder::Open(win_folder);
    const ReadEntries read = ReadFolder(folder.fd());
    // The first match in the folder's order, without sorting the rest.
    std::optional<uint32_t> first;
    for (uint32_t i = 0; i < read.entries.size(); ++i) {
      if (matches(read.entries[i].name) && (!first || read.Before(i, *first))) first = i;
    }
    if (!first || read.entries[*first].kind != EntryKind::kFile) return std::nullopt;
    const std::string host_name(read.HostName(*first));
    struct stat st;
    if (fstatat(folder.fd(), host_name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_mtim;
  } catch (const IoError&) {
    return std::nullopt;  // a folder that cannot be read holds no match
  }
}

bool FileExists(std::string_view win_path) {
  if (const auto mode = ViewedMode(win_path)) return S_ISREG(*mode);
  const HostPathResult host = MapPath(win_path);
  if (!host.ok()) return false;
  struct stat st;
  return StatResolving(win_path, host.path, st) && S_ISREG(st.st_mode);
}

namespace {

// Makes the folder `host_path` unless it is there. A new folder's name is
// synced into its parent, so that the batches synced into it later cannot
// outlast their folder; one that another request (or program) made between
// the look and the mkdir is synced too, as its maker may not have synced it yet.
bool MakeFolder(const std::string& host_path) {
  if (IsFolder(host_path)) return true;
  if (CurrentFsCalls().Mkdir(host_path.c_str(), 0777) != 0 &&
      !(LastErrno() == EEXIST && IsFolder(host_path))) {
    return false;
  }
  return !GetConfig().sync || SyncFolder(ParentOf(host_path)) == 0;
}

}  // namespace

bool ForceDirectories(std::string_view win_folder) {
  const HostPathResult host = MapPath(win_folder);
  if (!host.ok()) return false;
  if (IsFolder(host.path)) return true;

  // The drive (or share) must exist; below it, the existing folders are
  // found whatever their case and the missing ones made as written, or under
  // the name another request reserved for the one it is making right now.
  // Each missing one is reserved (or that reservation adopted) as it is made.
  const ResolvedPath resolved = ResolvePath(win_folder);
  if (!resolved.ok() || !resolved.drive_exists) return false;
  // The folder found may have gone since, or not be a folder.
  if (resolved.missing == 0) return MakeFolder(resolved.path);
  std::vector<std::string> missing;
  std::string path = resolved.path;
  for (size_t i = 0; i < resolved.missing; ++i) {
    const size_t slash = path.rfind('/');
    missing.push_back(path.substr(slash + 1));
    path.erase(slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    NewName name(path, *it);
    if (name.path().empty()) return false;
    if (!MakeFolder(name.path())) return false;
    name.Commit();
    path = name.path();
  }
  return IsFolder(path);
}

namespace {

// Writes `content` to the open file and, when syncing, makes it last; the
// Windows error, or 0.
int WriteAndSync(int fd, std::string_view content, bool sync) {
  int win_error = WriteAll(fd, content);
  if (win_error == 0 && sync && fsync(fd) != 0) win_error = LastWinError();
  return win_error;
}

// Gives the unnamed file `fd` the name `host_path`; fails with EEXIST when
// the name is taken. The file's /proc name is linked, which needs no
// privilege where linking the descriptor itself would.
bool LinkUnnamed(int fd, const std::string& host_path) {
  char proc_path[32];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  NoteOwnChange();
  return linkat(AT_FDCWD, proc_path, AT_FDCWD, host_path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Renames `temporary` over `host_path`. A reader holding the target open
// keeps it from being replaced, as on Windows; the lock is held through the
// rename. The Windows error, or 0; the temporary is gone either way.
int ReplaceWith(const std::string& temporary, const std::string& host_path) {
  const UniqueFd target(open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  int win_error = 0;
  if (target.get() >= 0 && flock(target.get(), LOCK_EX | LOCK_NB) != 0) {
    win_error = LastErrno() == EWOULDBLOCK ? kErrorSharingViolation : LastWinError();
  } else if (CurrentFsCalls().Rename(temporary.c_str(), host_path.c_str()) != 0) {
    win_error = ErrorFor(host_path);
  }
  if (win_error != 0) CurrentFsCalls().Unlink(temporary.c_str());
  return win_error;
}

// True when both paths name one file (same device and inode).
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The mount of a rename's source, open as `fd` (-1: not open), for the
// refusals remembered per mount. Its device is looked up (one fstat, once)
// only when some mount refused something, or to remember a refusal: a host on
// local disks alone makes no call for it.
class SourceMount {
 public:
  explicit SourceMount(int fd) noexcept : fd_(fd) {}
  // The device, when the caller has it already.
  void Know(dev_t device) noexcept {
    device_ = device;
    looked_ = true;
  }
  bool Refuses(Refusal what) noexcept {
    if (!AnyMountRefusal()) return false;
    const auto device = Device();
    return device && MountRefuses(*device, what);
  }
  void Remember(Refusal what) noexcept {
    if (const auto device = Device()) RememberMountRefusal(*device, what);
  }

 private:
  std::optional<dev_t> Device() noexcept {
    if (!looked_) {
      looked_ = true;
      struct stat st;
      if (fd_ >= 0 && fstat(fd_, &st) == 0) device_ = st.st_dev;
    }
    return device_;
  }
  int fd_;
  bool looked_ = false;
  std::optional<dev_t> device_;
};

// Renames `from` to `to` unless `to` exists. Where the file system lacks the
// no-replace rename, a link and an unlink do it, and finding both names on one
// file (such a rename cut off between the two) finishes it; a mount that
// refused the no-replace rename once is not asked again. Of several renames
// of one file at once exactly one succeeds. Returns 0, or the errno of the
// failure: EEXIST when `to` names another file or another rename won.
int RenameWithoutReplacing(const std::string& from, const std::string& to, SourceMount& mount) {
  FsCalls& calls = CurrentFsCalls();
  int err = EINVAL;  // what the mount answered when it refused
  if (!mount.Refuses(Refusal::kRenameNoReplace)) {
    if (calls.RenameNoReplace(from.c_str(), to.c_str()) == 0) return 0;
    err = LastErrno();
    if (err == EINVAL || err == ENOSYS) mount.Remember(Refusal::kRenameNoReplace);
  }
  if (err == EINVAL || err == ENOSYS) {
    // The file system lacks the flag: a hard link cannot replace either.
    if (calls.Link(from.c_str(), to.c_str()) == 0) {
      if (calls.Unlink(from.c_str()) == 0) return 0;
      err = LastErrno();
      // The source name is gone: another rename of this file finished ours
      // and answered for it, so the new name stays.
      if (err == ENOENT) return EEXIST;
      calls.Unlink(to.c_str());
      return err;
    }
    err = LastErrno();
  }
  if (err != EEXIST || !SameFile(from, to)) return err;
  // Both names on one file: finishing the interrupted rename is this one; of
  // several at once, the one whose unlink succeeds has done it.
  if (calls.Unlink(from.c_str()) == 0) return 0;
  err = LastErrno();
  return err == ENOENT ? EEXIST : err;
}

// The error of a failed create of a fresh name in an existing or missing
// folder: ENOENT means the folder is missing.
int CreateError() {
  const int err = LastErrno();
  return err == ENOENT ? kErrorPathNotFound : WinErrorFromErrno(err);
}

// The write through a named hidden temporary, for file systems without
// unnamed files: written, synced, then renamed over the target.
int WriteThroughNamedTemporary(const std::string& host_path, const std::string& folder,
                               std::string_view content, bool sync) {
  // A name can be taken by a temporary left before a restart by a process
  // that had this one's id; the next name is then free.
  constexpr int kNameAttempts = 8;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    temporary = TemporaryName(folder, std::string_view(host_path).substr(folder.size() + 1));
    NoteOwnChange();
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && LastErrno() != EEXIST) break;
  }
  if (fd < 0) return CreateError();
  int win_error = WriteAndSync(fd, content, sync);
  if (close(fd) != 0 && win_error == 0) win_error = LastWinError();
  if (win_error != 0) {
    CurrentFsCalls().Unlink(temporary.c_str());
    return win_error;
  }
  return ReplaceWith(temporary, host_path);
}

// What WriteThroughUnnamedFile returns when it changed nothing and the write
// must go through a named temporary: the folder's file system has no unnamed
// files, or the unnamed file's name could not be linked.
constexpr int kNoUnnamedFiles = -1;
constexpr int kUnnamedNotLinked = -2;

// The write through an unnamed file in the target's folder: it has no name
// until it is complete (and synced), so a crash leaves nothing behind. A new
// target gets the file's first name; an existing one is replaced through a
// hidden temporary name. Returns the Windows error, 0, or one of the two
// values above.
int WriteThroughUnnamedFile(const std::string& host_path, const std::string& folder,
                            std::string_view content, bool sync) {
  const UniqueFd file(CurrentFsCalls().OpenUnnamed(folder.c_str(), O_WRONLY | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    const int err = LastErrno();
    // EISDIR: a kernel that knows no O_TMPFILE sees a folder opened for writing.
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) return kNoUnnamedFiles;
    return CreateError();
  }
  if (const int e = WriteAndSync(file.get(), content, sync); e != 0) return e;
  if (LinkUnnamed(file.get(), host_path)) return 0;
  if (LastErrno() != EEXIST) return kUnnamedNotLinked;
  const std::string temporary =
      TemporaryName(folder, std::string_view(host_path).substr(folder.size() + 1));
  if (!LinkUnnamed(file.get(), temporary)) return kUnnamedNotLinked;
  return ReplaceWith(temporary, host_path);
}

}  // namespace

void WriteFileReplacing(std::string_view win_path, std::string_view content) {
  NewName host(win_path);
  if (!host.resolved().ok()) throw FileCreateError(win_path, host.resolved().win_error);
  const std::string folder = ParentOf(host.path());
  const bool sync = GetConfig().sync;
  // The sweep knows the folder's device: a mount that refused unnamed files
  // once is not asked again.
  const std::optional<dev_t> device = SweepTemporariesWhenDue(folder);

  int win_error = kNoUnnamedFiles;
  if (!device || !MountRefuses(*device, Refusal::kUnnamedFile)) {
    win_error = WriteThroughUnnamedFile(host.path(), folder, content, sync);
    if (win_error == kNoUnnamedFiles && device) RememberMountRefusal(*device, Refusal::kUnnamedFile);
  }
  if (win_error < 0) {
    // File systems without unnamed files are network and FUSE ones, where
    // every path walked costs: the temporary and the target are named
    // through the folder, walked to once.
    const HeldFolder held(folder);
    win_error = WriteThroughNamedTemporary(held.Entry(host.path()), held.path(), content, sync);
  }
  if (win_error != 0) throw FileCreateError(win_path, win_error);
  host.Commit();
  if (sync) {
    if (const int e = SyncFolder(folder); e != 0) throw FileCreateError(win_path, e);
  }
}

int RenameNoReplace(std::string_view from, std::string_view to) {
  HostPathResult source = MapPath(from);
  if (!source.ok()) return source.win_error;
  NewName target_name(to);
  const ResolvedPath& target = target_name.resolved();
  if (!target.ok()) return target.win_error;

  // The source must not be open without sharing anywhere; a source that may
  // not be read can still be renamed, so only a lock conflict stops here. A
  // missing source fails the open as it would fail the rename. The source is
  // tried by its exact name first, and resolved only when that is missing.
  int open_error = 0;
  const UniqueFd lock(
      OpenResolving(from, source.path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, open_error));

  // A rename onto the same name has nothing to do, once the source exists.
  if (source.path == target.path) {
    struct stat st;
    return lstat(source.path.c_str(), &st) == 0 ? 0 : ErrorFor(source.path);
  }
  if (lock.get() < 0 && (open_error == ENOENT || open_error == ENOTDIR)) {
    return ErrorFor(source.path, open_error);
  }
  if (lock.get() >= 0 && flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && LastErrno() == EWOULDBLOCK) {
    return kErrorSharingViolation;
  }

  // A target the resolution found is refused without the rename, which
  // would take the folder's lock only to fail: every confirmation of a batch
  // sent again meets one. Unless it is the source's own file (a rename cut
  // off between its link and its unlink), which the rename finishes.
  SourceMount mount(lock.get());
  struct stat source_st, target_st;
  if (target_name.exists() && lock.get() >= 0 && fstat(lock.get(), &source_st) == 0) {
    mount.Know(source_st.st_dev);
    if (lstat(target.path.c_str(), &target_st) == 0 &&
        (source_st.st_dev != target_st.st_dev || source_st.st_ino != target_st.st_ino)) {
      return kErrorAlreadyExists;
    }
  }
  // On a mount known to lack the no-replace rename (a network or FUSE one,
  // where every path walked costs), the link and the unlinks of a rename
  // within one folder (a confirmation) name the files through the folder,
  // walked to once.
  const std::string source_folder = ParentOf(source.path);
  const std::string target_folder = ParentOf(target.path);
  std::optional<HeldFolder> held;
  if (source_folder == target_folder && mount.Refuses(Refusal::kRenameNoReplace)) {
    held.emplace(source_folder);
  }
  const std::string source_path = held ? held->Entry(source.path) : source.path;
  const std::string target_path = held ? held->Entry(target.path) : target.path;
  if (const int err = RenameWithoutReplacing(source_path, target_path, mount); err != 0) {
    return err == EEXIST ? kErrorAlreadyExists : ErrorFor(target_path, err);
  }

  target_name.Commit();
  target_name.Forget(source.path);
  if (GetConfig().sync) {
    if (const int e = SyncFolder(target_folder); e != 0) return e;
    if (source_folder != target_folder) {
      if (const int e = SyncFolder(source_folder); e != 0) return e;
    }
  }
  return 0;
}

int Folder::RenameNoReplace(std::string_view from, std::string_view to) const {
  const std::string folder_path = ProcPath();
  const std::string source = FindEntry(folder_path, Cp1252ToUtf8(from));
  if (source.empty()) return kErrorFileNotFound;
  NewName target_name(folder_path, Cp1252ToUtf8(to));
  if (target_name.path().empty()) return kErrorInvalidName;
  const std::string target = target_name.path().substr(folder_path.size() + 1);
  if (source == target) return 0;  // onto its own name: nothing to do

  // As RenameNoReplace: a source held open without sharing is not renamed.
  const UniqueFd lock(openat(fd_, source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (lock.get() >= 0 && flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && LastErrno() == EWOULDBLOCK) {
    return kErrorSharingViolation;
  }
  // By the folder's descriptor name: the names stay in the folder that was
  // opened and checked, whatever is swapped in on the way to it since.
  SourceMount mount(lock.get() >= 0 ? lock.get() : fd_);
  const int err =
      RenameWithoutReplacing(folder_path + "/" + source, folder_path + "/" + target, mount);
  if (err == EEXIST) return kErrorAlreadyExists;
  if (err != 0) return err == ENOENT ? kErrorFileNotFound : WinErrorFromErrno(err);
  target_name.Commit();
  target_name.Forget(folder_path + "/" + source);
  if (GetConfig().sync && fsync(fd_) != 0) return LastWinError();
  return 0;
}

File File::OpenRead(std::string_view win_path, ShareMode share) {
  const HostPathResult host = MapPath(win_path);
  if (!host.ok()) throw FileOpenError(win_path, host.win_error);

  // Non-blocking, so that a FIFO in the way cannot hold the caller.
  std::string path = host.path;
  int err = 0;
  const int fd = OpenResolving(win_path, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, err);
  if (fd < 0) throw FileOpenError(win_path, ErrorFor(path, err));
  File file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) throw FileOpenError(win_path, LastWinError());
  if (!S_ISREG(st.st_mode)) throw FileOpenError(win_path, kErrorAccessDenied);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  const int operation = share == ShareMode::kExclusive ? LOCK_EX : LOCK_SH;
  if (flock(fd, operation | LOCK_NB) != 0) {
    throw FileOpenError(win_path, LastErrno() == EWOULDBLOCK ? kErrorSharingViolation
                                                             : LastWinError());
  }
  return file;
}

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) close(fd_);
}

size_t File::Read(void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (LastErrno() != EINTR) throw IoError(LastWinError());
  }
}

uint64_t File::Position() const {
  const off_t at = lseek(fd_, 0, SEEK_CUR);
  if (at < 0) throw IoError(LastWinError());
  return static_cast<uint64_t>(at);
}

std::string File::ReadAll() {
  std::string out;
  struct stat st;
  size_t chunk = 65536;
  if (fstat(fd_, &st) == 0 && st.st_size > 0) chunk = static_cast<size_t>(st.st_size) + 1;
  size_t used = 0;
  for (;;) {
    if (out.size() - used < 4096) out.resize(std::max(out.size() * 2, used + chunk));
    const size_t n = Read(out.data() + used, out.size() - used);
    if (n == 0) break;
    used += n;
  }
  out.resize(used);
  return out;
}

std::optional<timespec> LastWriteTime(std::string_view win_path) {
  const HostPathResult host = MapPath(win_path);
  if (!host.ok()) return std::nullopt;
  struct stat st;
  if (!StatResolving(win_path, host.path, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mtim;
}

}  // namespace platform
