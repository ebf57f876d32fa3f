#include "host/admin/status_text.h"

#include "platform/encoding.h"

namespace host {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length = platform::Utf8CharLength(text, i);
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

namespace {

// Returns `text` escaped for HTML; each control character as "\x" and its
// byte in hex, in a marked box when `boxed`.
std::string Escape(std::string_view text, bool boxed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    auto byte = static_cast<unsigned char>(c);
    // A C1 control, U+0080 to U+009F, is C2 and the byte in UTF-8.
    const bool c1 = byte == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
    if (byte < 0x20 || byte == 0x7F || c1) {
      if (c1) byte = static_cast<unsigned char>(text[++i]);
      const char code[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15], '\0'};
      out += boxed ? std::string("<span class=\"ctl\" title=\"control character\">") + code + "</span>" : code;
      continue;
    }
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

}  // namespace

std::string HtmlEscape(std::string_view text) { return Escape(text, true); }

std::string HtmlAttribute(std::string_view text) { return Escape(text, false); }

}  // namespace host
