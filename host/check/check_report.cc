// Rendering of the check's report. The JSON goes through Boost.JSON, which
// escapes what it must; Printable has made every text valid UTF-8 first.
#include "host/check/check_report.h"

#include <boost/json.hpp>

#include <cstdio>

#include "platform/encoding.h"

namespace host {
namespace {

// The report pads these words to eight columns, so a new one must stay under eight letters to keep
// the gap before the text. "?" is reached only by a value outside the enum.
const char* LevelName(Level level) {
  switch (level) {
    case Level::kOk: return "ok";
    case Level::kNote: return "note";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
  }
  return "?";
}

std::string Plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void CheckSection::Add(Level level, std::string code, std::string text) {
  findings.push_back({level, std::move(code), std::move(text)});
}

// The reference points into the `sections` vector, so the next call may move the elements and
// leave it dangling: finish one section before starting another.
CheckSection& CheckReport::Section(std::string title) {
  sections.push_back({std::move(title), {}});
  return sections.back();
}

int CheckReport::Count(Level level) const {
  int n = 0;
  for (const CheckSection& section : sections) {
    for (const Finding& finding : section.findings) n += finding.level == level;
  }
  return n;
}

int CheckReport::ExitStatus() const {
  if (Count(Level::kError) > 0) return 2;
  return Count(Level::kWarning) > 0 ? 1 : 0;
}

// Only the drive root and the settings path are escaped here. Titles, the user and finding texts
// go in as they stand, so whoever fills the report must have made them printable, one line each.
std::string ReportText(const CheckReport& report) {
  std::string text = "vok-httpd check: drive root " + PrintableName(report.drive_root) + ", settings " +
                     PrintableName(report.settings) + ", run as " + report.user + "\n";
  for (const CheckSection& section : report.sections) {
    text += section.title + ":\n";
    for (const Finding& finding : section.findings) {
      std::string level = LevelName(finding.level);
      level.resize(8, ' ');
      text += "  " + level + finding.text + "\n";
    }
  }
  text += "summary: " + Plural(report.Count(Level::kError), "error", "errors") + ", " +
          Plural(report.Count(Level::kWarning), "warning", "warnings") + ", " +
          Plural(report.Count(Level::kNote), "note", "notes") + "\n";
  return text;
}

std::string ReportJson(const CheckReport& report) {
  boost::json::array sections;
  for (const CheckSection& section : report.sections) {
    boost::json::array findings;
    for (const Finding& finding : section.findings) {
      // Boost.JSON turns a braced list whose elements are all pairs starting with a string into an
      // object, so this appends one object and not nested arrays.
      findings.push_back({{"level", LevelName(finding.level)}, {"code", finding.code}, {"text", finding.text}});
    }
    sections.push_back({{"title", section.title}, {"findings", std::move(findings)}});
  }
  boost::json::object root;
  root["drive_root"] = PrintableName(report.drive_root);
  root["settings"] = PrintableName(report.settings);
  root["user"] = report.user;
  root["sections"] = std::move(sections);
  root["summary"] = {{"errors", report.Count(Level::kError)},
                     {"warnings", report.Count(Level::kWarning)},
                     {"notes", report.Count(Level::kNote)}};
  return boost::json::serialize(root) + "\n";
}

std::string Printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = platform::Utf8CharLength(bytes, i);
    const auto c = static_cast<unsigned char>(bytes[i]);
    // A length of 0 must be caught here, or `i += n` would never advance. Only one byte is escaped
    // before decoding resumes, so a good character after a bad byte still shows: bytes 41 FF 42
    // give `A\xFF42` as A, \xFF, B.
    if (n == 0 || c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
      ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

// Splits at each backslash before escaping, because Printable passes backslashes through and
// escaping its output would also hit the escapes it wrote. The cut never splits a UTF-8 character,
// whose multi-byte forms hold no byte 0x5C.
std::string PrintableName(std::string_view bytes) {
  std::string out;
  for (size_t from = 0;;) {
    const size_t slash = bytes.find('\\', from);
    out += Printable(bytes.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) return out;
    out += "\\x5C";
    from = slash + 1;
  }
}

std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so earlier commas do not shift later positions: 1234567 becomes 1234,567
  // at i = 7, then 1,234,567 at i = 4. Stopping at 3 avoids a leading comma.
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

std::string HumanBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // 1536 gives "1.5 KiB". The bound on `unit` stops at PiB, so 2^60 bytes shows as "1024.0 PiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace host
