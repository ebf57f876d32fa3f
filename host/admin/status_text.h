// Text helpers of the status page: text from the disk made valid UTF-8, and
// text escaped for HTML. The conversions of the system's Windows-1252 text
// and the letter case of names are the platform layer's (encoding.h,
// resolve.h). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace host {

// Returns `text` with each byte that starts no valid UTF-8 character
// replaced by U+FFFD: a file name on disk need not be UTF-8.
std::string ValidUtf8(std::string_view text);

// Returns `text` with &, <, >, " and ' written as character references, and
// each control character (a store code may hold any) in a form a person
// sees: U+0000 to U+001F and DEL as their pictures (U+2400 to U+241F,
// U+2421), the C1 controls U+0080 to U+009F, which no Windows-1252
// character stands for, as U+FFFD.
std::string HtmlEscape(std::string_view text);

}  // namespace host
