// What /readyz checks: the extension is loaded and not being unloaded, the
// drive root is a folder and the settings file can be read. main marks the
// extension served and unloading; the admin listener's thread asks for the
// reason, at any time.
#pragma once

#include <atomic>
#include <string>

#include "host/common/options.h"

namespace host {

struct Readiness {
  // The drive root of `options`, and the settings file: the named one, or
  // the fixed path below the drive root.
  explicit Readiness(const Options& options);

  // Returns why the server is not ready, or empty text when it is.
  std::string NotReadyReason() const;

  std::atomic<bool> serving{false};
  std::string drive_root;
  std::string settings;
};

// Returns why the extension cannot serve from `drive_root` with the settings
// file `settings` (the drive root is not a folder, the settings file cannot be
// opened and read), or empty text when it can.
std::string DriveNotReadyReason(const std::string& drive_root, const std::string& settings);

}  // namespace host
