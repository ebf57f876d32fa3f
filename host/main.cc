// vok-httpd: serves the extension library over HTTP. See --help.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/access_log.h"
#include "host/descriptor_limit.h"
#include "host/extension_loader.h"
#include "host/options.h"
#include "host/server.h"

namespace {

std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// The built extension: lib/vokmobile.so beside the program's own folder.
std::string DefaultExtensionPath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "lib/vokmobile.so";
  return (exe.parent_path() / ".." / "lib" / "vokmobile.so").lexically_normal().string();
}

// The extension reads its configuration from the environment once, when it
// starts; the flags are handed over this way before it is loaded.
void ExportConfiguration(const host::Options& options) {
  if (!options.drive_root.empty()) setenv("VOK_DRIVE_ROOT", Absolute(options.drive_root).c_str(), 1);
  if (!options.settings.empty()) setenv("VOK_SETTINGS", Absolute(options.settings).c_str(), 1);
  setenv("VOK_SHORT_DATE_FORMAT", options.short_date_format.c_str(), 1);
  if (options.no_fsync) {
    setenv("VOK_NO_FSYNC", "1", 1);
  } else {
    unsetenv("VOK_NO_FSYNC");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Block the termination signals before any thread exists, so that every
  // thread (also those of the extension's libraries, which may install their
  // own handlers) inherits the mask and only sigwait below takes them.
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Read the flags.
  std::string error;
  auto options = host::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(stderr, "vok-httpd: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(host::UsageText().c_str(), stdout);
    return 0;
  }
  if (options->extension.empty()) options->extension = DefaultExtensionPath();

  // Take every descriptor the system allows, and keep enough of them free of
  // connections for the requests' own files.
  uint64_t descriptors = host::RaiseDescriptorLimit();
  int fitted = host::FitConnections(options->max_connections, descriptors, options->workers);
  // Said only when the bound was asked for: the default simply fits.
  if (fitted < options->max_connections && options->max_connections != host::Options{}.max_connections) {
    std::fprintf(stderr, "vok-httpd: --max-connections lowered from %d to %d for a descriptor limit of %llu\n",
                 options->max_connections, fitted, static_cast<unsigned long long>(descriptors));
  }
  options->max_connections = std::min(options->max_connections, fitted);

  // Open the access log and load the extension.
  host::AccessLog log;
  if (!options->access_log.empty() && !log.Open(options->access_log, error)) {
    std::fprintf(stderr, "vok-httpd: %s\n", error.c_str());
    return 1;
  }
  ExportConfiguration(*options);
  host::Extension extension;
  if (!extension.Load(options->extension, error)) {
    std::fprintf(stderr, "vok-httpd: %s\n", error.c_str());
    return 1;
  }

  // Listen, then announce the bound address once connections are accepted.
  host::Server server(*options, extension, log);
  if (!server.Listen(error)) {
    std::fprintf(stderr, "vok-httpd: %s\n", error.c_str());
    return 1;
  }
  server.Start();
  std::printf("listening on %s\n", server.LocalAddress().c_str());
  std::fflush(stdout);

  // Wait for SIGTERM or SIGINT, then finish the requests in flight and unload.
  int signal_number = 0;
  while (sigwait(&termination, &signal_number) != 0) {
  }
  if (!server.Shutdown()) {
    std::fprintf(stderr, "vok-httpd: requests still running at the shutdown deadline\n");
    std::fflush(stdout);
    _exit(1);
  }
  extension.Unload();
  return 0;
}
