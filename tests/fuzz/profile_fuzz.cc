// The profile reader on any text: values are cut at the profile limit, and
// the list of sections agrees with the value reader, section by section,
// whatever the line ends, blanks, quotes, marks and repeats.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FILE* f = std::fopen(ProfilePath().c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);

  const std::string value = platform::FindProfileString(text, "VOK.FrameWork", "PathXML");
  FUZZ_CHECK(value.size() <= platform::kMaxProfileValue);
  FUZZ_CHECK(platform::ReadProfileString(ProfilePath(), "VOK.FrameWork", "PathXML") == value);

  const auto sections = platform::ReadProfileSections(ProfilePath(), "vok.", "PathXML");
  for (const auto& [name, section_value] : sections) {
    FUZZ_CHECK(section_value == platform::FindProfileString(text, name, "PathXML"));
  }
  // Every section of the prefix whose key has a value is listed.
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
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
  return 0;
}
