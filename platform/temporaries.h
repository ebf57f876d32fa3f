// Hidden temporaries of the replacing writes: their names, which carry the
// host name and process id of the writer, and the sweep that removes those
// whose writer is certainly gone. Internal to the platform layer; any thread.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A temporary older than this is removed whoever wrote it: no upload runs
// that long (the host cuts off bodies slower than its minimum rate).
constexpr time_t kStaleTemporaryAge = 3600;
// A folder is swept on its first replacing write in this process, then at
// most once in this many seconds.
constexpr time_t kTemporarySweepInterval = 3600;
// Folders remembered for the sweep interval; beyond it the memory starts afresh.
constexpr size_t kSweptFoldersRemembered = 4096;

// Returns a hidden name in `host_folder` for a temporary of `base`, unique to
// this host, process and call, within the name limit: "." + base (cut short
// when long) + "@" + host + "-" + pid + "-" + counter + ".tmp".
std::string TemporaryName(const std::string& host_folder, std::string_view base);

// The writer named in a temporary's name.
struct TemporaryWriter {
  std::string host;
  long pid = 0;
};

// Returns true, with the writer, when `name` has the shape of a temporary's name.
bool ParseTemporaryName(std::string_view name, TemporaryWriter& writer);

// Removes the temporaries in `host_folder` of this host whose process is gone
// and those of any host last written more than kStaleTemporaryAge before
// `now`. Best effort: what cannot be read or removed stays for a later sweep.
// Returns the folder's device number, or nothing when it cannot be opened.
std::optional<dev_t> SweepTemporaries(const std::string& host_folder, time_t now);

// Sweeps `host_folder` when it is due (see kTemporarySweepInterval). Returns
// the folder's device number as its last sweep found it (so at most
// kTemporarySweepInterval old: a folder mounted over since still answers with
// the device it had), or nothing when that sweep could not open it.
std::optional<dev_t> SweepTemporariesWhenDue(const std::string& host_folder);

}  // namespace platform
