/*
 * Builds one Options value from the environment, the configuration file and the command line, all
 * driven by a single table of flags. Boost.Program_options only splits the sources into names and
 * texts; Apply then looks each name up in the table and runs its setter, which parses, checks the
 * range and stores. ParseOptions lays the sources over each other from weakest to strongest, so a
 * later store simply overwrites an earlier one. The help text comes from the same table, so a new
 * flag needs one entry there and a field in Options.
 */
#include "host/common/options.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/program_options.hpp>

#include "host/common/failure_report.h"

namespace host {
namespace {

namespace po = boost::program_options;

// Accepts decimal digits and nothing else: from_chars takes no leading blank or plus sign, and no
// minus for an unsigned type. The end check refuses trailing characters, but "12x" has by then
// stored 12, so `value` counts only when this returns true. A number above 64 bits is refused
// through `ec`.
bool ParseUnsigned(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// A unit suffix and how many base units (bytes, microseconds) it stands for.
struct Unit {
  std::string_view suffix;
  // Must not be zero, since ParseScaled divides by it.
  uint64_t scale;
};

// Sizes in bytes: K, M and G are powers of 1024, in either case.
constexpr Unit kSizeUnits[] = {{"K", 1ull << 10}, {"k", 1ull << 10}, {"M", 1ull << 20},
                               {"m", 1ull << 20}, {"G", 1ull << 30}, {"g", 1ull << 30}};
// Durations in microseconds.
constexpr Unit kDurationUnits[] = {{"us", 1},          {"ms", 1000},           {"s", 1000000},
                                   {"m", 60000000ull}, {"h", 3600000000ull}};

// Parses digits followed by one suffix of `units`, or digits alone, which
// count `plain` base units. Returns false for anything else or an overflow.
bool ParseScaled(const std::string& text, std::span<const Unit> units, uint64_t plain, uint64_t& value) {
  // find_first_not_of gives npos for digits alone, which min turns into the full length and so an
  // empty suffix. "64K" gives 2 digits and the suffix "K".
  const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  const std::string_view suffix = std::string_view(text).substr(digits);
  uint64_t scale = plain;
  if (!suffix.empty()) {
    // The whole suffix is compared, so "ms" is not mistaken for "m", and "KB" or "64 K" with its
    // blank finds no unit.
    const auto unit = std::find_if(units.begin(), units.end(), [&](const Unit& u) { return u.suffix == suffix; });
    if (unit == units.end()) return false;
    scale = unit->scale;
  }
  uint64_t n = 0;
  // A suffix without digits fails here, as ParseUnsigned refuses empty text. The division tests
  // for overflow before the product is made: with G the largest number is 17179869183, and one
  // more would be 2^64 bytes.
  if (!ParseUnsigned(text.substr(0, digits), n) || n > UINT64_MAX / scale) return false;
  value = n * scale;
  return true;
}

// A size: bytes, or a number with K, M or G.
bool ParseSize(const std::string& text, uint64_t& bytes) { return ParseScaled(text, kSizeUnits, 1, bytes); }

// A duration in whole `unit`s (the unit of a plain number), or with us, ms,
// s, m or h; a value that is not a whole number of `unit`s is refused.
template <typename Duration>
bool ParseDuration(const std::string& text, Duration& value) {
  // How many microseconds one `Duration` holds, 1000 for milliseconds; it is both the scale of a
  // plain number and the step a value must fit.
  constexpr uint64_t unit = std::chrono::duration_cast<std::chrono::microseconds>(Duration(1)).count();
  uint64_t us = 0;
  // For milliseconds "2s" becomes 2000000 us and is stored as 2000, while "1500us" leaves a
  // remainder of 500 and is refused rather than rounded.
  if (!ParseScaled(text, kDurationUnits, unit, us) || us % unit != 0) return false;
  value = Duration(us / unit);
  return true;
}

// Stores a flag's value, or returns false when it is bad.
using Setter = std::function<bool(Options&, const std::string&)>;

// The setter cannot fail and takes empty text too, so a line in the file can blank a value that
// the environment gave.
Setter Text(std::string Options::*field) {
  return [field](Options& o, const std::string& v) {
    o.*field = v;
    return true;
  };
}

// Takes whole numbers from `min` to 1000000. The upper bound also keeps the cast to int in range,
// and `min` must not be negative, because it is compared as unsigned.
Setter Count(int Options::*field, int min) {
  return [field, min](Options& o, const std::string& v) {
    uint64_t n = 0;
    if (!ParseUnsigned(v, n) || n < static_cast<uint64_t>(min) || n > 1000000) return false;
    o.*field = static_cast<int>(n);
    return true;
  };
}

// Parses straight into the field and checks `min` afterwards, so a size that is too small is
// already stored when this returns false. The Options must then be dropped, as ParseOptions does
// by returning nothing.
Setter Bytes(uint64_t Options::*field, uint64_t min) {
  return [field, min](Options& o, const std::string& v) { return ParseSize(v, o.*field) && o.*field >= min; };
}

// Takes 1 ms to 24 hours, both included; a plain number counts milliseconds. Zero is refused, so a
// timeout cannot be switched off this way. The field changes only once the value has passed.
Setter Millis(std::chrono::milliseconds Options::*field) {
  return [field](Options& o, const std::string& v) {
    std::chrono::milliseconds ms{};
    if (!ParseDuration(v, ms) || ms.count() == 0 || ms > std::chrono::hours(24)) return false;
    o.*field = ms;
    return true;
  };
}

// A switch: given alone on the command line it is on; in the file it reads
// true/false, yes/no, on/off or 1/0.
Setter Switch(bool Options::*field) {
  return [field](Options& o, const std::string& v) {
    static const std::pair<const char*, bool> kWords[] = {{"true", true}, {"yes", true},   {"on", true},
                                                          {"1", true},    {"false", false}, {"no", false},
                                                          {"off", false}, {"0", false}};
    // Words match exactly, letter case included: "True" is refused, not read as false.
    for (const auto& [word, value] : kWords) {
      if (v == word) {
        o.*field = value;
        return true;
      }
    }
    return false;
  };
}

// Host and port change together or not at all, since SplitHostPort writes them only after its last
// check.
Setter Address(std::string Options::*host, std::string Options::*port) {
  return [host, port](Options& o, const std::string& v) { return SplitHostPort(v, o.*host, o.*port); };
}

// Where a flag may be given.
enum Where { kEverywhere, kCommandLineOnly };

// The one table of flags. `arg` is the value's name in --help (nullptr: a
// switch); `help` empty: not shown in --help; `env`: the environment
// variable that gives its default.
struct Flag {
  const char* name;
  const char* arg;
  const char* help;
  // The only check a value gets before it is stored; Boost hands over plain text.
  Setter set;
  const char* env = nullptr;
  // Entries that leave out the last two members have no environment variable and may be given
  // anywhere.
  Where where = kEverywhere;
};

// Built on the first call and never changed after, so the pointers FindFlag returns stay valid.
// The order here is the order in the help text, and names must be unique, because the first match
// wins.
const std::vector<Flag>& Flags() {
  static const std::vector<Flag> flags = {
      {"config", "FILE", "configuration file of `name = value` lines (flag names without dashes)",
       Text(&Options::config), nullptr, kCommandLineOnly},
      {"listen", "HOST:PORT",
       "address to listen on (default 127.0.0.1:8080; port 0 picks a free port; IPv6 as [::1]:8080); sockets "
       "systemd hands over (LISTEN_FDS) take the place of this and --admin-listen",
       Address(&Options::listen_host, &Options::listen_port)},
      {"admin-listen", "HOST:PORT",
       "address of /healthz, /readyz and /metrics (default 127.0.0.1:8081; none: off)",
       [](Options& o, const std::string& v) {
         // "none" leaves both parts empty, a state no address can produce, since SplitHostPort
         // refuses an empty host.
         if (v != "none") return SplitHostPort(v, o.admin_host, o.admin_port);
         o.admin_host.clear();
         o.admin_port.clear();
         return true;
       }},
      {"extension", "PATH", "extension library (default ../lib/vokmobile.so or ../lib/vok-httpd/vokmobile.so beside this program)",
       Text(&Options::extension)},
      {"drive-root", "DIR", "folder holding one sub-folder per drive letter (default .; also VOK_DRIVE_ROOT)",
       Text(&Options::drive_root), "VOK_DRIVE_ROOT"},
      {"settings", "FILE", "settings file (default: the fixed settings path under the drive root; also VOK_SETTINGS)",
       Text(&Options::settings), "VOK_SETTINGS"},
      {"mount", "PREFIX", "URL prefix served by the extension (default /)",
       [](Options& o, const std::string& v) {
         // The empty test comes first because the next one reads the first character.
         if (v.empty() || v[0] != '/') return false;
         o.mount = v;
         return true;
       }},
      {"workers", "N", "requests served at once, on workers and I/O threads together (default 32); more wait here", Count(&Options::workers, 1)},
      {"io-threads", "N", "threads that run the connections (default: one per processor the process may run on, at most 16)",
       Count(&Options::io_threads, 1)},
      {"inline-limit-us", "TIME",
       "an action whose last inline-after calls each took at most this long runs on the I/O thread that "
       "read the request, without the hand-off to a worker, until one call takes longer (default 1ms; 0: "
       "every request on a worker)",
       [](Options& o, const std::string& v) {
         // Unlike the Millis flags this one allows 0 and counts microseconds, so "1ms" is stored
         // as 1000 and a plain 1000 means the same. Anything above one second is refused.
         std::chrono::microseconds us{};
         if (!ParseDuration(v, us) || us > std::chrono::seconds(1)) return false;
         o.inline_limit = us;
         return true;
       }},
      {"inline-after", "N", "short calls in a row an action needs, on workers, before it runs on the I/O thread "
       "(default 64; 0: every call there, however long)", Count(&Options::inline_after, 0)},
      {"max-body", "SIZE", "largest request body (default 64M)", Bytes(&Options::max_body, 0)},
      {"buffer-body", "SIZE",
       "bodies up to this length are kept in memory (until they stall for 0.5 s), longer ones spooled to a "
       "temporary file; either way the "
       "whole body is received before a worker is taken (default 1M; at most max-body)",
       Bytes(&Options::buffer_body, 0)},
      {"max-connections", "N",
       "open connections at most (default 10000; lowered at start-up to fit the descriptor limit, which is "
       "raised to its hard limit)",
       Count(&Options::max_connections, 1)},
      {"max-connections-per-address", "N", "open connections of one client address at most (default 0: no bound)",
       Count(&Options::max_connections_per_address, 0)},
      {"header-limit", "SIZE",
       "longest request header, chunk line or trailer (default 64K); longer gets 431 or 400",
       [](Options& o, const std::string& v) {
         // Accepts 1024 bytes up to 16 MiB (16777216), both included.
         return ParseSize(v, o.header_limit) && o.header_limit >= 1024 && o.header_limit <= (16u << 20);
       }},
      {"memory-budget", "SIZE",
       "bytes buffered across all connections and held by the extension for the bodies it reads and the "
       "answers it writes (default 256M); bodies then go to the spool, and a header "
       "that would pass it gets 503",
       Bytes(&Options::memory_budget, 1)},
      {"listing-budget", "SIZE",
       "bytes the extension's batch listings hold at once while they are built and sent, beside the memory "
       "budget (default 128M); a listing that finds no room within 2 s, or needs more alone, gets 503",
       Bytes(&Options::listing_budget, 1)},
      {"spool-budget", "SIZE",
       "bytes in spool files across all connections (default 1G); a body that would pass it gets 503",
       Bytes(&Options::spool_budget, 0)},
      {"name-index-budget", "SIZE",
       "bytes the extension's index of folder names (for names looked up in another letter case) holds "
       "in all, 16 to 32 bytes a batch (default 128M); past it the folders used least recently are read "
       "again when next looked at, and a folder that alone needs more keeps only its names' case "
       "patterns, an lstat each a lookup (0: no index, every such lookup reads its folder)",
       Bytes(&Options::name_index_budget, 0)},
      {"spool-dir", "DIR", "folder of the unnamed spool files (default $TMPDIR, or /tmp)", Text(&Options::spool_dir)},
      {"linger-timeout-ms", "TIME", "longest wait for a client's last bytes after the host closes (default 5s)",
       Millis(&Options::linger_timeout)},
      {"short-date-format", "FMT", "regional short date format (default dd/mm/yyyy; also VOK_SHORT_DATE_FORMAT)",
       Text(&Options::short_date_format), "VOK_SHORT_DATE_FORMAT"},
      {"no-fsync", nullptr, "do not sync written files (benchmarks only)", Switch(&Options::no_fsync)},
      {"access-log", "FILE", "combined-format access log, reopened on SIGHUP (\"-\" for stdout; off by default)",
       Text(&Options::access_log)},
      {"tls-cert", "FILE",
       "PEM certificate chain: HTTPS (TLS 1.2 and 1.3) on the listen address; with --tls-key; reloaded on "
       "SIGHUP (off by default)",
       Text(&Options::tls_cert)},
      {"tls-key", "FILE", "PEM private key of --tls-cert, reloaded with it", Text(&Options::tls_key)},
      {"trusted-proxy", "ADDR[,ADDR...]",
       "proxies whose last X-Forwarded-For entry is taken as the client's address in the access log and "
       "REMOTE_ADDR; from other peers the header is ignored (default none; a later value replaces the list)",
       [](Options& o, const std::string& v) {
         std::vector<std::string> addresses;
         for (size_t begin = 0; begin <= v.size();) {
           size_t end = std::min(v.find(',', begin), v.size());
           std::string item = v.substr(begin, end - begin);
           begin = end + 1;
           // For an item of blanks alone find_first_not_of gives npos and everything is erased;
           // the next line then finds npos as well, whose + 1 wraps to 0. The empty text is
           // refused by make_address.
           item.erase(0, item.find_first_not_of(" \t"));
           item.erase(item.find_last_not_of(" \t") + 1);
           boost::system::error_code ec;
           auto address = boost::asio::ip::make_address(item, ec);
           if (ec) return false;
           // Stored as asio writes it, so that one address has one text: 0:0:0:0:0:0:0:1 becomes
           // ::1. Host names and address ranges do not parse and fail above.
           addresses.push_back(address.to_string());
         }
         if (addresses.empty()) return false;
         // Replaces the list as a whole; since it was collected aside, a bad item leaves the
         // former list in place.
         o.trusted_proxies = std::move(addresses);
         return true;
       }},
      {"header-timeout-ms", "TIME", "longest wait for a request header, and for a TLS handshake (default 30s)",
       Millis(&Options::header_timeout)},
      {"body-timeout-ms", "TIME",
       "longest wait for each read of a body, and the allowance a body gets on top of --min-rate "
       "(default 30s)",
       Millis(&Options::body_timeout)},
      {"idle-timeout-ms", "TIME", "longest wait for the next request on a kept-alive connection (default 60s)",
       Millis(&Options::idle_timeout)},
      {"write-timeout-ms", "TIME",
       "longest wait for each write of an answer, and the allowance an answer gets on top of --min-rate "
       "(default 30s)",
       Millis(&Options::write_timeout)},
      {"shutdown-timeout-ms", "TIME",
       "longest wait at SIGTERM or SIGINT for the connections accepted, the requests in flight and the "
       "extension's unload (default 30s)",
       Millis(&Options::shutdown_timeout)},
      {"drain-timeout-ms", "TIME",
       "at SIGTERM or SIGINT, longest wait for the first request of a connection accepted before; past it "
       "such a connection is closed unanswered (default 5s)",
       Millis(&Options::drain_timeout)},
      {"min-rate", "SIZE", "bytes per second a client must keep up sending a body or reading an answer "
       "(default 64K)",
       Bytes(&Options::min_rate, 1)},
      {"help", nullptr, "this text", Switch(&Options::help), nullptr, kCommandLineOnly},
  };
  return flags;
}

// Returns null for an unknown name, and for the empty name that a stray argument carries.
const Flag* FindFlag(const std::string& name) {
  for (const Flag& flag : Flags()) {
    if (name == flag.name) return &flag;
  }
  return nullptr;
}

// The flags for Boost.Program_options; every value arrives as text and goes
// through the table's setter. `command_line`: also the command-line-only ones.
po::options_description Description(bool command_line) {
  po::options_description description;
  for (const Flag& flag : Flags()) {
    // Left out for the file, --config and --help become unknown names there, so a configuration
    // file cannot name another one.
    if (flag.where == kCommandLineOnly && !command_line) continue;
    // "help,h" is Boost's notation for a long name with a one-letter form, -h; the table holds the
    // long name only.
    std::string names = flag.name == std::string("help") ? "help,h" : flag.name;
    if (flag.arg == nullptr) {
      // The implicit value is what lets a switch stand alone; the flags in the other branch must
      // come with a value.
      description.add_options()(names.c_str(), po::value<std::string>()->implicit_value("true"));
    } else {
      description.add_options()(names.c_str(), po::value<std::string>());
    }
  }
  return description;
}

// Applies the values of `parsed` in order (a later one wins). Returns false
// with `error` set (after `where`) at the first bad value.
bool Apply(const po::parsed_options& parsed, Options& options, const std::string& where, std::string& error) {
  for (const po::option& option : parsed.options) {
    // Empty for an argument that belongs to no flag, which is how such an argument reaches the
    // "unexpected argument" error below.
    const std::string& name = option.string_key;
    const Flag* flag = FindFlag(name);
    std::string value = option.value.empty() ? std::string() : option.value.front();
    // A switch given alone is on (the parser leaves its implicit value out).
    if (flag != nullptr && flag->arg == nullptr && option.value.empty()) value = "true";
    if (flag == nullptr) {
      error = where + "unexpected argument: " + value;
      return false;
    }
    if (!flag->set(options, value)) {
      // `where` is empty for the command line alone, so the dashes appear only there: "bad value
      // for --workers: 0", but "x.conf:3: bad value for workers: 0" for a file. Values before the
      // bad one are already stored.
      error = where + "bad value for " + (where.empty() ? "--" : "") + name + ": " + value;
      return false;
    }
  }
  return true;
}

// Reads `path` one line at a time, so that an error names its line.
bool ApplyFile(const std::string& path, Options& options, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = CannotText("read configuration file", path, errno);
    return false;
  }
  // One description serves all lines, as it depends on the table and not on the text.
  po::options_description description = Description(false);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string where = path + ":" + std::to_string(number) + ": ";
    // npos for a blank line, which is tested before it is used as an index. A blank line goes on
    // to the parser, which finds no option in it.
    size_t first = line.find_first_not_of(" \t\r");
    // Sections would silently rename every flag after them.
    if (first != std::string::npos && line[first] == '[') {
      error = where + "sections are not used: " + line;
      return false;
    }
    // Each line gets a parser of its own, so anything it throws belongs to the line number in
    // `where`. A value therefore cannot run on to the next line.
    std::istringstream one(line);
    try {
      // The false makes the parser throw on a name that is not in the description, so a misspelt
      // flag stops the start instead of being ignored.
      if (!Apply(po::parse_config_file(one, description, false), options, where, error)) return false;
    } catch (const po::error& e) {
      error = where + e.what();
      return false;
    }
  }
  // The loop ends both at the end of the file and on a read error; only the latter sets bad(), and
  // without this test half a file would pass for a whole one.
  if (in.bad()) {
    error = CannotText("read configuration file", path, errno);
    return false;
  }
  return true;
}

// The environment variables that give flags their defaults; empty ones are
// not set.
std::string EnvironmentName(const std::string& variable) {
  // Called by Boost for each variable in the environment. An empty result tells it to skip the
  // variable, so unrelated ones cause no error; VOK_DRIVE_ROOT gives "drive-root".
  for (const Flag& flag : Flags()) {
    if (flag.env != nullptr && variable == flag.env) return flag.name;
  }
  return "";
}

}  // namespace

// Splits at the bracket or the last colon and checks the port. The port must be digits up to
// 65535, 0 included, and is kept as text; the host is only checked for being present. Returns
// false without touching `host` or `port`.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  std::string h;
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:8080" the bracket closes at 4, so the host is the 3 characters "::1" and the rest
    // is ":8080".
    h = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    // The last colon is taken, so an IPv6 address without brackets still splits: "::1:8080" gives
    // "::1" and "8080".
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    h = text.substr(0, colon);
    rest = text.substr(colon);
  }
  uint64_t n = 0;
  // `rest` still begins with its colon here. Requiring that refuses "[::1]8080", and the length
  // test refuses "localhost:" before the index is used.
  if (h.empty() || rest.size() < 2 || rest[0] != ':' || !ParseUnsigned(rest.substr(1), n) || n > 65535) {
    return false;
  }
  host = h;
  port = rest.substr(1);
  return true;
}

// Returns the merged options, or nothing with `error` set at the first problem in any source. The
// command line is parsed once but applied twice: first to find the configuration file, then again
// on top of it.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
  // Read the command line first: it names the configuration file.
  po::parsed_options command_line(nullptr);
  po::options_description description = Description(true);
  try {
    // Whole names only: a flag is never guessed from its beginning.
    int style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
    // Throws for an unknown flag or a missing value, which ends up in `error` like a bad value
    // does.
    command_line = po::command_line_parser(args).options(description).style(style).run();
  } catch (const po::error& e) {
    error = e.what();
    return std::nullopt;
  }
  // A scratch copy of which only `config` is read later. Filling it also reports a bad command
  // line before the environment or the file is looked at.
  Options from_command_line;
  if (!Apply(command_line, from_command_line, "", error)) return std::nullopt;

  // Then lay the sources over the defaults, the strongest last.
  Options options;
  po::parsed_options environment = po::parse_environment(description, EnvironmentName);
  // A variable set to empty text counts as unset; otherwise it would reach the setters and replace
  // a default with nothing.
  std::erase_if(environment.options, [](const po::option& o) { return o.value.empty() || o.value[0].empty(); });
  if (!Apply(environment, options, "environment: ", error)) return std::nullopt;
  // The file is laid over the environment, and any error in it, a file that cannot be opened
  // included, ends the parse.
  if (!from_command_line.config.empty() && !ApplyFile(from_command_line.config, options, error)) {
    return std::nullopt;
  }
  // Applied last so that it wins: with `workers = 8` in the file and --workers 4 the result is 4.
  if (!Apply(command_line, options, "", error)) return std::nullopt;

  // Checked only after all sources are merged, so the certificate may come from the file and its
  // key from the command line.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    error = "--tls-cert and --tls-key go together";
    return std::nullopt;
  }

  // A body kept in memory is never larger than a body allowed at all.
  options.buffer_body = std::min(options.buffer_body, options.max_body);
  // Falls back only when no source named a folder; an empty TMPDIR counts as unset here too.
  if (options.spool_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    options.spool_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  return options;
}

// Puts the fixed introduction before one line per flag, in table order.
std::string UsageText() {
  std::string text =
      "usage: vok-httpd [flags]\n"
      "       vok-httpd check [--json] [flags]   (see check --help)\n\n"
      "Every flag but --config and --help may also be set in the configuration file as\n"
      "`name = value` (a switch as `name = true`); the command line wins over the file,\n"
      "the file over the environment. A SIZE is bytes, or takes K, M or G (powers of\n"
      "1024): 64K, 1G. A TIME takes us, ms, s, m or h (500ms, 30s); a plain number\n"
      "counts the unit the flag's name ends in (-ms, -us).\n\n";
  for (const Flag& flag : Flags()) {
    if (*flag.help == '\0') continue;
    std::string left = std::string("  --") + flag.name + (flag.arg ? std::string(" ") + flag.arg : "");
    // Pads the left column to 28 characters, but keeps at least two blanks before the help: "
    // --workers N" grows from 13 to 28, while "  --max-connections-per-address N" with its 33 goes
    // to 35.
    left.resize(std::max<size_t>(left.size() + 2, 28), ' ');
    text += left + flag.help + "\n";
  }
  return text;
}

// Resolves against the current directory, so the result depends on when it is called. "." and ".."
// are removed by text alone: in /srv, "a/../x" gives /srv/x without a look at the disk or at
// symbolic links. If the current directory cannot be read, the path comes back unchanged.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// An empty flag means the current directory. In /srv that gives "/srv/", with the slash that
// normalising "/srv/." leaves.
std::string DriveRootPath(const Options& options) {
  return AbsolutePath(options.drive_root.empty() ? "." : options.drive_root);
}

// An unset flag stays empty instead of becoming a path, so a caller can tell that none was given.
std::string SettingsFlagPath(const Options& options) {
  return options.settings.empty() ? std::string() : AbsolutePath(options.settings);
}

}  // namespace host
