// Windows-1252 <-> UTF-8, the conversion between the system's 8-bit text and
// host file names, and UTF-16 -> Windows-1252 for files saved as Unicode.
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Returns `text` (Windows-1252) as UTF-8. The five bytes that Windows-1252
// leaves undefined map to the C1 controls of the same value.
std::string Cp1252ToUtf8(std::string_view text);

// Returns the Unicode code point of one Windows-1252 byte.
char16_t Cp1252CodePoint(unsigned char byte) noexcept;

// Returns `text` (UTF-8) as Windows-1252; a character outside Windows-1252,
// or a malformed sequence, becomes "?".
std::string Utf8ToCp1252(std::string_view text);

// Returns the length of the UTF-8 character that starts at `text[pos]` (1
// to 4 bytes), or 0 when none starts there: a byte no character starts
// with, a sequence cut short, an overlong form, a surrogate or a code point
// past U+10FFFF. `pos` must lie inside `text`. The one UTF-8 decoder of the
// tree: the host's status page and check judge text by it too.
size_t Utf8CharLength(std::string_view text, size_t pos) noexcept;

// Returns the UTF-16 text `bytes` (little-endian, or big-endian when
// `big_endian`; no byte-order mark) as Windows-1252: a character outside
// Windows-1252, a pair of surrogates included, becomes "?". The text ends at
// its first fault, an odd last byte or a surrogate without its partner: what
// comes before it is converted, nothing after it.
std::string Utf16ToCp1252(std::string_view bytes, bool big_endian);

// Returns how many bytes of `bytes` Utf16ToCp1252 converts: all of them, or
// those before its first fault (an odd last byte, a lone surrogate).
size_t Utf16ConvertedBytes(std::string_view bytes, bool big_endian);

}  // namespace platform
