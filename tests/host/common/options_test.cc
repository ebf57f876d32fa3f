// Flags from the command line, the configuration file and the environment.
#include "host/common/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

using host::Options;
using host::ParseOptions;

// A configuration file with `text`, removed at the end of the test.
class ConfigFile {
 public:
  // The name holds the process id, so test processes running side by side get different files.
  // Within one process the path is the same for each instance, so two must not be alive at once:
  // the second would overwrite the first, and whichever ends first would remove the file of both.
  explicit ConfigFile(const std::string& text)
      : path_(testing::TempDir() + "/vok-options-" + std::to_string(getpid()) + ".conf") {
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before a test hands the path to ParseOptions.
    std::ofstream(path_) << text;
  }
  ~ConfigFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // A null value removes the variable, so a case can rely on its absence even if the tests were
  // started with it set. An empty string is a different case: the variable exists and holds
  // nothing.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Leaves the variable unset and does not put back a value it had before the scope.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
};

TEST(OptionsTest, CommandLineWinsOverFileOverEnvironment) {
  // Besides its three settings the text has a comment with an apostrophe, a blank line, spaces
  // around a name and value, and a yes for a boolean, all of which the parser has to take.
  ConfigFile file("# the service's settings\n\ndrive-root = /from/file\n  workers=7  \nno-fsync = yes\n");
  struct Case {
    const char* env;
    bool use_file;
    std::vector<std::string> args;
    std::string drive_root;
  } cases[] = {
      {nullptr, false, {}, ""},
      {"/from/env", false, {}, "/from/env"},
      {"", false, {}, ""},  // an empty variable sets nothing
      {"/from/env", true, {}, "/from/file"},
      {"/from/env", true, {"--drive-root", "/from/args"}, "/from/args"},
      {nullptr, false, {"--drive-root=/a", "--drive-root", "/b"}, "/b"},  // the last one wins
  };
  for (const auto& c : cases) {
    // Made anew in each round, so one case's variable is gone before the next case sets its own.
    ScopedEnv env("VOK_DRIVE_ROOT", c.env);
    std::vector<std::string> args = c.args;
    // The file is named ahead of the case's own flags. In the case with all three sources,
    // /from/args still has to beat both the file and the environment.
    if (c.use_file) args.insert(args.begin(), {"--config", file.path()});
    std::string error;
    auto options = ParseOptions(args, error);
    // ASSERT and not EXPECT, because the lines below dereference the result; a refused parse must
    // end the test here.
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->drive_root, c.drive_root) << (c.env ? c.env : "-") << " " << c.use_file;
    // The workers and no-fsync settings come from the file alone, so they show whether it was
    // read: 7 and true with it, 32 and false without. They also show that overriding drive-root on
    // the command line leaves the file's other settings in force.
    EXPECT_EQ(options->workers, c.use_file ? 7 : 32);
    EXPECT_EQ(options->no_fsync, c.use_file);
  }
}

TEST(OptionsTest, ValuesReachTheirFields) {
  ConfigFile file("listen = [::1]:9000\nadmin-listen = none\nno-fsync = off\n");
  std::string error;
  // Two rules meet here: the flag --no-fsync beats the file's "off", and a --buffer-body of 99 is
  // cut down to the --max-body of 10 instead of being refused.
  auto options = ParseOptions({"--config", file.path(), "--no-fsync", "--max-body", "10", "--buffer-body", "99"}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->listen_host, "::1");
  EXPECT_EQ(options->listen_port, "9000");
  // The word "none" is not kept as a host name; it becomes an empty host.
  EXPECT_EQ(options->admin_host, "");
  EXPECT_TRUE(options->no_fsync);
  EXPECT_EQ(options->buffer_body, 10u);  // never above --max-body

  auto defaults = ParseOptions({}, error);
  ASSERT_TRUE(defaults) << error;
  EXPECT_EQ(defaults->admin_host + ":" + defaults->admin_port, "127.0.0.1:8081");
  EXPECT_EQ(defaults->listen_host + ":" + defaults->listen_port, "127.0.0.1:8080");
}

TEST(OptionsTest, BadFileLinesNameTheFileAndLine) {
  struct Case {
    std::string text;
    std::string error;  // after "FILE:"
  } cases[] = {
      {"workers = 4\nnope = 1\n", "2: unrecognised option 'nope'"},
      {"\n\nworkers = 0\n", "3: bad value for workers: 0"},
      {"listen = 127.0.0.1\n", "1: bad value for listen: 127.0.0.1"},
      {"no-fsync = maybe\n", "1: bad value for no-fsync: maybe"},
      {"listen\n", "1: the options configuration file contains an invalid line 'listen'"},
      {"[host]\nworkers = 4\n", "1: sections are not used: [host]"},
      {"config = /etc/other.conf\n", "1: unrecognised option 'config'"},
      {"help = true\n", "1: unrecognised option 'help'"},
  };
  for (const auto& c : cases) {
    // Each round writes the same path again; the destructor removes the file before the next round
    // creates it.
    ConfigFile file(c.text);
    std::string error;
    EXPECT_FALSE(ParseOptions({"--config", file.path()}, error)) << c.text;
    EXPECT_EQ(error, file.path() + ":" + c.error) << c.text;
  }
}

// On the command line a bad value is reported with the flag's leading dashes and without any file
// and line, unlike the same mistake in a file.
TEST(OptionsTest, BadCommandLinesAndSources) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--no-such-flag"}, "unrecognised option '--no-such-flag'"},
      {{"--work", "3"}, "unrecognised option '--work'"},  // no guessing from a beginning
      {{"--workers"}, "the required argument for option '--workers' is missing"},
      {{"--workers", "0"}, "bad value for --workers: 0"},
      {{"--mount", "vok"}, "bad value for --mount: vok"},
      {{"stray"}, "unexpected argument: stray"},
      {{"--config", "/nonexistent/vok.conf"}, "cannot read configuration file /nonexistent/vok.conf: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseOptions(c.args, error)) << c.args[0];
    EXPECT_EQ(error, c.error) << c.args[0];
  }
}

TEST(OptionsTest, EveryDocumentedFlagIsAcceptedInTheFile) {
  // Each flag the help text names (but --config and --help) is a valid name in the file.
  std::string usage = host::UsageText();
  size_t at = 0;
  int checked = 0;
  // The search text is five characters long: a line break, two spaces and two dashes. Adding 5
  // therefore lands on the first letter of the flag's name, and also moves past this match, so the
  // loop goes on even when the body leaves early with continue.
  while ((at = usage.find("\n  --", at)) != std::string::npos) {
    at += 5;
    // The name ends at the first space or line break. If neither follows, the count is huge and
    // substr stops at the end of the text.
    std::string name = usage.substr(at, usage.find_first_of(" \n", at) - at);
    if (name == "config" || name == "help") continue;
    // Picks a value that the flag accepts. Both listening addresses match on "listen"; a flag
    // without a line of its own gets 5, so a new flag that refuses 5 needs a line here.
    std::string value = name.find("listen") != std::string::npos ? "127.0.0.1:1"
                        : name == "mount"                       ? "/x"
                        : name == "no-fsync"                    ? "true"
                        : name == "header-limit"                ? "4096"
                        : name == "trusted-proxy"               ? "127.0.0.1"
                                                                : "5";
    // The certificate and its key go together.
    std::string partner = name == "tls-cert" ? "tls-key = k\n" : name == "tls-key" ? "tls-cert = c\n" : "";
    ConfigFile file(name + " = " + value + "\n" + partner);
    std::string error;
    EXPECT_TRUE(ParseOptions({"--config", file.path()}, error)) << name << ": " << error;
    ++checked;
  }
  // Without this the test would pass with nothing checked if the layout of the help text changed
  // and the search found no flag.
  EXPECT_GT(checked, 10);
}

TEST(OptionsTest, SizesAndDurationsTakeUnits) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // Fields a case leaves out take the defaults, so a case for one flag also checks that the other
  // two fields stay untouched. The duration cases must spell out the default max_body only because
  // they set a later field.
  struct Case {
    std::vector<std::string> args;
    uint64_t max_body = Options{}.max_body;
    milliseconds header_timeout = Options{}.header_timeout;
    microseconds inline_limit = Options{}.inline_limit;
  } cases[] = {
      // Sizes: a plain number is bytes; K, M and G are powers of 1024, in either case.
      {{"--max-body", "1000"}, 1000},
      {{"--max-body", "64K"}, 64 << 10},
      {{"--max-body", "64k"}, 64 << 10},
      {{"--max-body", "3M"}, 3 << 20},
      {{"--max-body", "1G"}, 1ull << 30},
      {{"--max-body", "0K"}, 0},
      // Durations: a plain number counts the flag's unit; us, ms, s, m and h.
      {{"--header-timeout-ms", "1500"}, Options{}.max_body, milliseconds(1500)},
      {{"--header-timeout-ms", "500ms"}, Options{}.max_body, milliseconds(500)},
      {{"--header-timeout-ms", "30s"}, Options{}.max_body, milliseconds(30000)},
      {{"--header-timeout-ms", "2m"}, Options{}.max_body, milliseconds(120000)},
      {{"--header-timeout-ms", "24h"}, Options{}.max_body, milliseconds(86400000)},
      {{"--header-timeout-ms", "2000us"}, Options{}.max_body, milliseconds(2)},
      {{"--inline-limit-us", "250"}, Options{}.max_body, Options{}.header_timeout, microseconds(250)},
      {{"--inline-limit-us", "1ms"}, Options{}.max_body, Options{}.header_timeout, microseconds(1000)},
      {{"--inline-limit-us", "0s"}, Options{}.max_body, Options{}.header_timeout, microseconds(0)},
  };
  for (const Case& c : cases) {
    std::string error;
    auto options = ParseOptions(c.args, error);
    ASSERT_TRUE(options) << c.args[1] << ": " << error;
    EXPECT_EQ(options->max_body, c.max_body) << c.args[1];
    EXPECT_EQ(options->header_timeout, c.header_timeout) << c.args[1];
    EXPECT_EQ(options->inline_limit, c.inline_limit) << c.args[1];
  }
}

TEST(OptionsTest, BadUnitsAreRefused) {
  // Some cases sit just past a limit. 17179869184 is 2 to the 34th, and times 2 to the 30th for G
  // it makes 2 to the 64th, one more than 64 bits hold. 1500us is one and a half milliseconds, and
  // 25h is refused where 24h is accepted. Size units are taken in either case, but 30S shows that
  // time units are not.
  const std::vector<std::string> cases[] = {
      {"--max-body", "64MB"},        {"--max-body", "64 M"},      {"--max-body", "1.5G"},
      {"--max-body", "M"},           {"--max-body", "-1K"},       {"--max-body", "30s"},
      {"--max-body", "99999999999999999999K"},                    {"--max-body", "17179869184G"},
      {"--header-timeout-ms", "1500us"},  // not whole milliseconds
      {"--header-timeout-ms", "30S"}, {"--header-timeout-ms", "1d"}, {"--header-timeout-ms", "25h"},
      {"--header-timeout-ms", "0s"}, {"--header-timeout-ms", "64K"}, {"--inline-limit-us", "2s"},
  };
  for (const auto& args : cases) {
    std::string error;
    EXPECT_FALSE(ParseOptions(args, error)) << args[1];
    EXPECT_EQ(error, "bad value for " + args[0] + ": " + args[1]);
  }
  ConfigFile file("max-body = 64M\nspool-budget = 2X\n");
  std::string error;
  EXPECT_FALSE(ParseOptions({"--config", file.path()}, error));
  EXPECT_EQ(error, file.path() + ":2: bad value for spool-budget: 2X");
}

TEST(OptionsTest, HelpShowsEachSizeAndTimeDefaultAsItsValue) {
  // Every "(default X)" of a SIZE or TIME flag, given back as the flag's
  // value, leaves the options as they are by default.
  std::string error;
  // The baseline is parsed too, not a plain Options object, so whatever the environment sets is in
  // both sides of the comparison.
  const auto defaults = ParseOptions({}, error);
  ASSERT_TRUE(defaults) << error;
  std::istringstream usage(host::UsageText());
  int checked = 0;
  for (std::string line; std::getline(usage, line);) {
    std::smatch m;
    // The flag, its kind and its default must stand on one line of the help; other lines are
    // skipped. Group 1 is the flag's name and group 3 the default, whose unit is optional here so
    // that the check below can report one that lacks it.
    if (!std::regex_search(line, m, std::regex(R"(^  --(\S+) (SIZE|TIME) .*\(default ([0-9]+[A-Za-z]*)[;)])"))) continue;
    auto options = ParseOptions({"--" + m[1].str(), m[3].str()}, error);
    ASSERT_TRUE(options) << line << ": " << error;
    // Compares all the options, so a default that the help rounds or states wrongly shows up, as
    // does a flag that changes something else.
    EXPECT_TRUE(*options == *defaults) << line;
    EXPECT_TRUE(std::regex_search(m[3].str(), std::regex("[A-Za-z]$"))) << "default without its unit: " << line;
    ++checked;
  }
  // A lower bound on the lines matched, so that a reworded help text cannot empty the test
  // unnoticed.
  EXPECT_GE(checked, 13);
}

TEST(OptionsTest, TrustedProxiesAreAddressesSeparatedByCommas) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> proxies;  // empty: refused
  };
  // A space after the comma is dropped, but a host name, an address range and a trailing comma are
  // each refused. A repeated flag replaces the whole list; it does not add to it.
  const Case cases[] = {
      {{"--trusted-proxy", "127.0.0.1"}, {"127.0.0.1"}},
      {{"--trusted-proxy", "10.0.0.1, ::1"}, {"10.0.0.1", "::1"}},
      {{"--trusted-proxy", "10.0.0.1", "--trusted-proxy", "10.0.0.2"}, {"10.0.0.2"}},  // the later wins
      {{"--trusted-proxy", "proxy.example"}, {}},
      {{"--trusted-proxy", "10.0.0.0/8"}, {}},
      {{"--trusted-proxy", "10.0.0.1,"}, {}},
  };
  for (const Case& c : cases) {
    std::string error;
    auto options = ParseOptions(c.args, error);
    if (c.proxies.empty()) {
      EXPECT_FALSE(options) << c.args[1];
      // Only the start of the message is looked for, so the test does not fix how the value is
      // shown after it.
      EXPECT_NE(error.find("bad value for --trusted-proxy"), std::string::npos) << error;
    } else {
      ASSERT_TRUE(options) << error;
      EXPECT_EQ(options->trusted_proxies, c.proxies) << c.args[1];
    }
  }
}

TEST(OptionsTest, ShortDateFormatFromTheEnvironmentIsNotOverriddenByTheDefault) {
  ScopedEnv env("VOK_SHORT_DATE_FORMAT", "yyyy-mm-dd");
  std::string error;
  auto options = ParseOptions({}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->short_date_format, "yyyy-mm-dd");
}

}  // namespace
