// The report of `vok-httpd check`: findings grouped in sections, each with
// its level, a stable code for scripts and one line of text, rendered as
// plain text (one line per finding) or as JSON. Built by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class Level { kOk, kNote, kWarning, kError };

struct Finding {
  Level level;
  std::string code;  // e.g. "path.case", "folder.case-twins"
  std::string text;  // UTF-8, one line
};

struct CheckSection {
  std::string title;  // e.g. "store VELDOR"
  std::vector<Finding> findings;

  void Add(Level level, std::string code, std::string text);
};

struct CheckReport {
  std::string drive_root;  // absolute
  std::string settings;    // host path of the settings file
  std::string user;        // who ran the check, e.g. "vok (uid 998)"
  std::vector<CheckSection> sections;

  CheckSection& Section(std::string title);
  // Findings of `level` in all sections.
  int Count(Level level) const;
  // 0 with no warning or error, 1 with warnings only, 2 with errors.
  int ExitStatus() const;
};

// One line per finding below its section's title, then the summary line.
std::string ReportText(const CheckReport& report);

// The same as one JSON object: drive_root, settings, user, sections (title,
// findings of level, code, text) and summary (errors, warnings, notes).
std::string ReportJson(const CheckReport& report);

// Returns `bytes` as text fit for a terminal and for JSON: valid UTF-8
// passes, every other byte and every control character shows as \xNN.
std::string Printable(std::string_view bytes);

// Returns `bytes`, a host name or path, as Printable shows it, with each
// backslash shown as \x5C too: a name of bytes "\x41" is never mistaken for
// one of byte 0x41, since every backslash shown begins an escape.
std::string PrintableName(std::string_view bytes);

// Returns `n` with thousands grouped by commas: 1,234,567.
std::string Grouped(uint64_t n);

// Returns `bytes` in the largest binary unit that keeps one decimal: "1.5 GiB".
std::string HumanBytes(uint64_t bytes);

}  // namespace host
