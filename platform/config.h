// Process-wide settings of the platform layer, read once from the environment
// when the extension starts (the host passes its flags this way) and constant
// afterwards. Configure before the first request; read from any thread.
//
//   VOK_DRIVE_ROOT         folder holding one sub-folder per drive letter (default ".")
//   VOK_SETTINGS           host path of the settings file (default: the fixed
//                          Windows path, mapped under the drive root)
//   VOK_SHORT_DATE_FORMAT  regional short date format (default "dd/mm/yyyy")
//   VOK_LISTING_BUDGET     bytes the batch listings may hold at once (default
//                          128 MiB), a decimal count
//   VOK_NO_FSYNC           "1": files and folders are not synced (benchmarks only)
//   VOK_NAME_INDEX_BYTES   the bound of the folder name index in bytes (default
//                          kNameIndexBytes, name_index.h)
//   VOK_FORCE_FALLBACKS    "1": the writes and renames take the paths of file
//                          systems without unnamed files and without the
//                          no-replace rename (testing aid)
#pragma once

#include <cstddef>
#include <string>

namespace platform {

struct Config {
  std::string drive_root = ".";
  std::string settings_path;  // host path; empty: map the fixed Windows path
  std::string short_date_format = "dd/mm/yyyy";
  size_t listing_budget = 128 << 20;
  bool sync = true;
  bool force_fallbacks = false;
};

// Returns the settings in force.
const Config& GetConfig() noexcept;

// Replaces the settings in force. Not safe while requests run.
void SetConfig(Config config);

// Sets the settings from the environment variables above.
void ConfigureFromEnvironment();

// Sets the settings from the environment variables above, with `drive_root`
// and `settings_path` (empty: the fixed Windows path) in place of theirs:
// for a program of the host that judges what the extension would serve.
void ConfigureWithPaths(std::string drive_root, std::string settings_path);

}  // namespace platform
