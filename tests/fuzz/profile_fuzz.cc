// The profile reader on any bytes: values are cut at the profile limit, the
// list of sections agrees with the value reader, section by section,
// whatever the line ends, blanks, quotes, marks and repeats, and a file saved
// as Unicode reads as its Windows-1252 text does (a UTF-16 input, odd or with
// lone surrogates, is read up to its fault).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/profile.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/utf16.h"

namespace {

// One file for the whole run, rewritten for every input.
const std::string& ProfilePath() {
  static const std::string path = [] {
    std::string p = "/tmp/vok-profile-fuzz-" + std::to_string(getpid()) + ".ini";
    std::atexit([] { std::remove(ProfilePath().c_str()); });
    return p;
  }();
  return path;
}

void WriteProfile(std::string_view bytes) {
  FILE* f = std::fopen(ProfilePath().c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  WriteProfile(text);

  const std::string value = platform::FindProfileString(text, "VOK.FrameWork", "PathXML");
  FUZZ_CHECK(value.size() <= platform::kMaxProfileValue);
  FUZZ_CHECK(platform::ReadProfileString(ProfilePath(), "VOK.FrameWork", "PathXML") == value);

  const auto sections = platform::ReadProfileSections(ProfilePath(), "vok.", "PathXML");
  for (const auto& [name, section_value] : sections) {
    FUZZ_CHECK(section_value == platform::FindProfileString(text, name, "PathXML"));
  }
  // Every section of the prefix whose key has a value is listed.
  const std::string ansi = platform::ProfileFileText(text);
  std::string_view rest = ansi;
  while (!rest.empty()) {
    size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '[') continue;
    const size_t close = line.find(']');
    if (close == std::string_view::npos) continue;
    std::string_view name = line.substr(1, close - 1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.size() < 4 || !platform::EqualsIgnoreCase(name.substr(0, 4), "vok.")) continue;
    if (platform::FindProfileString(text, name, "PathXML").empty()) continue;
    bool listed = false;
    for (const auto& section : sections) {
      listed = listed || platform::EqualsIgnoreCaseCp1252(section.first, name);
    }
    FUZZ_CHECK(listed);
  }

  // The same text saved as Unicode, in either byte order, reads the same
  // (unless it would begin with a mark of its own, which the ANSI file then
  // holds as text).
  if (!ansi.starts_with("\xFF\xFE") && !ansi.starts_with("\xFE\xFF") && !ansi.starts_with("\xEF\xBB\xBF")) {
    for (const bool big_endian : {false, true}) {
      const std::string unicode = vok_test::Utf16(ansi, big_endian);
      FUZZ_CHECK(platform::FindProfileString(unicode, "VOK.FrameWork", "PathXML") == value);
      WriteProfile(unicode);
      FUZZ_CHECK(platform::ReadProfileString(ProfilePath(), "VOK.FrameWork", "PathXML") == value);
      FUZZ_CHECK(platform::ReadProfileSections(ProfilePath(), "vok.", "PathXML") == sections);
    }
  }
  return 0;
}
