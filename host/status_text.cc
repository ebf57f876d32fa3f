/*
 * Decoders here turn input bytes into code points, and AppendUtf8 writes each one out as UTF-8.
 * Utf8FromSettingsBytes picks the decoder from the first bytes. EachCharacter is the loop shared
 * by FoldCase and ValidUtf8, which differ in the mapping and in what becomes of bytes that do not
 * decode. Nothing is kept between calls.
 */
#include "host/status_text.h"

#include <cstdint>

namespace host {
namespace {

// The code points of bytes 0x80 to 0x9F; the undefined ones keep their number.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes the UTF-8 character at `i` and moves past it; returns false (and
// moves one byte) for a byte that starts no valid sequence.
bool NextUtf8(std::string_view text, size_t& i, char32_t& c) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
  // such as 0xA9 matches no pattern and gives 0.
  size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return false;
  }
  // The mask keeps the lead byte's payload: for two bytes it is 0xFF >> 3 = 0x1F, so 0xC3 leaves
  // 3, and a following 0xA9 makes 3 << 6 | 0x29 = 0xE9.
  c = length == 1 ? b : b & (0xFF >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      // Moves one byte only, so that the byte that broke the sequence is tried again as a start.
      ++i;
      return false;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return true;
}

std::string Utf8FromUtf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](size_t k) -> char16_t {
    auto lo = static_cast<unsigned char>(bytes[k + (big_endian ? 1 : 0)]);
    auto hi = static_cast<unsigned char>(bytes[k + (big_endian ? 0 : 1)]);
    return static_cast<char16_t>(hi << 8 | lo);
  };
  // Steps by whole 16-bit units; an odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
      // Each half of a surrogate pair carries ten bits: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10)
      // + 0x200 = 0x1F600. The extra step of 2 skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c < 0xE000) {
      // A surrogate without its partner is no character; only this unit is used up, so the next
      // one is decoded by itself.
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

char32_t Upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  // Capitals lie 0x20 lower, so 0xE9 becomes 0xC9. 0xF7 is the division sign, not a letter, and
  // must stay.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  switch (c) {
    case 0xFF: return 0x178;
    case 0x161: return 0x160;
    case 0x153: return 0x152;
    case 0x17E: return 0x17D;
    default: return c;
  }
}

// Returns `text` (UTF-8) with each character mapped by `map`; a byte that
// starts no valid character stays, or with `replace_bad` becomes U+FFFD.
std::string EachCharacter(std::string_view text, char32_t (*map)(char32_t), bool replace_bad) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = 0;
    if (NextUtf8(text, i, c)) {
      AppendUtf8(out, map(c));
    } else if (replace_bad) {
      AppendUtf8(out, kReplacement);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

std::string Utf8FromWindows1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    // Outside 0x80 to 0x9F a byte's value is its code point; inside, the table decides, so 0x80
    // becomes 0x20AC.
    AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kHighControls[b - 0x80] : b);
  }
  return out;
}

std::string FoldCase(std::string_view text) { return EachCharacter(text, Upper, false); }

std::string ValidUtf8(std::string_view text) {
  return EachCharacter(text, [](char32_t c) { return c; }, true);
}

std::string Utf8FromSettingsBytes(std::string_view bytes) {
  // Each branch cuts the mark off: left in, it would hide a '[' that opens the first line from
  // StoreSections.
  if (bytes.starts_with("\xFF\xFE")) return Utf8FromUtf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return Utf8FromUtf16(bytes.substr(2), true);
  if (bytes.starts_with("\xEF\xBB\xBF")) return ValidUtf8(bytes.substr(3));
  return Utf8FromWindows1252(bytes);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough for UTF-8, as the bytes of a multi-byte character are all 0x80 or
  // above and match no case.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace host
