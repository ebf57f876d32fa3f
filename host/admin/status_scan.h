// The status page's scan of the store folders: reads the store sections of
// the settings file and finds each store's batch folder through the platform
// layer the extension is built from (its settings reader, its mapping of
// Windows paths onto the drive folders, its letter-case resolution), so the
// page shows the folders the extension serves, and counts the batches in
// them. Runs on the status monitor's thread, never on a request's; apart
// from the platform layer's Config and caches, a function of the files.
//
// What a batch file's name tells (the store folder itself, not its
// sub-folders; the files its listing serves: a link as the file it leads to,
// never a hidden name such as the "._" companions a copy from a Mac leaves):
//
//   pending    <key><digit>.dwl   uploaded, not confirmed yet
//   confirmed  <key><digit>.xml   confirmed by the device, not imported
//   imported   a ".xml" name holding "TF": the back office's import mark
//              turns the name's "TM" into "TF"
//
// The plot counts every batch file (pending, confirmed and imported) by the
// local hour it was last written in: the upload, since neither the
// confirmation nor the import rewrites it.
//
// Cost: one folder read and one stat per batch file, and the resolution of
// each store folder (a folder whose names are matched in another letter case
// is read into this process's copy of the platform layer's name index, within
// that index's bound, and again only once it changes). A store folder of a
// year of batches (300,000 files) took 0.65 to 0.9 s a scan on a loaded
// machine, nearly all of it the kernel's name lookups and stats: repeated
// every 15 s, about 5% of one processor. A result holds per store its code,
// paths and 24 counts, about 0.5 KiB: at most about 0.5 MiB for
// kStatusMaxStores stores; each scan's result replaces the last one whole.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Hours of the plot: the current one and the 23 before it.
constexpr int kPlotHours = 24;
// One scan reads at most this many entries of store folders in all; past
// it the figures are marked incomplete. About a year of batches for a few
// dozen stores. (The folders on the way to them are read by the letter-case
// resolution, which bounds its own cost.)
constexpr uint64_t kStatusScanEntryLimit = 2'000'000;
// One scan stops after this long, its figures marked incomplete, so that a
// slow or hanging volume delays only the page.
constexpr std::chrono::seconds kStatusScanTimeLimit{5};
// Store sections shown at most; further ones are counted as left out.
constexpr size_t kStatusMaxStores = 1000;

using Hours = std::array<uint64_t, kPlotHours>;

struct StoreFolderScan {
  std::string store;      // the store code (UTF-8), as in its section name
  std::string folder;     // its Windows path (UTF-8): PathXML, "\" and the code
  std::string host_path;  // the folder found on disk, or where it was looked for
  bool absent = false;    // no folder yet (the first upload creates it)
  std::string error;      // why the folder could not be read; empty when it could
  uint64_t pending = 0;
  uint64_t confirmed = 0;
  uint64_t imported = 0;
  Hours hours{};          // batch files by the hour last written, oldest first
};

struct ScanResult {
  std::chrono::system_clock::time_point at;          // when the scan began
  std::chrono::system_clock::time_point first_hour;  // start of the plot's first hour
  std::chrono::steady_clock::duration took{};
  std::string error;      // the settings file could not be read: no stores
  std::string incomplete; // the bound that stopped the scan; empty when it ran through
  size_t stores_left_out = 0;
  uint64_t entries = 0;   // folder entries read
  std::vector<StoreFolderScan> stores;  // in the settings file's order
  Hours hours{};          // every store's together

  // True when the settings file or a store folder could not be read.
  bool Failed() const;
};

struct ScanLimits {
  uint64_t entries = kStatusScanEntryLimit;
  std::chrono::steady_clock::duration time = kStatusScanTimeLimit;
  size_t stores = kStatusMaxStores;
  // When given and set, the scan stops at its next look at the clock.
  const std::atomic<bool>* cancel = nullptr;
};

// Sets the platform layer's Config as the extension sets it from the same
// flags: the drive root `drive_root` (a host folder) and the settings file
// `settings` (a host path; empty: the fixed Windows path, found as the
// extension finds it). Called before the first scan, while no other thread
// uses the platform layer.
void ConfigureStoreScan(const std::string& drive_root, const std::string& settings);

// Scans the store folders of the settings file at `now`. A store section
// whose code the extension serves no store under (empty, or one that could
// lead out of its folder) is not shown.
ScanResult ScanStores(std::chrono::system_clock::time_point now, const ScanLimits& limits = {});

// Returns the codes (UTF-8) of the stores ScanStores shows, at most
// `limit`, without scanning their folders: none when the settings file
// cannot be read.
std::vector<std::string> StoreCodes(size_t limit = kStatusMaxStores);

// Returns the start of the local hour (TZ) `now` falls in.
std::chrono::system_clock::time_point HourStart(std::chrono::system_clock::time_point now);

}  // namespace host
