// Windows-1252 text as a file saved as Unicode, for the tests of the
// settings reader.
#pragma once

#include <string>
#include <string_view>

#include "platform/encoding.h"

namespace vok_test {

// Returns `cp1252` as UTF-16 of either byte order, after its mark unless
// `mark` is false.
inline std::string Utf16(std::string_view cp1252, bool big_endian, bool mark = true) {
  std::string out = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
  out.reserve(out.size() + 2 * cp1252.size());
  for (char ch : cp1252) {
    const char16_t unit = platform::Cp1252CodePoint(static_cast<unsigned char>(ch));
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    out += big_endian ? high : low;
    out += big_endian ? low : high;
  }
  return out;
}

}  // namespace vok_test
