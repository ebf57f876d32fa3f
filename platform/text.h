// Byte-wise text tests of the 8-bit system text: letter case of A to Z only
// (the other bytes compare as they are), and the blank-or-control test that
// trims use. Pure functions, any thread.
#pragma once

#include <string_view>

namespace platform {

// Returns `ch` with the letters A to Z made lower case; every other byte as it is.
constexpr char AsciiLower(char ch) {
  return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// Returns true when `a` and `b` are equal, the letters A to Z compared
// without regard to case.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Returns true for the blank and the control characters (bytes 0 to 32),
// the bytes a trim removes.
constexpr bool IsBlankOrControl(char ch) { return static_cast<unsigned char>(ch) <= ' '; }

// Returns `text` without its leading and trailing blanks and control characters.
constexpr std::string_view TrimBlankOrControl(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace platform
