#include "host/status_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "host/status_text.h"

namespace host {
namespace {

using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// The error of the call that just failed, with what it was and its path.
std::string ErrnoText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// What one scan may still spend; the first bound reached is named.
struct Allowance {
  uint64_t entries;
  Steady::time_point deadline;
  const std::atomic<bool>* cancel;
  std::string stopped;

  // Takes one folder entry; false once a bound is reached.
  bool Take(uint64_t& counted) {
    if (!stopped.empty()) return false;
    if (entries == 0) {
      stopped = "more than " + std::to_string(counted) + " folder entries";
      return false;
    }
    --entries;
    // The clock (and the cancel flag) is read every 256 entries, not for each.
    if (++counted % 256 != 0) return true;
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      stopped = "stopped";
      return false;
    }
    if (Steady::now() > deadline) {
      stopped = "time limit reached";
      return false;
    }
    return true;
  }
};

bool IEqualsAscii(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

struct StoreSection {
  std::string code;
  std::string path_xml;
};

// The store sections of a profile text (UTF-8) in the order they first
// appear, each with its first PathXML; a section named twice is one.
std::vector<StoreSection> StoreSections(std::string_view text) {
  static constexpr std::string_view kPrefix = "VOK.MOBILE.";
  std::vector<StoreSection> sections;
  std::vector<std::string> folded;
  StoreSection* current = nullptr;
  bool current_has_path = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      size_t close = line.find(']');
      std::string name(Trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1)));
      std::string key = FoldCase(name);
      current = nullptr;
      if (!key.starts_with(kPrefix) || key.size() == kPrefix.size()) continue;
      auto seen = std::find(folded.begin(), folded.end(), key);
      if (seen != folded.end()) {
        current = &sections[static_cast<size_t>(seen - folded.begin())];
        current_has_path = !current->path_xml.empty();
        continue;
      }
      folded.push_back(key);
      sections.push_back(StoreSection{name.substr(kPrefix.size()), ""});
      current = &sections.back();
      current_has_path = false;
      continue;
    }
    size_t equals = line.find('=');
    if (current == nullptr || current_has_path || equals == std::string_view::npos || line.starts_with(';')) continue;
    if (FoldCase(Trim(line.substr(0, equals))) != "PATHXML") continue;
    current->path_xml = std::string(Trim(line.substr(equals + 1)));
    current_has_path = true;
  }
  return sections;
}

// Reads the settings file whole; false with `error` set when it cannot.
bool ReadSettings(const std::string& path, std::string& text, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText("cannot open settings file", path);
    return false;
  }
  struct stat info {};
  bool ok = fstat(fd, &info) == 0;
  if (!ok) error = ErrnoText("cannot read settings file", path);
  if (ok && static_cast<uint64_t>(info.st_size) > kStatusMaxSettingsBytes) {
    error = "settings file " + path + " is larger than " + std::to_string(kStatusMaxSettingsBytes) + " bytes";
    ok = false;
  }
  char chunk[16384];
  while (ok) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = ErrnoText("cannot read settings file", path);
      ok = false;
    }
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kStatusMaxSettingsBytes) {
      error = "settings file " + path + " is larger than " + std::to_string(kStatusMaxSettingsBytes) + " bytes";
      ok = false;
    }
  }
  close(fd);
  return ok;
}

// A Windows path as its drive folder under the root and the names below it:
// drive X: is <root>/x, \\server\share\rest is <root>/unc/server/share/rest,
// anything else is on drive c. "." and ".." are taken by name, never above
// the drive.
struct MappedFolder {
  std::string drive;
  std::vector<std::string> parts;
};

MappedFolder MapFolder(const std::string& root, std::string_view win) {
  MappedFolder mapped;
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  std::string_view rest = win;
  if (rest.size() >= 2 && separator(rest[0]) && separator(rest[1])) {
    mapped.drive = root + "/unc";
    rest.remove_prefix(2);
  } else if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    mapped.drive = root + "/" + static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
    rest.remove_prefix(2);
  } else {
    mapped.drive = root + "/c";
  }
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !separator(rest[end])) ++end;
    std::string_view name = rest.substr(0, end);
    rest.remove_prefix(std::min(rest.size(), end + 1));
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!mapped.parts.empty()) mapped.parts.pop_back();
      continue;
    }
    mapped.parts.emplace_back(name);
  }
  return mapped;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Finds the folder `mapped` names, each name taken as written when it exists
// and otherwise matched whatever its letter case (a real folder, not a
// link; the first such in byte order). Returns false with `error` set when
// a folder on the way cannot be read; `found` false when a name matches
// nothing, with `path` the host path it was looked for at.
bool FindFolder(const MappedFolder& mapped, Allowance& allowance, uint64_t& counted, std::string& path,
                bool& found, std::string& error) {
  path = mapped.drive;
  found = false;
  if (!IsFolder(path)) {
    error = "drive folder " + path + " does not exist";
    return false;
  }
  for (size_t i = 0; i < mapped.parts.size(); ++i) {
    const std::string& name = mapped.parts[i];
    if (IsFolder(path + "/" + name)) {
      path += "/" + name;
      continue;
    }
    Dir dir(opendir(path.c_str()));
    if (!dir) {
      error = ErrnoText("cannot read folder", path);
      return false;
    }
    std::string wanted = FoldCase(name);
    std::string best;
    for (;;) {
      errno = 0;
      dirent* entry = readdir(dir.get());
      if (entry == nullptr) break;
      if (!allowance.Take(counted)) return true;
      std::string_view candidate = entry->d_name;
      if (FoldCase(candidate) != wanted || (!best.empty() && candidate >= best)) continue;
      struct stat info {};
      if (fstatat(dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
        best = candidate;
      }
    }
    if (errno != 0) {
      error = ErrnoText("cannot read folder", path);
      return false;
    }
    if (best.empty()) {
      for (size_t k = i; k < mapped.parts.size(); ++k) path += "/" + mapped.parts[k];
      return true;
    }
    path += "/" + best;
  }
  found = true;
  return true;
}

// Counts the batch files of one store folder into `store` and `all_hours`.
void CountBatches(StoreFolderScan& store, Clock::time_point first_hour, Allowance& allowance, uint64_t& counted,
                  Hours& all_hours) {
  Dir dir(opendir(store.host_path.c_str()));
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) {
      store.absent = true;
    } else {
      store.error = ErrnoText("cannot read folder", store.host_path);
    }
    return;
  }
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    if (!allowance.Take(counted)) return;
    std::string_view name = entry->d_name;
    if (name.size() <= 4 || (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)) continue;
    std::string_view extension = name.substr(name.size() - 4);
    bool pending = IEqualsAscii(extension, ".dwl");
    if (!pending && !IEqualsAscii(extension, ".xml")) continue;
    struct stat info {};
    if (fstatat(dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // confirmed or imported meanwhile: counted under its new name, or next time
      store.error = ErrnoText("cannot read file", store.host_path + "/" + std::string(name));
      return;
    }
    if (!S_ISREG(info.st_mode)) continue;
    if (pending) {
      ++store.pending;
    } else if (name.find("TF") != std::string_view::npos) {
      ++store.imported;
    } else {
      ++store.confirmed;
    }
    auto written = Clock::from_time_t(info.st_mtim.tv_sec);
    if (written < first_hour) continue;
    auto hour = std::chrono::duration_cast<std::chrono::hours>(written - first_hour).count();
    if (hour < kPlotHours) {
      ++store.hours[static_cast<size_t>(hour)];
      ++all_hours[static_cast<size_t>(hour)];
    }
  }
  if (errno != 0) store.error = ErrnoText("cannot read folder", store.host_path);
}

}  // namespace

bool ScanResult::Failed() const {
  if (!error.empty()) return true;
  return std::any_of(stores.begin(), stores.end(), [](const StoreFolderScan& s) { return !s.error.empty(); });
}

Clock::time_point HourStart(Clock::time_point now) {
  std::time_t t = Clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return Clock::from_time_t(t - local.tm_min * 60 - local.tm_sec);
}

ScanResult ScanStores(const std::string& drive_root, const std::string& settings, Clock::time_point now,
                      const ScanLimits& limits) {
  ScanResult result;
  Steady::time_point began = Steady::now();
  result.at = now;
  result.first_hour = HourStart(now) - std::chrono::hours(kPlotHours - 1);
  std::string bytes;
  if (!ReadSettings(settings, bytes, result.error)) {
    result.took = Steady::now() - began;
    return result;
  }
  std::vector<StoreSection> sections = StoreSections(Utf8FromSettingsBytes(bytes));
  if (sections.size() > limits.stores) {
    result.stores_left_out = sections.size() - limits.stores;
    sections.resize(limits.stores);
  }
  Allowance allowance{limits.entries, began + limits.time, limits.cancel, ""};
  for (const StoreSection& section : sections) {
    StoreFolderScan& store = result.stores.emplace_back();
    store.store = section.code;
    store.folder = section.path_xml + "\\" + section.code;
    if (!allowance.stopped.empty()) continue;
    bool found = false;
    if (!FindFolder(MapFolder(drive_root, store.folder), allowance, result.entries, store.host_path, found,
                    store.error)) {
      continue;
    }
    if (!allowance.stopped.empty()) continue;
    if (!found) {
      store.absent = true;
      continue;
    }
    CountBatches(store, result.first_hour, allowance, result.entries, result.hours);
  }
  result.incomplete = allowance.stopped;
  result.took = Steady::now() - began;
  return result;
}

}  // namespace host
