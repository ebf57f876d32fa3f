// The process-wide Config: written at start-up (or by a single-threaded
// test), read by every request afterwards without a lock.
#include "platform/config.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/name_index.h"

namespace platform {
namespace {

// The object is built on the first call, so it is ready whichever code asks first.
Config& Current() {
  static Config config;
  return config;
}

}  // namespace

// The reference is to the one shared object, so a later SetConfig changes what its holders see.
const Config& GetConfig() noexcept { return Current(); }

void SetConfig(Config config) { Current() = std::move(config); }

// Starts from a default Config, so an unset or empty variable leaves the default, and values set
// earlier are replaced.
void ConfigureFromEnvironment() {
  Config config;
  if (const char* root = std::getenv("VOK_DRIVE_ROOT"); root && *root) {
    config.drive_root = root;
  }
  if (const char* settings = std::getenv("VOK_SETTINGS"); settings && *settings) {
    config.settings_path = settings;
  }
  if (const char* format = std::getenv("VOK_SHORT_DATE_FORMAT"); format && *format) {
    config.short_date_format = format;
  }
  if (const char* budget = std::getenv("VOK_LISTING_BUDGET"); budget && *budget) {
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(budget, &end, 10);
    // The whole text must be a number: "10x" stops at the x and, like 0, leaves the default.
    if (*end == '\0' && bytes > 0) config.listing_budget = static_cast<size_t>(bytes);
  }
  if (const char* no_sync = std::getenv("VOK_NO_FSYNC"); no_sync && std::string(no_sync) == "1") {
    config.sync = false;
  }
  if (const char* bytes = std::getenv("VOK_NAME_INDEX_BYTES"); bytes && *bytes) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(bytes, &end, 10);
    // Unlike the listing budget, 0 is accepted here. The limit goes straight to the name index,
    // not into Config.
    if (*end == '\0') {
      NameIndexLimits limits;
      limits.bytes = static_cast<size_t>(n);
      SetNameIndexLimits(limits);
    }
  }
  if (const char* forced = std::getenv("VOK_FORCE_FALLBACKS");
      forced && std::string(forced) == "1") {
    config.force_fallbacks = true;
  }
  SetConfig(std::move(config));
}

void ConfigureWithPaths(std::string drive_root, std::string settings_path) {
  // The environment is read first so that the two paths given override its values, while its other
  // settings stay.
  ConfigureFromEnvironment();
  Config config = GetConfig();
  config.drive_root = std::move(drive_root);
  config.settings_path = std::move(settings_path);
  SetConfig(std::move(config));
}

}  // namespace platform
