// Text helpers of the status page: text from the disk made valid UTF-8, and
// text escaped for HTML. The conversions of the system's Windows-1252 text
// and the letter case of names are the platform layer's (encoding.h,
// resolve.h). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace host {

// Returns `text` with each byte that starts no valid UTF-8 character
// replaced by U+FFFD (an overlong form or a surrogate is none, by the
// platform's decoder): a file name on disk need not be UTF-8.
std::string ValidUtf8(std::string_view text);

// Returns `text` as HTML text: &, <, >, " and ' written as character
// references, and each control character (a store code may hold any: C0,
// DEL and the C1 controls, which stand for the bytes Windows-1252 leaves
// undefined) as its byte in a marked box, <span class="ctl">\x01</span>,
// so that a person sees it.
std::string HtmlEscape(std::string_view text);

// Returns `text` as an attribute value: escaped as HtmlEscape does, each
// control character written as the plain text \x01.
std::string HtmlAttribute(std::string_view text);

}  // namespace host
