// Profile-file lookup over the whole file text, a scan of views over it. The
// text of the last file read is kept while its folder's watch reports
// nothing, or else while one stat says the file is as it was, so a request
// pays no system call (or one stat) for its settings instead of a read.
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/adaptive_mutex.h"
#include "platform/encoding.h"
#include "platform/errors.h"
#include "platform/fs_calls.h"
#include "platform/name_index.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/win_error.h"

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Returns the next line of `text` from `pos` and moves `pos` past its end
// (CR LF, LF or CR).
std::string_view NextLine(std::string_view text, size_t& pos) {
  const size_t start = pos;
  while (pos < text.size() && text[pos] != '\n' && text[pos] != '\r') ++pos;
  std::string_view line = text.substr(start, pos - start);
  if (pos < text.size()) {
    if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
    ++pos;
  }
  return line;
}

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// Makes `bytes`, the whole content of a profile file, the Windows-1252 text
// the scan reads: a file saved as Unicode (UTF-16 with its mark) converted,
// the UTF-8 mark an editor may have put first dropped, any other text kept.
void MakeAnsiText(std::string& bytes) {
  if (bytes.starts_with(kUtf16LeMark) || bytes.starts_with(kUtf16BeMark)) {
    const bool big_endian = bytes.starts_with(kUtf16BeMark);
    bytes = Utf16ToCp1252(std::string_view(bytes).substr(2), big_endian);
  } else if (bytes.starts_with(kUtf8Mark)) {
    bytes.erase(0, kUtf8Mark.size());
  }
}

std::string CleanValue(std::string_view value) {
  value = Trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (value.size() > kMaxProfileValue) value = value.substr(0, kMaxProfileValue);
  return std::string(value);
}

// Reads the open file `fd` (stat `st`) to its end into `out`. A settings
// file is small: one read takes all of it, and only a file that fills the
// first read is read on. A FIFO without a writer reads nothing, as an empty
// file does. Throws IoError when a read fails.
void ReadOpenFile(int fd, const struct stat& st, std::string& out) {
  constexpr size_t kFirstRead = 8192;
  out.resize(kFirstRead);
  ssize_t n;
  do {
    n = read(fd, out.data(), kFirstRead);
  } while (n < 0 && LastErrno() == EINTR);
  if (n < 0) throw IoError(LastWinError());
  // A regular file reads short only at its end.
  if (static_cast<size_t>(n) < kFirstRead) {
    out.resize(static_cast<size_t>(n));
    return;
  }
  if (!S_ISREG(st.st_mode)) throw IoError(kErrorAccessDenied);
  out.resize(std::max(static_cast<size_t>(st.st_size) + 1, 2 * kFirstRead));
  size_t used = kFirstRead;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    n = read(fd, out.data() + used, out.size() - used);
    if (n > 0) {
      used += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (LastErrno() != EINTR) {
      throw IoError(LastWinError());
    }
  }
  out.resize(used);
}

// The text of one profile file as it was read, with the stat taken just
// before the read. `settled`: the file was last changed well before the read,
// so any later change shows in its stat.
struct CachedProfile {
  std::string host_path;
  struct stat stamp;
  bool settled = false;
  // The file's folder, watched for its files' changes before the file was
  // looked at: while it reports none, the text is the file's without a stat.
  std::optional<WatchedFolder> watched;
  std::string text;
  // The sections last listed from this text, and the query that listed them
  // (prefix, NUL, key).
  mutable AdaptiveMutex sections_mutex;
  mutable std::string sections_query;
  mutable std::shared_ptr<const ProfileSections> sections;
};

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when `a` and `b` are one state of one file as far as a stat tells.
bool SameStamp(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim);
}

// File times come from a clock that ticks coarsely (a jiffy on a local
// file system, a second or two on others): an edit of the same size in the
// tick of the last change leaves the stat as it was. A copy is trusted only
// when the file's last change lies a whole window before the read began,
// since every change after that moves its change time on.
bool ChangedLongBefore(const struct stat& st, const timespec& read_start) {
  const time_t last = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  return last + kProfileSettleSeconds < read_start.tv_sec;
}

// The one cached file. The lock guards only the pointer: a reader takes its
// own reference and scans the text without it.
AdaptiveMutex cache_mutex;
std::shared_ptr<const CachedProfile> cached_profile;

std::shared_ptr<const CachedProfile> CachedCopy(const std::string& host_path,
                                                const struct stat& st) {
  std::shared_ptr<const CachedProfile> copy;
  {
    const std::lock_guard<AdaptiveMutex> lock(cache_mutex);
    copy = cached_profile;
  }
  // A watched copy whose folder reported a change is read again, whatever
  // its stat says: the change may lie within one tick of the file's clock.
  if (copy && copy->watched && !StillSo(*copy->watched)) return nullptr;
  if (copy && copy->settled && copy->host_path == host_path && SameStamp(copy->stamp, st)) {
    return copy;
  }
  return nullptr;
}

void Remember(std::shared_ptr<const CachedProfile> entry) {
  const std::lock_guard<AdaptiveMutex> lock(cache_mutex);
  cached_profile.swap(entry);
}

// This thread's copy of a watched text, looked at without a lock.
std::shared_ptr<const CachedProfile>& ThreadCopy() {
  thread_local std::shared_ptr<const CachedProfile> copy;
  return copy;
}

// True when `copy` is the text of `host_path` and its watch reported no change.
bool Watched(const std::shared_ptr<const CachedProfile>& copy, const std::string& host_path) {
  return copy && copy->watched && StillSo(*copy->watched) && copy->host_path == host_path;
}

// Watches the folder of `host_path` for its files' changes, unless the file
// is a symbolic link (whose target's changes no watch of its folder reports).
std::optional<WatchedFolder> WatchFileFolder(const std::string& host_path) {
  const size_t slash = host_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  const std::string folder = host_path.substr(0, slash);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  auto watched = WatchForView(folder, st, /*file_changes=*/true);
  if (watched && (lstat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return std::nullopt;
  return watched;
}

// The whole text of a profile file: the cached copy while the file's stat
// is that of the copy, else the file read afresh (and cached when it is a
// regular file of at most kMaxCachedProfileBytes, changed long enough ago).
class ProfileText {
 public:
  // Reads the file at `host_path`; false when there is no such file. Throws
  // IoError when it exists but cannot be opened or read.
  bool Read(const std::string& host_path) {
    // A text whose folder's watch reported nothing since: no system call.
    DrainForView();
    std::shared_ptr<const CachedProfile>& mine = ThreadCopy();
    if (!Watched(mine, host_path)) {
      const std::lock_guard<AdaptiveMutex> lock(cache_mutex);
      mine = Watched(cached_profile, host_path) ? cached_profile : nullptr;
    }
    if (mine) {
      cached_ = mine;
      text_ = cached_->text;
      return true;
    }

    std::optional<WatchedFolder> watched = WatchFileFolder(host_path);
    struct stat st;
    if (CurrentFsCalls().Stat(host_path.c_str(), &st) != 0) {
      if (LastErrno() == ENOENT || LastErrno() == ENOTDIR) return false;
      throw IoError(LastWinError());
    }
    if ((cached_ = CachedCopy(host_path, st))) {
      text_ = cached_->text;
      return true;
    }

    timespec read_start;
    clock_gettime(CLOCK_REALTIME, &read_start);
    const UniqueFd file(open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
      if (LastErrno() == ENOENT || LastErrno() == ENOTDIR) return false;
      throw IoError(LastWinError());
    }
    auto entry = std::make_shared<CachedProfile>();
    ReadOpenFile(file.get(), st, entry->text);
    const size_t file_size = entry->text.size();
    MakeAnsiText(entry->text);
    // A text of another size than the stat's was changed while it was read
    // (or the name now leads elsewhere): it serves this call only.
    if (S_ISREG(st.st_mode) && file_size <= kMaxCachedProfileBytes &&
        file_size == static_cast<size_t>(st.st_size)) {
      entry->host_path = host_path;
      entry->stamp = st;
      entry->settled = ChangedLongBefore(st, read_start);
      entry->watched = std::move(watched);
      if (entry->settled || entry->watched) Remember(entry);
      if (entry->watched) mine = entry;
    }
    cached_ = std::move(entry);
    text_ = cached_->text;
    return true;
  }

  std::string_view text() const { return text_; }
  const CachedProfile& entry() const { return *cached_; }
  const std::shared_ptr<const CachedProfile>& shared() const { return cached_; }

 private:
  std::shared_ptr<const CachedProfile> cached_;
  std::string_view text_;
};

}  // namespace

std::string ProfileFileText(std::string_view bytes) {
  std::string text(bytes);
  MakeAnsiText(text);
  return text;
}

namespace {

// FindProfileString on Windows-1252 text.
std::string FindInText(std::string_view text, std::string_view section, std::string_view key) {
  size_t pos = 0;
  bool in_section = false;
  while (pos < text.size()) {
    const std::string_view line = Trim(NextLine(text, pos));
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      // Only the first section of a name counts: the next header ends it.
      if (in_section) return std::string();
      in_section = EqualsIgnoreCaseCp1252(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!in_section) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (EqualsIgnoreCaseCp1252(Trim(line.substr(0, equals)), key)) {
      return CleanValue(line.substr(equals + 1));
    }
  }
  return std::string();
}

}  // namespace

std::string FindProfileString(std::string_view text, std::string_view section,
                              std::string_view key) {
  return FindInText(ProfileFileText(text), section, key);
}

std::string ReadProfileString(const std::string& host_path,
                              std::string_view section, std::string_view key) {
  ProfileText file;
  if (!file.Read(host_path)) return std::string();
  // This thread's last lookup in the same kept text is answered again (the
  // text held, so that no other text can take its address meanwhile).
  struct LastLookup {
    std::shared_ptr<const CachedProfile> text;
    std::string section, key, value;
  };
  thread_local LastLookup last;
  if (last.text && last.text == file.shared() && last.section == section && last.key == key) {
    return last.value;
  }
  std::string value = FindInText(file.text(), section, key);
  if (file.shared()->watched || file.shared()->settled) {
    last.text = file.shared();
    last.section.assign(section);
    last.key.assign(key);
    last.value = value;
  }
  return value;
}

}  // namespace platform

namespace platform {
namespace {

// Returns `name` with its Windows-1252 letters in capitals, as section names compare.
std::string UpperName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(UpperCp1252(static_cast<unsigned char>(c)));
  return upper;
}

// The sections of `text` whose names begin with `prefix`, in one pass: a
// section named again is passed over, and a key counts in the first section
// of its name only, up to the next header, as for FindProfileString.
ProfileSections ListSections(std::string_view text, std::string_view prefix, std::string_view key) {
  ProfileSections found;
  std::vector<bool> has_value;
  std::unordered_set<std::string> listed;  // the names in `found`, in capitals
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t current = kNone;  // the entry of the section the lines belong to
  size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view line = Trim(NextLine(text, pos));
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      current = kNone;
      const std::string_view name = Trim(line.substr(1, close - 1));
      if (name.size() < prefix.size() ||
          !EqualsIgnoreCaseCp1252(name.substr(0, prefix.size()), prefix) ||
          !listed.insert(UpperName(name)).second) {
        continue;
      }
      current = found.size();
      found.emplace_back(std::string(name), std::string());
      has_value.push_back(false);
      continue;
    }
    if (current == kNone || has_value[current]) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (EqualsIgnoreCaseCp1252(Trim(line.substr(0, equals)), key)) {
      found[current].second = CleanValue(line.substr(equals + 1));
      has_value[current] = true;
    }
  }
  return found;
}

}  // namespace

std::shared_ptr<const ProfileSections> SharedProfileSections(const std::string& host_path,
                                                             std::string_view section_prefix,
                                                             std::string_view key) {
  ProfileText file;
  if (!file.Read(host_path)) return std::make_shared<const ProfileSections>();
  std::string query(section_prefix);
  query += '\0';
  query += key;
  const CachedProfile& entry = file.entry();
  const std::lock_guard<AdaptiveMutex> lock(entry.sections_mutex);
  if (!entry.sections || entry.sections_query != query) {
    entry.sections = std::make_shared<const ProfileSections>(ListSections(file.text(), section_prefix, key));
    entry.sections_query = std::move(query);
  }
  return entry.sections;
}

ProfileSections ReadProfileSections(const std::string& host_path, std::string_view section_prefix,
                                    std::string_view key) {
  return *SharedProfileSections(host_path, section_prefix, key);
}

std::vector<ProfileLine> ReadProfileOutline(const std::string& host_path) {
  ProfileText file;
  if (!file.Read(host_path)) return {};
  return ProfileTextOutline(file.text());
}

std::vector<ProfileLine> ProfileTextOutline(std::string_view text) {
  std::vector<ProfileLine> lines;
  std::string section;
  size_t pos = 0;
  for (size_t number = 1; pos < text.size(); ++number) {
    const std::string_view line = Trim(NextLine(text, pos));
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      section = std::string(Trim(line.substr(1, close - 1)));
      lines.push_back({number, section, "", ""});
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    lines.push_back({number, section, std::string(Trim(line.substr(0, equals))), CleanValue(line.substr(equals + 1))});
  }
  return lines;
}

}  // namespace platform
