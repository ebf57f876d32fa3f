// vok-httpd: serves the extension library over HTTP. See --help.
//
// Standard output carries "listening on HOST:PORT" first, then "admin on
// HOST:PORT" when the admin listener is on. Standard error carries one line
// at start-up, one at shutdown and one per failure, for the journal.
#include <malloc.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/server/access_log.h"
#include "host/admin/admin_listener.h"
#include "host/check/check.h"
#include "host/server/descriptor_limit.h"
#include "host/server/extension_loader.h"
#include "host/common/options.h"
#include "host/server/server.h"
#include "host/server/shutdown.h"
#include "host/admin/status_activity.h"
#include "host/admin/status_monitor.h"
#include "host/server/tls_context.h"

namespace {

namespace fs = std::filesystem;

// The settings file's place under the drive root when --settings is not given.
constexpr const char kMappedSettingsPath[] = "c/VOK/VOK.Net/Config/VOK.Config";

// Blocks from this size on are mapped on their own and unmapped when freed.
constexpr int kMmapThreshold = 256 * 1024;

void Report(const std::string& line) { std::fprintf(stderr, "vok-httpd: %s\n", line.c_str()); }

// The extension beside the program: lib/vokmobile.so in a build folder,
// lib/vok-httpd/vokmobile.so when installed.
std::string DefaultExtensionPath() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "lib/vokmobile.so";
  fs::path built = (exe.parent_path() / ".." / "lib" / "vokmobile.so").lexically_normal();
  fs::path installed = (exe.parent_path() / ".." / "lib" / "vok-httpd" / "vokmobile.so").lexically_normal();
  return (fs::exists(built, ec) || !fs::exists(installed, ec) ? built : installed).string();
}

// The extension reads its configuration from the environment once, when it
// starts; the flags are handed over this way before it is loaded.
void ExportConfiguration(const host::Options& options) {
  if (!options.drive_root.empty()) setenv("VOK_DRIVE_ROOT", host::DriveRootPath(options).c_str(), 1);
  if (!options.settings.empty()) setenv("VOK_SETTINGS", host::SettingsFlagPath(options).c_str(), 1);
  setenv("VOK_SHORT_DATE_FORMAT", options.short_date_format.c_str(), 1);
  setenv("VOK_LISTING_BUDGET", std::to_string(options.listing_budget).c_str(), 1);
  if (options.no_fsync) {
    setenv("VOK_NO_FSYNC", "1", 1);
  } else {
    unsetenv("VOK_NO_FSYNC");
  }
}

// What /readyz checks: the extension is loaded and not being unloaded, the
// drive root is a folder and the settings file can be read.
struct Readiness {
  std::atomic<bool> serving{false};
  std::string drive_root;
  std::string settings;

  std::string NotReadyReason() const {
    if (!serving.load()) return "extension not loaded";
    return host::DriveNotReadyReason(drive_root, settings);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Block the signals main waits for before any thread exists, so that every
  // thread (also those of the extension's libraries, which may install their
  // own handlers) inherits the mask and only sigwait below takes them.
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Large blocks (request bodies the extension reads, answers) go back to
  // the system when freed instead of staying in each worker's heap, so the
  // server's memory follows its memory budget.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // Small blocks are merged with their free neighbours as they are freed,
  // not kept apart for reuse, so a heap that a large listing's names filled
  // shrinks again once they are freed; a worker's own cache of small blocks
  // still serves the hot sizes.
  mallopt(M_MXFAST, 0);

  // `vok-httpd check`: the report on what would be served, then exit.
  if (argc > 1 && std::string(argv[1]) == "check") {
    return host::CheckCommand(std::vector<std::string>(argv + 2, argv + argc));
  }

  // Read the flags, the configuration file and the environment.
  std::string error;
  auto options = host::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    Report(error + " (see --help)");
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
    Report("--max-connections lowered from " + std::to_string(options->max_connections) + " to " +
           std::to_string(fitted) + " for a descriptor limit of " + std::to_string(descriptors));
  }
  options->max_connections = std::min(options->max_connections, fitted);

  // Load the TLS certificate and key before anything else is opened.
  std::unique_ptr<host::TlsContexts> tls;
  if (!options->tls_cert.empty()) {
    tls = std::make_unique<host::TlsContexts>(options->tls_cert, options->tls_key);
    if (!tls->Load(error)) {
      Report(error);
      return 2;
    }
  }

  // Open the access log and load the extension.
  host::AccessLog log;
  if (!options->access_log.empty() && !log.Open(options->access_log, error)) {
    Report(error);
    return 1;
  }
  ExportConfiguration(*options);
  host::Extension extension;
  if (!extension.Load(options->extension, error)) {
    Report(error);
    return 1;
  }

  // Listen on the public and the admin address.
  Readiness readiness;
  readiness.drive_root = host::DriveRootPath(*options);
  readiness.settings = options->settings.empty() ? (fs::path(readiness.drive_root) / kMappedSettingsPath).string()
                                                 : host::SettingsFlagPath(*options);
  // The status page's counts are told of every answer while the admin
  // listener is on.
  host::StatusCounting counting;
  host::Server server(*options, extension, log, tls.get(), options->admin_host.empty() ? nullptr : &counting);
  if (!server.Listen(error)) {
    Report(error);
    return 1;
  }
  std::unique_ptr<host::AdminListener> admin;
  std::unique_ptr<host::StatusMonitor> status;
  if (!options->admin_host.empty()) {
    auto not_ready = [&readiness] { return readiness.NotReadyReason(); };
    // The page finds the settings file as the extension does: the named
    // file, or the fixed path whatever the letter case of its names.
    status = std::make_unique<host::StatusMonitor>(readiness.drive_root, host::SettingsFlagPath(*options),
                                                   not_ready);
    admin = std::make_unique<host::AdminListener>(options->admin_host, options->admin_port, not_ready,
                                                  status.get());
    if (!admin->Listen(error)) {
      Report(error);
      return 1;
    }
  }

  // Serve, then announce the bound addresses once connections are accepted.
  server.Start();
  readiness.serving = true;
  if (admin) {
    status->SetAddresses(server.LocalAddress(), admin->LocalAddress());
    status->Start();
    admin->Start();
  }
  std::printf("listening on %s\n", server.LocalAddress().c_str());
  if (admin) std::printf("admin on %s\n", admin->LocalAddress().c_str());
  std::fflush(stdout);
  Report("serving " + options->extension + " on " + server.LocalAddress() +
         (admin ? ", admin on " + admin->LocalAddress() : std::string(", admin off")) + ", " +
         std::to_string(options->workers) + " workers" + (tls ? ", TLS" : "") +
         (options->config.empty() ? std::string() : ", configuration " + options->config));
  sd_notify(0, "READY=1");

  // Reopen the access log and reload the certificate on SIGHUP (a bad new
  // one leaves the one before in use); stop on SIGTERM or SIGINT.
  int signal_number = 0;
  for (;;) {
    if (sigwait(&waited, &signal_number) != 0) continue;
    if (signal_number != SIGHUP) break;
    if (!log.Reopen(error)) Report(error);
    if (tls && !tls->Load(error)) Report(error + "; the certificate before stays in use");
  }

  // Finish the requests in flight, then unload, all within the shutdown
  // timeout; past it the process ends at once.
  sd_notify(0, "STOPPING=1");
  Report(std::string("stopping on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
  readiness.serving = false;
  const auto deadline = std::chrono::steady_clock::now() + options->shutdown_timeout;
  if (!server.Shutdown()) {
    Report("requests still running at the shutdown deadline");
    host::LeaveProcess(1, false);
  }
  if (admin) admin->Stop();
  if (status) status->Stop();
  if (!host::UnloadBefore(extension, deadline)) {
    Report("the extension still unloading at the shutdown deadline");
    host::LeaveProcess(1, false);
  }
  host::LeaveProcess(0, true);
}
