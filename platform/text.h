// Byte-wise text tests of the 8-bit system text: letter case of A to Z only
// (the other bytes compare as they are), the letter case of file names
// (every Windows-1252 letter), and the blank-or-control test that trims use.
// Pure functions, any thread.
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

// Returns the capital of a Windows-1252 letter, as file names compare: ASCII
// letters, the accented letters 0xE0..0xFE (except the division sign) and the
// four letters whose capitals sit in the 0x80 row; every other byte as it is.
constexpr unsigned char UpperCp1252(unsigned char ch) {
  if (ch >= 'a' && ch <= 'z') return static_cast<unsigned char>(ch - 32);
  if (ch >= 0xE0 && ch <= 0xFE && ch != 0xF7) return static_cast<unsigned char>(ch - 32);
  switch (ch) {
    case 0x9A: return 0x8A;  // s caron
    case 0x9C: return 0x8C;  // oe
    case 0x9E: return 0x8E;  // z caron
    case 0xFF: return 0x9F;  // y diaeresis
    default: return ch;
  }
}

// Returns true when `a` and `b` are equal but for the case of Windows-1252
// letters (the rule of UpperCp1252), as file names and profile names compare.
constexpr bool EqualsIgnoreCaseCp1252(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperCp1252(static_cast<unsigned char>(a[i])) !=
        UpperCp1252(static_cast<unsigned char>(b[i]))) {
      return false;
    }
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
