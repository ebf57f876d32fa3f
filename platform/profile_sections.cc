// Enumeration of profile sections by name prefix. The values come from
// FindProfileString over the same text, so they follow exactly the rules of
// the single-key reader.
#include <fstream>
#include <sstream>

#include "platform/profile.h"

namespace platform {
namespace {

// Loads the whole file into memory, gathers its distinct section names, then looks the key up once
// in each section whose name starts with the prefix. Prefix and duplicate checks share one
// comparison that folds only A to Z, so accented letters must match byte for byte. A file that
// cannot be opened gives the same empty list as one with no matching section.
char LowerAscii(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch; }

bool SameNameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  const char* kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // A non-blank exists here, so the last one does too: " ab " gives first 1, last 2, length 2.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The section names of `text` in file order, each once.
std::vector<std::string> SectionNames(std::string_view text) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() != '[') continue;
    const size_t close = line.find(']');
    if (close == std::string_view::npos) continue;
    // Text after the bracket is ignored: "[ Db1 ] x" yields "Db1", and "[]" yields an empty name.
    std::string_view name = TrimBlanks(line.substr(1, close - 1));
    bool seen = false;
    // The first spelling in the file is the one kept.
    for (const auto& known : names) seen = seen || SameNameAscii(known, name);
    if (!seen) names.emplace_back(name);
  }
  return names;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ReadProfileSections(
    const std::string& host_path, std::string_view section_prefix, std::string_view key) {
  std::ifstream in(host_path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  std::vector<std::pair<std::string, std::string>> found;
  for (auto& name : SectionNames(text)) {
    // An empty prefix selects every section.
    if (name.size() < section_prefix.size() ||
        !SameNameAscii(std::string_view(name).substr(0, section_prefix.size()), section_prefix)) {
      continue;
    }
    // Looked up before the name is moved from below.
    std::string value = FindProfileString(text, name, key);
    found.emplace_back(std::move(name), std::move(value));
  }
  return found;
}

}  // namespace platform
