// Form-encoded request text, read where it lies: entries split at "&", each
// decoded as a whole ("+" a blank, "%%" a percent sign, "%HH" a byte), the
// name before the first decoded "=". Nothing is kept per entry, so a body of
// many empty or repeated entries costs no more than its own bytes, and a
// value is decoded only when it is asked for. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vok {

// Throws platform::ConversionError for the first bad escape of `text`, with
// its position within the entry: "%" followed by fewer than two characters,
// or by two that are not both hexadecimal digits ("%%" aside).
void CheckFormText(std::string_view text);

// Returns the decoded value of the first entry of `text` whose name equals
// `name` (letters A to Z compared without regard to case), followed by
// `suffix`, in a text allocated once at its final size; nothing when no
// entry has that name (an entry without "=" has none). `text` must have
// passed CheckFormText.
std::optional<std::string> FindFormField(std::string_view text, std::string_view name,
                                         std::string_view suffix = {});

// Returns the raw value `raw` of a checked entry decoded and followed by
// `suffix`, in a text allocated once at its final size.
std::string DecodeFormValue(std::string_view raw, std::string_view suffix = {});

// Appends the first `most` bytes of the decoded `raw` to `out`.
void AppendFormValue(std::string_view raw, std::string& out, size_t most);

}  // namespace vok
