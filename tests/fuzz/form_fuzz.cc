// The form decoder against a plain model: decode every entry whole, keep the
// first entry of each name. Both must agree on the error and on every value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_check.h"
#include "web/form.h"

namespace {

struct Entry {
  std::optional<std::string> name;
  std::string value;
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns the decoded entries, or nothing when some escape is bad.
std::optional<std::vector<Entry>> Model(std::string_view text) {
  std::vector<Entry> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        decoded += ' ';
      } else if (raw[i] != '%') {
        decoded += raw[i];
      } else if (i + 1 < raw.size() && raw[i + 1] == '%') {
        decoded += '%';
        ++i;
      } else if (i + 2 >= raw.size() || Hex(raw[i + 1]) < 0 || Hex(raw[i + 2]) < 0) {
        return std::nullopt;
      } else {
        decoded += static_cast<char>(Hex(raw[i + 1]) * 16 + Hex(raw[i + 2]));
        i += 2;
      }
    }
    size_t eq = decoded.find('=');
    if (eq == std::string::npos) {
      entries.push_back({std::nullopt, decoded});
    } else {
      entries.push_back({decoded.substr(0, eq), decoded.substr(eq + 1)});
    }
    start = end + 1;
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::vector<Entry>> model = Model(text);
  bool failed = false;
  try {
    vok::CheckFormText(text);
  } catch (const platform::ConversionError&) {
    failed = true;
  }
  FUZZ_CHECK(failed == !model.has_value());
  if (failed) return 0;

  // Every name that occurs, and one that does not, looked up both ways.
  std::vector<std::string> names{"loja", ""};
  for (const Entry& e : *model) {
    if (e.name) names.push_back(*e.name);
  }
  for (const std::string& name : names) {
    std::optional<std::string> expected;
    for (const Entry& e : *model) {
      if (e.name && platform::EqualsIgnoreCase(*e.name, name)) {
        expected = e.value;
        break;
      }
    }
    std::optional<std::string> got = vok::FindFormField(text, name, "\r\n");
    FUZZ_CHECK(got.has_value() == expected.has_value());
    if (got) FUZZ_CHECK(*got == *expected + "\r\n");
  }
  return 0;
}
