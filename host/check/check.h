// `vok-httpd check`: reads the settings file and the drive root the server
// would serve with the same flags and reports what it finds, before devices
// are switched to the server. It reads only, but for the probes of the file
// systems under the store folders, which make and remove hidden temporaries.
// Runs on main's thread before any other starts; sets the platform Config.
//
// The judgements are the platform layer's own, the one the extension is
// built from: the mapping of Windows paths (paths.h), the letter case of
// names (resolve.h), the reading of the settings (profile.h) and the calls
// with a fallback (fs_calls.h).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/check/check_probe.h"
#include "host/check/check_report.h"
#include "host/common/options.h"

namespace host {

// What the check takes from the system around it, apart from the drive:
// tests give fixed values.
struct CheckEnvironment {
  std::string user;          // shown in the report, e.g. "vok (uid 998)"
  bool root = false;         // the probes then show what root may do
  std::function<FsFacts(const std::string& folder)> fs_facts = ProbeFsFacts;
  std::chrono::milliseconds connect_timeout = kDatabaseConnectTimeout;
  std::function<void(const std::string& line)> progress;  // a status line now and then; may be empty
};

// The environment of this process: its user, and a progress line on
// standard error when that is a terminal.
CheckEnvironment ProcessEnvironment();

// Checks what the server would serve with `options` and returns the report.
CheckReport RunCheck(const Options& options, const CheckEnvironment& environment);

// Runs `vok-httpd check ARGS`: the server's flags, with --json for the JSON
// report and --help for the usage. Prints the report on standard output and
// returns the exit status: 0 clean, 1 with warnings, 2 with errors (or bad flags).
int CheckCommand(const std::vector<std::string>& args);

// Returns the usage text of the check.
std::string CheckUsageText();

}  // namespace host
