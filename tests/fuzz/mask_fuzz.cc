// The mask matcher against a plain model (the classic table over name and
// mask positions), on a name and a mask cut from the input at its first NUL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "tests/fuzz/fuzz_check.h"
#include "util/utils.h"

namespace {

bool Same(char a, char b) {
  return platform::UpperCp1252(static_cast<unsigned char>(a)) ==
         platform::UpperCp1252(static_cast<unsigned char>(b));
}

bool Wild(std::string_view name, std::string_view mask) {
  // match[j]: the name's prefix so far matches mask[0, j).
  std::vector<char> match(mask.size() + 1, 0);
  match[0] = 1;
  for (size_t j = 0; j < mask.size() && mask[j] == '*'; ++j) match[j + 1] = 1;
  for (char ch : name) {
    std::vector<char> next(mask.size() + 1, 0);
    for (size_t j = 0; j < mask.size(); ++j) {
      if (mask[j] == '*') {
        next[j + 1] = next[j] || match[j + 1] || match[j];
      } else {
        next[j + 1] = match[j] && (mask[j] == '?' || Same(mask[j], ch));
      }
    }
    match = std::move(next);
  }
  return match[mask.size()];
}

bool Model(std::string_view name, std::string_view raw) {
  if (raw.empty() || raw.size() > vok::kMaxMaskLength) return false;
  std::string mask;
  for (char ch : raw) {
    if (ch == '*' && !mask.empty() && mask.back() == '*') continue;
    mask += ch;
  }
  const bool has_dot = name.find('.') != std::string_view::npos;
  if (mask.back() == '.') return !has_dot && Wild(name, std::string_view(mask).substr(0, mask.size() - 1));
  if (mask.size() >= 2 && mask.ends_with(".*") && !has_dot &&
      Wild(name, std::string_view(mask).substr(0, mask.size() - 2))) {
    return true;
  }
  return Wild(name, mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  if (cut == std::string_view::npos) return 0;
  const std::string_view name = input.substr(0, cut);
  const std::string_view mask = input.substr(cut + 1);
  if (name.size() > 512) return 0;  // the model is quadratic
  FUZZ_CHECK(vok::MatchesMask(name, mask) == Model(name, mask));
  return 0;
}
