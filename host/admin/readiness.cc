/*
 * Works out why the host can't serve, testing the loaded flag, the drive root and the settings
 * file in that order and returning the first reason found; the file system is looked at anew on
 * each call.
 */
#include "host/admin/readiness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "host/common/failure_report.h"
#include "platform/settings_names.h"

namespace host {

// `settings` is built from `drive_root`, so that member must stay declared first.
Readiness::Readiness(const Options& options)
    : drive_root(DriveRootPath(options)),
      settings(options.settings.empty()
                   ? (std::filesystem::path(drive_root) / platform::SettingsPathBelowDriveRoot()).string()
                   : SettingsFlagPath(options)) {}

std::string Readiness::NotReadyReason() const {
  if (!serving.load()) return "extension not loaded";
  return DriveNotReadyReason(drive_root, settings);
}

std::string DriveNotReadyReason(const std::string& drive_root, const std::string& settings) {
  struct stat info {};
  if (stat(drive_root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return "drive root " + drive_root + " is not a folder";
  }
  // The settings file must open and give its first byte (a folder does not).
  int fd = open(settings.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return CannotText("open settings file", settings, errno);
  char first;
  ssize_t n = read(fd, &first, 1);
  // Saved because close may change errno.
  int error = errno;
  close(fd);
  // Only a failed read counts; an empty file gives 0 and passes.
  if (n < 0) return CannotText("read settings file", settings, error);
  return "";
}

}  // namespace host
