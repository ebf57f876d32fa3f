#include "host/admin/status_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "host/common/failure_report.h"
#include "platform/config.h"
#include "platform/encoding.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/resolve.h"
#include "platform/settings_names.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace host {
namespace {

using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// The error of the call that just failed, with what it was and its path.
std::string ErrnoText(const char* what, const std::string& path) { return CannotText(what, path, errno); }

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
    return ++counted % 256 != 0 || Continues();
  }

  // False once a bound is reached, the clock and the cancel flag read now.
  bool Continues() {
    if (!stopped.empty()) return false;
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      stopped = "stopped";
    } else if (Steady::now() > deadline) {
      stopped = "time limit reached";
    }
    return stopped.empty();
  }
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The extension's store sections and their key.
using platform::kKeyPathXml;
using platform::kStoreSectionPrefix;

// The store sections as the extension reads them: each with its PathXML
// (Windows-1252), in file order, without the codes the extension serves no
// store under. False with `error` set when the settings file cannot be read.
bool StoreSections(const std::string& settings, platform::ProfileSections& stores, std::string& error) {
  struct stat info {};
  if (stat(settings.c_str(), &info) != 0) {
    error = CannotText("open settings file", settings, platform::LastErrno());
    return false;
  }
  try {
    stores = platform::ReadProfileSections(settings, kStoreSectionPrefix, kKeyPathXml);
  } catch (const platform::IoError& e) {
    error = CannotText("read settings file", settings, platform::WinErrorText(e.code()));
    return false;
  }
  std::erase_if(stores, [](const auto& section) {
    const std::string_view code = std::string_view(section.first).substr(kStoreSectionPrefix.size());
    return code.empty() || !platform::IsSafePathPart(code, true);
  });
  return true;
}

// Finds the store folder `win_folder` (Windows-1252) as the extension finds
// it: mapped under the drive root, each name matched whatever its letter
// case. Sets `store.host_path`, and `store.absent` or `store.error` when
// there is no folder to count.
void FindStoreFolder(const std::string& win_folder, StoreFolderScan& store) {
  const platform::ResolvedPath resolved = platform::ResolvePath(win_folder);
  if (!resolved.ok()) {
    store.error = "the folder's path is not one Windows takes: " + platform::WinErrorText(resolved.win_error);
    return;
  }
  store.host_path = resolved.path;
  if (!resolved.drive_exists) {
    const platform::MappedPath mapped = platform::MapPathParts(win_folder);
    std::string drive = mapped.drive;
    for (size_t i = 0; i < mapped.fixed; ++i) drive += "/" + mapped.parts[i];
    store.error = (mapped.fixed ? "share folder " : "drive folder ") + drive + " does not exist";
    return;
  }
  if (resolved.missing > 0) store.absent = true;
}

// Counts the batch files of one store folder into `store` and `all_hours`.
void CountBatches(StoreFolderScan& store, Clock::time_point first_hour, Allowance& allowance, uint64_t& counted,
                  Hours& all_hours) {
  Dir dir(opendir(store.host_path.c_str()));
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) {
      store.absent = true;
    } else {
      store.error = ErrnoText("read folder", store.host_path);
    }
    return;
  }
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    if (!allowance.Take(counted)) return;
    // The batches the store's listing serves: its files, a link counted by
    // what it leads to, a hidden name never.
    std::string_view name = entry->d_name;
    if (name.size() <= 4 || platform::IsHiddenName(name)) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
    std::string_view extension = name.substr(name.size() - 4);
    bool pending = platform::EqualsIgnoreCase(extension, ".dwl");
    if (!pending && !platform::EqualsIgnoreCase(extension, ".xml")) continue;
    struct stat info {};
    if (fstatat(dirfd(dir.get()), entry->d_name, &info, 0) != 0) {
      // Confirmed or imported meanwhile (counted under its new name, or next
      // time), or a link that leads nowhere, which the listing passes over.
      if (errno == ENOENT || errno == ELOOP) continue;
      store.error = ErrnoText("read file", store.host_path + "/" + std::string(name));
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
  if (errno != 0) store.error = ErrnoText("read folder", store.host_path);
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

void ConfigureStoreScan(const std::string& drive_root, const std::string& settings) {
  platform::ConfigureWithPaths(drive_root, settings);
}

std::vector<std::string> StoreCodes(size_t limit) {
  platform::ProfileSections sections;
  std::string error;
  std::vector<std::string> codes;
  if (!StoreSections(platform::SettingsHostPath(), sections, error)) return codes;
  for (size_t i = 0; i < sections.size() && i < limit; ++i) {
    codes.push_back(platform::Cp1252ToUtf8(sections[i].first.substr(kStoreSectionPrefix.size())));
  }
  return codes;
}

ScanResult ScanStores(Clock::time_point now, const ScanLimits& limits) {
  ScanResult result;
  Steady::time_point began = Steady::now();
  result.at = now;
  result.first_hour = HourStart(now) - std::chrono::hours(kPlotHours - 1);
  platform::ProfileSections sections;
  if (!StoreSections(platform::SettingsHostPath(), sections, result.error)) {
    result.took = Steady::now() - began;
    return result;
  }
  if (sections.size() > limits.stores) {
    result.stores_left_out = sections.size() - limits.stores;
    sections.resize(limits.stores);
  }
  Allowance allowance{limits.entries, began + limits.time, limits.cancel, ""};
  for (const auto& [section, path_xml] : sections) {
    const std::string code = section.substr(kStoreSectionPrefix.size());
    const std::string win_folder = path_xml + "\\" + code;
    StoreFolderScan& store = result.stores.emplace_back();
    store.store = platform::Cp1252ToUtf8(code);
    store.folder = platform::Cp1252ToUtf8(win_folder);
    // The folders on the way are read by the resolution, not counted as
    // entries: the bounds of time and cancelling are looked at before each.
    if (!allowance.Continues()) continue;
    FindStoreFolder(win_folder, store);
    if (!store.error.empty() || store.absent) continue;
    CountBatches(store, result.first_hour, allowance, result.entries, result.hours);
  }
  result.incomplete = allowance.stopped;
  result.took = Steady::now() - began;
  return result;
}

}  // namespace host
