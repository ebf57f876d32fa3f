/*
 * Finds the extension library, passes it the options through the process environment, and keeps it
 * open between Load and Unload. The order matters: the environment is set first, because the
 * library reads it when it starts; Load then resolves the entry points and starts it; Unload stops
 * it before its code is unmapped. A non-null handle_ marks a started library: each failing path of
 * Load leaves it null, so Unload and the destructor then do nothing.
 */
#include "host/server/extension_loader.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>

#include "host/common/failure_report.h"

namespace host {

namespace fs = std::filesystem;

std::string DefaultExtensionPath() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "lib/vokmobile.so";
  // The ".." is folded as text, without touching the disk: /opt/vok/bin/vok-httpd gives
  // /opt/vok/lib/vokmobile.so.
  fs::path built = (exe.parent_path() / ".." / "lib" / "vokmobile.so").lexically_normal();
  fs::path installed = (exe.parent_path() / ".." / "lib" / "vok-httpd" / "vokmobile.so").lexically_normal();
  // The installed path wins only when it exists and the built one does not; with neither present
  // the built path is returned.
  return (fs::exists(built, ec) || !fs::exists(installed, ec) ? built : installed).string();
}

void ExportConfiguration(const Options& options) {
  // An empty drive root or settings option leaves its variable alone, so a value inherited from
  // the parent process stays in force.
  if (!options.drive_root.empty()) setenv("VOK_DRIVE_ROOT", DriveRootPath(options).c_str(), 1);
  if (!options.settings.empty()) setenv("VOK_SETTINGS", SettingsFlagPath(options).c_str(), 1);
  setenv("VOK_SHORT_DATE_FORMAT", options.short_date_format.c_str(), 1);
  setenv("VOK_NAME_INDEX_BYTES", std::to_string(options.name_index_budget).c_str(), 1);
  setenv("VOK_LISTING_BUDGET", std::to_string(options.listing_budget).c_str(), 1);
  if (options.no_fsync) {
    setenv("VOK_NO_FSYNC", "1", 1);
  } else {
    // Clears an inherited value, which would otherwise turn fsync off although the option does not
    // ask for it.
    unsetenv("VOK_NO_FSYNC");
  }
}

Extension::~Extension() { Unload(); }

bool Extension::Load(const std::string& path, std::string& error) {
  // RTLD_LOCAL keeps the extension's own symbols out of the host's namespace.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // dlerror clears its message as it returns it, so it is called once and the result kept.
    const char* why = dlerror();
    error = CannotText("load", path, why ? why : "unknown error");
    return false;
  }
  auto version = reinterpret_cast<VokGetExtensionVersionFn>(dlsym(handle_, "GetExtensionVersion"));
  proc_ = reinterpret_cast<VokHttpExtensionProcFn>(dlsym(handle_, "HttpExtensionProc"));
  terminate_ = reinterpret_cast<VokTerminateExtensionFn>(dlsym(handle_, "TerminateExtension"));
  if (version == nullptr || proc_ == nullptr || terminate_ == nullptr) {
    error = path + " lacks an extension entry point";
    dlclose(handle_);
    handle_ = nullptr;
    return false;
  }
  VokExtensionVersion record{};
  bool started = false;
  // Nulling handle_ before the rethrow keeps the destructor from calling terminate_ in a library
  // that is already closed.
  try {
    started = version(&record);
  } catch (...) {
    dlclose(handle_);
    handle_ = nullptr;
    throw;
  }
  // A library that refused to start is closed without a call of TerminateExtension.
  if (!started) {
    error = "GetExtensionVersion of " + path + " refused to start";
    dlclose(handle_);
    handle_ = nullptr;
    return false;
  }
  return true;
}

void Extension::Unload() {
  if (handle_ == nullptr) return;
  terminate_(0);
  dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace host
