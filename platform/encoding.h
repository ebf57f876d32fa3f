// Windows-1252 <-> UTF-8, the conversion between the system's 8-bit text and
// host file names. Pure functions, any thread.
#pragma once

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

}  // namespace platform
