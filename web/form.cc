#include "web/form.h"

#include <cstring>

#include "platform/errors.h"
#include "platform/text.h"

namespace vok {
namespace {

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Returns the end of the entry that starts at `start`: the next "&" or the
// end of the text.
size_t EntryEnd(std::string_view text, size_t start) {
  const void* amp = std::memchr(text.data() + start, '&', text.size() - start);
  return amp ? static_cast<size_t>(static_cast<const char*>(amp) - text.data()) : text.size();
}

// Returns the decoded byte at `entry[i]` and moves `i` past its escape. The
// entry has passed the check, so every "%" starts a whole escape.
char DecodeAt(std::string_view entry, size_t& i) {
  const char ch = entry[i++];
  if (ch == '+') return ' ';
  if (ch != '%') return ch;
  if (entry[i] == '%') {
    ++i;
    return '%';
  }
  const char byte = static_cast<char>(HexValue(entry[i]) * 16 + HexValue(entry[i + 1]));
  i += 2;
  return byte;
}

// Returns the raw offset of the value within `entry` when the entry's
// decoded name equals `name`; nothing when it differs or there is no "=".
std::optional<size_t> ValueStart(std::string_view entry, std::string_view name) {
  // A name without escapes (the usual one) ends at the first "=": compared
  // in place, and passed over by its length alone when that differs.
  size_t name_size = 0;
  while (name_size < entry.size() && entry[name_size] != '=' && entry[name_size] != '%' &&
         entry[name_size] != '+') {
    ++name_size;
  }
  if (name_size == entry.size()) return std::nullopt;
  if (entry[name_size] == '=') {
    if (name_size != name.size()) return std::nullopt;
    for (size_t i = 0; i < name_size; ++i) {
      if (platform::AsciiLower(entry[i]) != platform::AsciiLower(name[i])) return std::nullopt;
    }
    return name_size + 1;
  }
  size_t matched = 0;
  for (size_t i = 0; i < entry.size();) {
    const char ch = DecodeAt(entry, i);
    if (ch == '=') {
      if (matched == name.size()) return i;
      return std::nullopt;
    }
    if (matched == name.size() ||
        platform::AsciiLower(ch) != platform::AsciiLower(name[matched])) {
      return std::nullopt;
    }
    ++matched;
  }
  return std::nullopt;
}

// Returns `raw` decoded and followed by `suffix`; the text is measured first
// (each escape shortens it), so that its one allocation is its final size.
// Escapes are dense in an encoded document (a third of its bytes or more),
// so the texts are walked byte by byte rather than from one memchr to the next.
std::string DecodeValue(std::string_view raw, std::string_view suffix) {
  size_t decoded = raw.size();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    const size_t skipped = raw[i + 1] == '%' ? 1 : 2;
    decoded -= skipped;
    i += skipped;
  }
  std::string value(decoded + suffix.size(), '\0');
  char* to = value.data();
  for (size_t i = 0; i < raw.size();) *to++ = DecodeAt(raw, i);
  suffix.copy(to, suffix.size());
  return value;
}

}  // namespace

void CheckFormText(std::string_view text) {
  // Only the escapes need looking at; the entry an escape lies in is found
  // only for the message.
  const size_t size = text.size();
  for (size_t i = 0; i < size; ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < size && text[i + 1] == '%') {
      ++i;
      continue;
    }
    const bool cut = i + 2 >= size || text[i + 1] == '&' || text[i + 2] == '&';
    if (!cut && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      i += 2;
      continue;
    }
    const size_t amp = text.rfind('&', i);
    const size_t position = i + 1 - (amp == std::string_view::npos ? 0 : amp + 1);
    if (cut) {
      throw platform::ConversionError(
          "Error decoding URL style (%XX) encoded string at position " + std::to_string(position));
    }
    throw platform::ConversionError("Invalid URL encoded character (" +
                                    std::string(text.substr(i, 3)) + ") at position " +
                                    std::to_string(position));
  }
}

std::optional<std::string> FindFormField(std::string_view text, std::string_view name,
                                         std::string_view suffix) {
  for (size_t start = 0; start < text.size();) {
    // An empty entry has no name: a run of "&" is passed over byte by byte.
    if (text[start] == '&') {
      ++start;
      continue;
    }
    const size_t end = EntryEnd(text, start);
    const std::string_view entry = text.substr(start, end - start);
    if (std::optional<size_t> at = ValueStart(entry, name)) {
      return DecodeFormValue(entry.substr(*at), suffix);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string DecodeFormValue(std::string_view raw, std::string_view suffix) {
  return DecodeValue(raw, suffix);
}

void AppendFormValue(std::string_view raw, std::string& out, size_t most) {
  // Runs without escapes are appended whole; each escape byte by byte.
  for (size_t i = 0; i < raw.size() && most > 0;) {
    size_t run = i;
    while (run < raw.size() && run - i < most && raw[run] != '%' && raw[run] != '+') ++run;
    out.append(raw.data() + i, run - i);
    most -= run - i;
    i = run;
    if (i < raw.size() && most > 0) {
      out.push_back(DecodeAt(raw, i));
      --most;
    }
  }
}

}  // namespace vok
