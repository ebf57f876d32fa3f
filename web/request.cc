#include "web/request.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "web/form.h"

namespace vok {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kStreamChunk = 8192;        // bytes of a file sent with one write
constexpr size_t kStreamBlock = 8 * kStreamChunk;  // bytes of a file read at once

// Returns the announced body length; 0 when missing, negative or unparsable.
// Read into a buffer on the stack; a longer text (leading zeros) into one
// of the size the server asks for.
uint64_t AnnouncedLength(VokControlBlock* ecb) {
  char small[64];
  std::string large;
  char* buffer = small;
  uint32_t size = sizeof small;
  if (!ecb->GetServerVariable(ecb->ConnID, "CONTENT_LENGTH", buffer, &size)) {
    // A buffer too small reports the size needed; anything else is absence.
    if (size <= sizeof small) return 0;
    large.assign(size, '\0');
    buffer = large.data();
    if (!ecb->GetServerVariable(ecb->ConnID, "CONTENT_LENGTH", buffer, &size)) return 0;
  }
  const char* end = buffer + strnlen(buffer, size);
  int64_t length = 0;
  auto [ptr, ec] = std::from_chars(buffer, end, length);
  if (ec != std::errc() || ptr != end || length < 0) return 0;
  return static_cast<uint64_t>(length);
}

// Appends to `body` what ReadClient delivers until it holds `length` bytes.
// Throws IoError when a read fails or the body ends before that: a body cut
// short (the client gone) must not pass for the whole request. The announced
// length is the caller's claim, not what arrives, so the buffer grows with
// the bytes received, doubling but never beyond the announced length: a body
// that arrives whole ends in one buffer of exactly its size, and growing it
// never holds more than twice that. (A vector, as its reserve is exact.)
void ReadRest(VokControlBlock* ecb, uint64_t length, std::vector<char>& body) {
  while (body.size() < length) {
    const uint64_t wanted = length - body.size();
    uint32_t size = static_cast<uint32_t>(wanted < kReadChunk ? wanted : kReadChunk);
    const uint32_t asked = size;
    const size_t old_size = body.size();
    if (body.capacity() < old_size + asked) {
      const uint64_t doubled = std::max<uint64_t>(2 * body.capacity(), old_size + asked);
      body.reserve(static_cast<size_t>(std::min<uint64_t>(doubled, length)));
    }
    body.resize(old_size + asked);
    bool ok = ecb->ReadClient(ecb->ConnID, body.data() + old_size, &size);
    if (!ok) size = 0;
    if (size > asked) size = asked;
    body.resize(old_size + size);
    if (size == 0) throw platform::IoError(platform::kErrorHandleEof);
  }
}

}  // namespace

std::string_view TWebRequest::PathInfo() const {
  return ecb_->lpszPathInfo ? std::string_view(ecb_->lpszPathInfo) : std::string_view();
}

std::string TWebRequest::ContentField(std::string_view name, std::string_view suffix) {
  if (!read_) {
    read_ = true;
    try {
      ReadFields();
    } catch (const platform::Error&) {
      body_ = std::vector<char>();
      text_ = std::string_view();
      read_error_ = std::current_exception();
    }
  }
  if (read_error_) std::rethrow_exception(read_error_);
  if (indexed_) {
    for (size_t i = 0; i < entry_count_; ++i) {
      const FormEntry& e = entries_[i];
      const std::string_view entry = text_.substr(e.start, e.end - e.start);
      if (e.name_size == kEscapedName) {
        if (std::optional<std::string> value = FindFormField(entry, name, suffix)) return std::move(*value);
        continue;
      }
      if (platform::EqualsIgnoreCase(entry.substr(0, e.name_size), name)) {
        return DecodeFormValue(entry.substr(e.name_size + 1), suffix);
      }
    }
    return std::string(suffix);
  }
  std::optional<std::string> value = FindFormField(text_, name, suffix);
  return value ? std::move(*value) : std::string(suffix);
}

void TWebRequest::AppendContentField(std::string_view name, std::string& out, size_t most) {
  if (!indexed_) {
    out.append(ContentField(name).substr(0, most));
    return;
  }
  if (read_error_) std::rethrow_exception(read_error_);
  for (size_t i = 0; i < entry_count_; ++i) {
    const FormEntry& e = entries_[i];
    const std::string_view entry = text_.substr(e.start, e.end - e.start);
    if (e.name_size == kEscapedName) {
      if (std::optional<std::string> value = FindFormField(entry, name)) {
        out.append(value->substr(0, most));
        return;
      }
      continue;
    }
    if (platform::EqualsIgnoreCase(entry.substr(0, e.name_size), name)) {
      AppendFormValue(entry.substr(e.name_size + 1), out, most);
      return;
    }
  }
}

void TWebRequest::IndexFields() {
  entry_count_ = 0;
  if (text_.size() >= kEscapedName) return;
  for (size_t start = 0; start < text_.size();) {
    // A run of "&" holds empty entries, which have no name.
    if (text_[start] == '&') {
      ++start;
      continue;
    }
    const void* amp = std::memchr(text_.data() + start, '&', text_.size() - start);
    const size_t end = amp ? static_cast<size_t>(static_cast<const char*>(amp) - text_.data()) : text_.size();
    size_t name_end = start;
    while (name_end < end && text_[name_end] != '=' && text_[name_end] != '%' && text_[name_end] != '+') {
      ++name_end;
    }
    // An entry without "=" (and without escapes, one of which may decode to
    // it) has no name: it is passed over.
    if (name_end < end) {
      if (entry_count_ == kIndexedEntries) return;
      FormEntry& e = entries_[entry_count_++];
      e.start = static_cast<uint32_t>(start);
      e.end = static_cast<uint32_t>(end);
      e.name_size = text_[name_end] == '=' ? static_cast<uint32_t>(name_end - start) : kEscapedName;
    }
    start = end + 1;
  }
  indexed_ = true;
}

void TWebRequest::ReadFields() {
  const uint64_t length = AnnouncedLength(ecb_);
  if (length == 0) return;
  size_t preloaded = ecb_->lpbData ? ecb_->cbAvailable : 0;
  if (preloaded > length) preloaded = static_cast<size_t>(length);
  const char* data = reinterpret_cast<const char*>(ecb_->lpbData);
  std::string_view body;
  if (preloaded == length) {
    // All of it is at hand and stays so for the request: read in place.
    body = std::string_view(data, preloaded);
  } else {
    body_.assign(data, data + preloaded);
    ReadRest(ecb_, length, body_);
    body = std::string_view(body_.data(), body_.size());
  }
  const void* nul = std::memchr(body.data(), '\0', body.size());
  text_ = nul ? body.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - body.data()))
              : body;
  // Only escapes can be bad: a text without "%" (the usual form) has none.
  if (!text_.empty() && std::memchr(text_.data(), '%', text_.size()) != nullptr) CheckFormText(text_);
  IndexFields();
}

void TWebResponse::SetStatus(int code, std::string reason) {
  status_code_ = code;
  reason_ = std::move(reason);
}

std::string_view TWebResponse::HeaderBlock(uint64_t size, HeaderBuffer& buffer) const {
  constexpr std::string_view kType = "Content-Type: ";
  constexpr std::string_view kLength = "Content-Length: ";
  // Measured first: the block fits the buffer on the stack, or takes one
  // allocation of its final size.
  char length[24];
  size_t length_size = 0;
  if (size > 0) {
    length_size = static_cast<size_t>(std::to_chars(length, length + sizeof length, size).ptr - length);
  }
  const std::string_view parts[] = {kType, content_type_, "\r\n",
                                    length_size ? kLength : std::string_view(),
                                    std::string_view(length, length_size),
                                    length_size ? "\r\n" : std::string_view(), "\r\n"};
  return buffer.Join(parts);
}

namespace {

void SendHeader(VokControlBlock* ecb, int code, std::string_view reason, std::string_view headers) {
  char code_text[16];
  const size_t code_size =
      static_cast<size_t>(std::to_chars(code_text, code_text + sizeof code_text, code).ptr - code_text);
  HeaderBuffer status_buffer;
  const std::string_view parts[] = {std::string_view(code_text, code_size), " ", reason};
  std::string_view status = status_buffer.Join(parts);
  VokResponseHeader header{status.data(), static_cast<uint32_t>(status.size()),
                           headers.data(), static_cast<uint32_t>(headers.size())};
  ecb->dwHttpStatusCode = static_cast<uint32_t>(code);
  ecb->ServerSupportFunction(ecb->ConnID, VOK_REQ_SEND_RESPONSE_HEADER, &header,
                             nullptr, nullptr);
}

}  // namespace

std::string_view HeaderBuffer::Join(std::span<const std::string_view> parts) {
  size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  char* to = inline_;
  if (size > sizeof inline_) {
    heap_.resize(size);
    to = heap_.data();
  }
  char* const begin = to;
  for (const std::string_view part : parts) {
    part.copy(to, part.size());
    to += part.size();
  }
  return std::string_view(begin, size);
}

void TWebResponse::SendResponse() {
  if (sent_) return;
  // Marked first: whatever happens while sending, nothing is sent twice.
  sent_ = true;
  HeaderBuffer block;
  SendHeader(ecb_, status_code_, reason_, HeaderBlock(content_.size(), block));
  if (!content_.empty()) {
    uint32_t bytes = static_cast<uint32_t>(content_.size());
    ecb_->WriteClient(ecb_->ConnID, content_.data(), &bytes);
  }
}

void TWebResponse::SendInPieces(
    uint64_t size, const std::function<void(const std::function<void(std::string_view)>&)>& body) {
  if (sent_) return;
  sent_ = true;
  HeaderBuffer block;
  SendHeader(ecb_, status_code_, reason_, HeaderBlock(size, block));
  body([this](std::string_view piece) {
    uint32_t bytes = static_cast<uint32_t>(piece.size());
    if (bytes > 0) ecb_->WriteClient(ecb_->ConnID, piece.data(), &bytes);
  });
}

bool TWebResponse::RefuseForMemory() {
  if (sent_) return false;
  if (!ecb_->ServerSupportFunction(ecb_->ConnID, VOK_REQ_REFUSE_NO_MEMORY, nullptr, nullptr, nullptr)) {
    return false;
  }
  sent_ = true;
  ecb_->dwHttpStatusCode = 503;
  return true;
}

void TWebResponse::SendStream(platform::File& file) {
  if (sent_) return;
  sent_ = true;
  SendHeader(ecb_, status_code_, reason_, "Content-Type: " + content_type_ + "\r\n\r\n");
  // A host that sends the file itself does it without copying the bytes
  // through here; the file stays open, and so held, until it is done.
  VokTransmitFile transmit{file.fd(), file.Position(), VOK_TRANSMIT_TO_END, VOK_FALSE, 0};
  ecb_->ServerSupportFunction(ecb_->ConnID, VOK_REQ_TRANSMIT_FILE, &transmit, nullptr, nullptr);
  if (transmit.accepted) return;
  // The file is read a block of chunks at a time, for fewer calls; each
  // chunk still goes to the client with a write of its own.
  std::vector<char> block(kStreamBlock);
  for (;;) {
    size_t n = file.Read(block.data(), block.size());
    if (n == 0) break;
    for (size_t at = 0; at < n; at += kStreamChunk) {
      uint32_t bytes = static_cast<uint32_t>(std::min(kStreamChunk, n - at));
      ecb_->WriteClient(ecb_->ConnID, block.data() + at, &bytes);
    }
  }
}

}  // namespace vok
