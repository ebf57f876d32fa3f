#include "web/request.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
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

// Returns the server variable `name`, or nothing when the server has none.
std::optional<std::string> ServerVariable(VokControlBlock* ecb, const char* name) {
  std::string buffer(64, '\0');
  uint32_t size = static_cast<uint32_t>(buffer.size());
  if (!ecb->GetServerVariable(ecb->ConnID, name, buffer.data(), &size)) {
    // A buffer too small reports the size needed; anything else is absence.
    if (size <= buffer.size()) return std::nullopt;
    buffer.assign(size, '\0');
    if (!ecb->GetServerVariable(ecb->ConnID, name, buffer.data(), &size)) {
      return std::nullopt;
    }
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

// Returns the announced body length; 0 when missing, negative or unparsable.
uint64_t AnnouncedLength(VokControlBlock* ecb) {
  std::optional<std::string> text = ServerVariable(ecb, "CONTENT_LENGTH");
  if (!text) return 0;
  int64_t length = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, length);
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
  std::optional<std::string> value = FindFormField(text_, name, suffix);
  return value ? std::move(*value) : std::string(suffix);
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
  CheckFormText(text_);
}

void TWebResponse::SetStatus(int code, std::string reason) {
  status_code_ = code;
  reason_ = std::move(reason);
}

std::string TWebResponse::HeaderBlock() const {
  constexpr std::string_view kType = "Content-Type: ";
  constexpr std::string_view kLength = "Content-Length: ";
  // Measured first, so that the block is one allocation of its final size.
  char length[24];
  size_t length_size = 0;
  if (!content_.empty()) {
    length_size = static_cast<size_t>(
        std::to_chars(length, length + sizeof length, content_.size()).ptr - length);
  }
  std::string block;
  block.reserve(kType.size() + content_type_.size() + 2 +
                (length_size ? kLength.size() + length_size + 2 : 0) + 2);
  block.append(kType).append(content_type_).append("\r\n");
  if (length_size) block.append(kLength).append(length, length_size).append("\r\n");
  block.append("\r\n");
  return block;
}

namespace {

void SendHeader(VokControlBlock* ecb, int code, const std::string& reason,
                const std::string& headers) {
  std::string status = std::to_string(code) + " " + reason;
  VokResponseHeader header{status.data(), static_cast<uint32_t>(status.size()),
                           headers.data(), static_cast<uint32_t>(headers.size())};
  ecb->dwHttpStatusCode = static_cast<uint32_t>(code);
  ecb->ServerSupportFunction(ecb->ConnID, VOK_REQ_SEND_RESPONSE_HEADER, &header,
                             nullptr, nullptr);
}

}  // namespace

void TWebResponse::SendResponse() {
  if (sent_) return;
  // Marked first: whatever happens while sending, nothing is sent twice.
  sent_ = true;
  SendHeader(ecb_, status_code_, reason_, HeaderBlock());
  if (!content_.empty()) {
    uint32_t bytes = static_cast<uint32_t>(content_.size());
    ecb_->WriteClient(ecb_->ConnID, content_.data(), &bytes);
  }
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
