// Flags of vok-httpd, from the command line, a configuration file and the
// environment. Parsed once in main, before any thread starts; read-only
// afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct Options {
  std::string listen_host = "127.0.0.1";
  std::string listen_port = "8080";
  std::string admin_host = "127.0.0.1";  // empty: no admin listener ("--admin-listen none")
  std::string admin_port = "8081";
  std::string config;             // the configuration file read, if any
  std::string extension;          // empty: the extension installed beside the binary
  std::string drive_root;         // empty: the extension's own default
  std::string settings;           // empty: the fixed settings path under the drive root
  std::string mount = "/";
  std::string short_date_format = "dd/mm/yyyy";
  bool no_fsync = false;
  std::string access_log;         // empty: off; "-": stdout
  std::string tls_cert;           // both empty: plain HTTP
  std::string tls_key;
  std::vector<std::string> trusted_proxies;  // peers whose X-Forwarded-For names the client
  int workers = 32;
  int io_threads = 0;             // 0: one per processor, at most 16
  std::chrono::microseconds inline_limit{1000};  // 0: every request on a worker
  int inline_after = 64;          // short calls in a row before an action runs on the I/O thread
  uint64_t max_body = 64ull << 20;
  uint64_t buffer_body = 1ull << 20;  // bodies up to this length are read whole before a worker is taken
  uint64_t min_rate = 64 * 1024;      // bytes per second a client must keep up, sending or reading
  int max_connections = 10000;       // clamped at start-up below the descriptor limit
  int max_connections_per_address = 0;  // 0: no bound per client address
  uint64_t header_limit = 64 * 1024;    // request header, each chunk line, the trailer
  uint64_t memory_budget = 256ull << 20;  // bytes buffered across connections
  uint64_t spool_budget = 1ull << 30;     // body bytes spooled to temporary files across connections
  uint64_t name_index_budget = 128ull << 20;  // the extension's folder name index (platform::kNameIndexBytes)
  uint64_t listing_budget = 128ull << 20;  // bytes the extension's folder listings hold at once, beside memory_budget
  std::string spool_dir;                  // empty: TMPDIR, or /tmp
  std::chrono::milliseconds header_timeout{30000};
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds shutdown_timeout{30000};
  std::chrono::milliseconds drain_timeout{5000};  // at shutdown, for a first request on a connection accepted
  std::chrono::milliseconds linger_timeout{5000};
  bool help = false;

  bool operator==(const Options&) const = default;
};

// Parses argv[1..], the file named by --config and the environment; a flag
// on the command line wins over the file, the file over the environment,
// the environment over the built-in default. Returns the options, or nullopt
// with `error` set to one line naming the bad flag (and, for the file, the
// file and line).
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);

// Returns the --help text: every documented flag with its default.
std::string UsageText();

// Splits "HOST:PORT" or "[V6]:PORT" into host and port. Returns false when
// the text has no port.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port);

// Returns `path` made absolute and normal, or `path` as it is when the
// working folder cannot be read.
std::string AbsolutePath(const std::string& path);

// The drive root the server serves: --drive-root made absolute, "." unset.
std::string DriveRootPath(const Options& options);

// The settings file --settings names, made absolute; empty when unset (the
// fixed Windows path, found under the drive root whatever its letter case).
std::string SettingsFlagPath(const Options& options);

}  // namespace host
