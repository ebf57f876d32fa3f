// Windows-1252 <-> UTF-8: every 8-bit text comes back unchanged; any byte
// string converts to well-formed UTF-8 and back without failing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/encoding.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// True when `s` is well-formed UTF-8 (shortest forms, no surrogates).
bool WellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = cp << 6 | (t & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string utf8 = platform::Cp1252ToUtf8(text);
  FUZZ_CHECK(WellFormed(utf8));
  FUZZ_CHECK(platform::Utf8ToCp1252(utf8) == text);
  // The other way, from any bytes: one 8-bit character per decoded one at most.
  const std::string back = platform::Utf8ToCp1252(text);
  FUZZ_CHECK(back.size() <= text.size());
  FUZZ_CHECK(WellFormed(platform::Cp1252ToUtf8(back)));
  return 0;
}
