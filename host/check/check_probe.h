// The check's probes of the system: the file system under a folder (space,
// inodes, case folding, and whether files can be made, renamed and synced
// there as the server makes them) and whether a database server answers on
// its port. A probe that writes leaves nothing behind. One thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct addrinfo;

namespace host {

// Longest wait for a database server to accept a connection.
inline constexpr std::chrono::seconds kDatabaseConnectTimeout{3};
// The database server's port when the name gives none.
inline constexpr const char kDatabaseDefaultPort[] = "3050";
// Below these a file system is reported as nearly full.
inline constexpr uint64_t kLowFreeBytes = 1ull << 30;
inline constexpr uint64_t kLowFreeInodes = 100000;

struct FsFacts {
  bool known = false;         // statvfs succeeded
  std::string type;           // "ext4", "tmpfs", ... or the magic number
  uint64_t free_bytes = 0;    // to an unprivileged user
  uint64_t total_bytes = 0;
  uint64_t free_inodes = 0;
  uint64_t total_inodes = 0;  // 0: the file system counts no inodes
  bool read_only = false;
  bool case_folding = false;  // the folder folds letter case itself (ext4 casefold)
};

// Returns the facts of the file system under the existing folder `folder`.
FsFacts ProbeFsFacts(const std::string& folder);

// What happened when a file was made, renamed and synced in a folder the way
// the server's writes do it (through platform::CurrentFsCalls()).
struct WriteProbe {
  std::string create_error;      // empty: a file could be made
  bool unnamed_files = false;    // an unnamed temporary could be made (and named)
  std::string unnamed_error;     // why not, when it could not
  bool no_replace_rename = false;
  std::string rename_error;      // empty: the no-replace rename or its link-and-unlink fallback worked
  bool link_fallback = false;    // the fallback (link, unlink) was used and worked
  std::string sync_error;        // empty: the file and the folder could be synced
};

// Makes an unnamed temporary in `folder` (else a hidden named one, as the
// server's fallback does), syncs it, renames it without replacing to another
// hidden name, syncs the folder and removes what it made.
WriteProbe ProbeWrites(const std::string& folder);

enum class PortState { kAnswers, kRefused, kSilent, kUnresolved };

// Connects to `host`:`port` (a number or a service name) over TCP, trying
// each address it resolves to within `timeout` in all; sends nothing.
// `detail` tells the address that answered or what failed.
PortState ProbePort(const std::string& host, const std::string& port, std::chrono::milliseconds timeout,
                    std::string& detail);

// The same over the addresses of `list`, in order, until one answers: the
// state is that of the address that answered, or of the last one tried, and
// so is `detail`.
PortState ProbeAddresses(const addrinfo* list, std::chrono::milliseconds timeout, std::string& detail);

// A database name in the server's notation split into its server and port.
struct DatabaseAddress {
  std::string host;   // empty: the name gives no server
  std::string port;   // kDatabaseDefaultPort when the name gives none
  std::string path;
  std::string error;  // a name the check cannot read as host and path
};

// Reads "host:path", "host/port:path", "[v6]:path", "[v6]/port:path" and
// "inet://host[:port]/path" (and inet4://, inet6://). A plain path, or one
// that starts with a drive ("D:\..."), gives no host.
DatabaseAddress ParseDatabaseName(const std::string& name);

}  // namespace host
