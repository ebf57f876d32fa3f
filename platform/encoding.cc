// Windows-1252 <-> UTF-8 by table: the bytes 0x80-0x9F carry the Windows-1252
// characters, every other byte is the Unicode code point of the same value.
#include "platform/encoding.h"

#include <cstdint>

namespace platform {
namespace {

// Code points of the bytes 0x80-0x9F; the five undefined bytes map to the C1
// control of the same value.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns the Windows-1252 byte of `cp`, or '?' when it has none.
char ToCp1252(uint32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (int i = 0; i < 32; ++i) {
    if (kHigh[i] == cp) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// Decodes one UTF-8 sequence at `pos`; returns its code point and advances
// `pos`, or returns nothing and advances past the maximal malformed part.
bool DecodeUtf8(std::string_view s, size_t& pos, uint32_t& cp) noexcept {
  const auto lead = static_cast<unsigned char>(s[pos++]);
  if (lead < 0x80) {
    cp = lead;
    return true;
  }
  int length;
  uint32_t lower = 0x80;
  uint32_t upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;  // overlong
    if (lead == 0xED) upper = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;  // overlong
    if (lead == 0xF4) upper = 0x8F;  // beyond U+10FFFF
  } else {
    return false;
  }
  for (int i = 0; i < length; ++i) {
    if (pos >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < lower || c > upper) return false;
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
    ++pos;
  }
  return true;
}

}  // namespace

char16_t Cp1252CodePoint(unsigned char byte) noexcept {
  return byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : static_cast<char16_t>(byte);
}

std::string Cp1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      AppendUtf8(out, Cp1252CodePoint(c));
    }
  }
  return out;
}

std::string Utf8ToCp1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t cp;
    out += DecodeUtf8(text, pos, cp) ? ToCp1252(cp) : '?';
  }
  return out;
}

size_t Utf8CharLength(std::string_view text, size_t pos) noexcept {
  size_t end = pos;
  uint32_t cp;
  return DecodeUtf8(text, end, cp) ? end - pos : 0;
}

namespace {

// Hands each Windows-1252 character of the UTF-16 text `bytes` to `emit`
// and returns how many bytes it converted: up to an odd last byte or a
// surrogate without its partner.
template <typename Emit>
size_t ConvertUtf16(std::string_view bytes, bool big_endian, Emit emit) {
  auto unit = [&](size_t at) -> char16_t {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  };
  size_t at = 0;
  for (; at + 1 < bytes.size(); at += 2) {
    const char16_t u = unit(at);
    if (u < 0xD800 || u > 0xDFFF) {
      emit(ToCp1252(u));
      continue;
    }
    // A high surrogate and the low one after it are one character beyond
    // U+FFFF, none of which Windows-1252 has.
    if (u > 0xDBFF || at + 3 >= bytes.size()) break;
    const char16_t low = unit(at + 2);
    if (low < 0xDC00 || low > 0xDFFF) break;
    emit('?');
    at += 2;
  }
  return at;
}

}  // namespace

std::string Utf16ToCp1252(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  ConvertUtf16(bytes, big_endian, [&](char c) { out += c; });
  return out;
}

size_t Utf16ConvertedBytes(std::string_view bytes, bool big_endian) {
  return ConvertUtf16(bytes, big_endian, [](char) {});
}

}  // namespace platform
