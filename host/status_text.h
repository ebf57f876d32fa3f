// Text helpers of the status page: the system's Windows-1252 and the UTF-16
// or UTF-8 a settings file may hold, turned into the UTF-8 the page and the
// host's file names use; letter case folded the way Windows matches names;
// text escaped for HTML. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace host {

// Returns `text`, Windows-1252 bytes, as UTF-8. The five bytes the code page
// leaves undefined become the control characters of the same number.
std::string Utf8FromWindows1252(std::string_view text);

// Returns the text of a settings file as UTF-8: UTF-16 (little or big
// endian) or UTF-8 after their byte-order marks, Windows-1252 without one.
std::string Utf8FromSettingsBytes(std::string_view bytes);

// Returns `text` (UTF-8) with the letters of Windows-1252 in upper case (A
// to Z and the accented ones), so that two names Windows takes for one
// compare equal. Other characters, and bytes that are not UTF-8, stay.
std::string FoldCase(std::string_view text);

// Returns `text` with each byte that starts no valid UTF-8 character
// replaced by U+FFFD: a file name on disk need not be UTF-8.
std::string ValidUtf8(std::string_view text);

// Returns `text` with &, <, >, " and ' written as character references.
std::string HtmlEscape(std::string_view text);

}  // namespace host
