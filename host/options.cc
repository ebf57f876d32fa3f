/*
 * Turns command-line arguments into an Options value that starts from the built-in defaults.
 * ParseOptions walks the arguments once, left to right: switches without a value are handled in
 * the loop, and other flags are looked up in a table whose setters check and store the value. The
 * first unknown flag, missing value or bad value ends the parse with one error line and no
 * options. Settings that depend on another option or on the environment are settled after the
 * loop.
 */
#include "host/options.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>

namespace host {
namespace {

// Accepts plain decimal digits only: a sign, a space or a number past 64 bits fails. On trailing
// text such as "12x" it returns false but has already stored 12 in `value`, so callers must not
// use the value after a failure.
bool ParseUnsigned(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Flags that take a value: each stores it, or returns false when it is bad.
using Setter = std::function<bool(Options&, const std::string&)>;

// Accepts any text, the empty string included, so an empty value puts a field back to its "unset"
// meaning.
Setter Text(std::string Options::*field) {
  return [field](Options& o, const std::string& v) {
    o.*field = v;
    return true;
  };
}

// Makes a setter for whole numbers from `min` to 1000000. The upper bound keeps the cast to int
// from overflowing; `min` must not be negative, since it is compared as unsigned.
Setter Count(int Options::*field, int min) {
  return [field, min](Options& o, const std::string& v) {
    uint64_t n = 0;
    if (!ParseUnsigned(v, n) || n < static_cast<uint64_t>(min) || n > 1000000) return false;
    o.*field = static_cast<int>(n);
    return true;
  };
}

// Zero is refused, so a deadline cannot be switched off this way; the longest is 86400000 ms, 24
// hours.
Setter Millis(std::chrono::milliseconds Options::*field) {
  return [field](Options& o, const std::string& v) {
    uint64_t n = 0;
    if (!ParseUnsigned(v, n) || n == 0 || n > 86400000) return false;
    o.*field = std::chrono::milliseconds(n);
    return true;
  };
}

// The table is built on the first call and kept, so iterators from separate calls belong to the
// same map and may be compared. Some setters parse straight into the field and can leave it
// changed when they return false; that does no harm because ParseOptions then drops the whole
// Options.
const std::map<std::string, Setter>& ValueFlags() {
  static const std::map<std::string, Setter> flags = {
      {"--listen",
       [](Options& o, const std::string& v) { return SplitHostPort(v, o.listen_host, o.listen_port); }},
      {"--extension", Text(&Options::extension)},
      {"--drive-root", Text(&Options::drive_root)},
      {"--settings", Text(&Options::settings)},
      {"--mount",
       [](Options& o, const std::string& v) {
         if (v.empty() || v[0] != '/') return false;
         o.mount = v;
         return true;
       }},
      {"--workers", Count(&Options::workers, 1)},
      {"--io-threads", Count(&Options::io_threads, 1)},
      {"--max-body",
       [](Options& o, const std::string& v) { return ParseUnsigned(v, o.max_body); }},
      {"--buffer-body",
       [](Options& o, const std::string& v) { return ParseUnsigned(v, o.buffer_body); }},
      {"--max-connections", Count(&Options::max_connections, 1)},
      {"--max-connections-per-address", Count(&Options::max_connections_per_address, 0)},
      {"--header-limit",
       [](Options& o, const std::string& v) {
         // The accepted range is 1024 to 16777216 bytes, both ends included.
         return ParseUnsigned(v, o.header_limit) && o.header_limit >= 1024 && o.header_limit <= (16u << 20);
       }},
      {"--memory-budget",
       [](Options& o, const std::string& v) { return ParseUnsigned(v, o.memory_budget) && o.memory_budget > 0; }},
      {"--spool-budget", [](Options& o, const std::string& v) { return ParseUnsigned(v, o.spool_budget); }},
      {"--spool-dir", Text(&Options::spool_dir)},
      {"--linger-timeout-ms", Millis(&Options::linger_timeout)},
      {"--short-date-format", Text(&Options::short_date_format)},
      {"--access-log", Text(&Options::access_log)},
      // Hidden: short deadlines for the tests.
      {"--header-timeout-ms", Millis(&Options::header_timeout)},
      {"--body-timeout-ms", Millis(&Options::body_timeout)},
      {"--idle-timeout-ms", Millis(&Options::idle_timeout)},
      {"--write-timeout-ms", Millis(&Options::write_timeout)},
      {"--shutdown-timeout-ms", Millis(&Options::shutdown_timeout)},
      {"--min-rate",
       [](Options& o, const std::string& v) { return ParseUnsigned(v, o.min_rate) && o.min_rate > 0; }},
  };
  return flags;
}

}  // namespace

// Works on local copies and writes `host` and `port` only once every check has passed, so a
// failure leaves the caller's values as they were. "[::1]:8080" gives "::1" and "8080"; an empty
// host or a port above 65535 is refused, while port 0 passes.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  std::string h;
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    h = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    // The last colon separates the port. `rest` keeps that colon, as in the bracketed case, so one
    // check below covers both forms.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    h = text.substr(0, colon);
    rest = text.substr(colon);
  }
  uint64_t n = 0;
  if (h.empty() || rest.size() < 2 || rest[0] != ':' || !ParseUnsigned(rest.substr(1), n) || n > 65535) {
    return false;
  }
  host = h;
  port = rest.substr(1);
  return true;
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    // Splits "--flag=value" at the first "=", so the value may itself contain "=": "--mount=/a=b"
    // gives "--mount" and "/a=b". The value is copied out before the flag is cut short.
    if (size_t eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    // Parsing goes on after --help, so a bad flag later on the line still fails.
    if (flag == "--help" || flag == "-h") {
      options.help = true;
      continue;
    }
    if (flag == "--no-fsync") {
      options.no_fsync = true;
      continue;
    }
    auto it = ValueFlags().find(flag);
    if (it == ValueFlags().end()) {
      error = "unknown flag " + flag;
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error = flag + " needs a value";
        return std::nullopt;
      }
      // Takes the next argument as the value even when it starts with "--", and moves the index so
      // that the loop does not read it again as a flag.
      value = args[++i];
    }
    // A flag given twice is stored twice, so the last one wins.
    if (!it->second(options, *value)) {
      error = "bad value for " + flag + ": " + *value;
      return std::nullopt;
    }
  }
  // A body kept in memory is never larger than a body allowed at all.
  options.buffer_body = std::min(options.buffer_body, options.max_body);
  if (options.spool_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The text is copied into the option, so nothing keeps the
    // pointer getenv returned.
    options.spool_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  return options;
}

// The text is fixed, not built from Options or the flag table, so a changed default or a new flag
// must be edited here too.
std::string UsageText() {
  return R"(usage: vok-httpd [flags]

  --listen HOST:PORT        address to listen on (default 127.0.0.1:8080; port 0
                            picks a free port; IPv6 as [::1]:8080)
  --extension PATH          extension library (default ../lib/vokmobile.so beside
                            this program)
  --drive-root DIR          folder holding one sub-folder per drive letter
  --settings FILE           settings file (default: the fixed settings path under
                            the drive root)
  --mount PREFIX            URL prefix served by the extension (default /)
  --workers N               requests served at once (default 32); more wait here
  --max-body BYTES          largest request body (default 67108864)
  --buffer-body BYTES       bodies up to this length are kept in memory, longer
                            ones spooled to a temporary file; either way the whole
                            body is received before a worker is taken (default
                            1048576; at most --max-body)
  --max-connections N       open connections at most (default 10000; lowered at
                            start-up to fit the descriptor limit, which is raised
                            to its hard limit)
  --max-connections-per-address N
                            open connections of one client address at most
                            (default 0: no bound)
  --header-limit BYTES      longest request header, chunk line or trailer
                            (default 65536); longer gets 431 or 400
  --memory-budget BYTES     bytes buffered across all connections (default
                            268435456); bodies then go to the spool, and a header
                            that would pass it gets 503
  --spool-budget BYTES      body bytes in temporary files across all connections
                            (default 1073741824); a body that would pass it gets 503
  --spool-dir DIR           folder of the bodies' unnamed temporary files
                            (default $TMPDIR, or /tmp)
  --linger-timeout-ms MS    longest wait for a client's last bytes after the
                            host closes (default 5000)
  --short-date-format FMT   regional short date format (default dd/mm/yyyy)
  --no-fsync                do not sync written files (benchmarks only)
  --access-log FILE         combined-format access log ("-" for stdout; off by default)
  --help                    this text
)";
}

}  // namespace host
