#include "web/request.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace vok {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kStreamChunk = 8192;

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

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

// Returns the preloaded bytes followed by what ReadClient delivers, `length`
// in all. Throws IoError when a read fails or the body ends before that: a
// body cut short (the client gone) must not pass for the whole request.
std::string ReadBody(VokControlBlock* ecb, uint64_t length) {
  size_t preloaded = ecb->lpbData ? ecb->cbAvailable : 0;
  if (preloaded > length) preloaded = static_cast<size_t>(length);
  std::string body(reinterpret_cast<const char*>(ecb->lpbData), preloaded);
  // Read straight into the body's tail; the announced length is never
  // reserved at once, as it is the caller's claim, not what arrives.
  while (body.size() < length) {
    uint64_t wanted = length - body.size();
    uint32_t size = static_cast<uint32_t>(wanted < kReadChunk ? wanted : kReadChunk);
    const uint32_t asked = size;
    size_t old_size = body.size();
    body.resize(old_size + asked);
    bool ok = ecb->ReadClient(ecb->ConnID, body.data() + old_size, &size);
    if (!ok) size = 0;
    if (size > asked) size = asked;
    body.resize(old_size + size);
    if (size == 0) throw platform::IoError(platform::kErrorHandleEof);
  }
  return body;
}

// Decodes one form entry: "+" is a blank, "%%" a percent sign, "%HH" a byte.
// The decoded text is never longer than the entry, so it is written straight
// into a buffer of the entry's size.
std::string DecodeEntry(std::string_view entry) {
  std::string out(entry.size(), '\0');
  char* to = out.data();
  const size_t size = entry.size();
  for (size_t i = 0; i < size; ++i) {
    const char ch = entry[i];
    if (ch == '+') {
      *to++ = ' ';
    } else if (ch != '%') {
      *to++ = ch;
    } else if (i + 1 < size && entry[i + 1] == '%') {
      *to++ = '%';
      ++i;
    } else if (i + 2 >= size) {
      throw platform::ConversionError(
          "Error decoding URL style (%XX) encoded string at position " +
          std::to_string(i + 1));
    } else {
      const int high = HexValue(entry[i + 1]);
      const int low = HexValue(entry[i + 2]);
      if (high < 0 || low < 0) {
        throw platform::ConversionError(
            "Invalid URL encoded character (" + std::string(entry.substr(i, 3)) +
            ") at position " + std::to_string(i + 1));
      }
      *to++ = static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  out.resize(static_cast<size_t>(to - out.data()));
  return out;
}

}  // namespace

std::string_view TWebRequest::PathInfo() const {
  return ecb_->lpszPathInfo ? std::string_view(ecb_->lpszPathInfo) : std::string_view();
}

std::string TWebRequest::ContentField(std::string_view name) {
  if (!decoded_) {
    decoded_ = true;
    try {
      DecodeFields();
    } catch (const platform::Error&) {
      fields_.clear();
      decode_error_ = std::current_exception();
    }
  }
  if (decode_error_) std::rethrow_exception(decode_error_);
  for (const auto& [field_name, value] : fields_) {
    if (field_name && platform::EqualsIgnoreCase(*field_name, name)) return value;
  }
  return std::string();
}

void TWebRequest::DecodeFields() {
  uint64_t length = AnnouncedLength(ecb_);
  if (length == 0) return;
  std::string body = ReadBody(ecb_, length);
  std::string_view text(body.data(), std::strlen(body.c_str()));

  size_t start = 0;
  while (start < text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string entry = DecodeEntry(text.substr(start, amp - start));
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      fields_.emplace_back(std::nullopt, std::move(entry));
    } else {
      // The value keeps the decoded entry's buffer: the name is short, the
      // value may be a whole batch.
      std::string name = entry.substr(0, eq);
      entry.erase(0, eq + 1);
      fields_.emplace_back(std::move(name), std::move(entry));
    }
    start = amp + 1;
  }
}

void TWebResponse::SetStatus(int code, std::string reason) {
  status_code_ = code;
  reason_ = std::move(reason);
}

std::string TWebResponse::HeaderBlock() const {
  std::string block = "Content-Type: " + content_type_ + "\r\n";
  if (!content_.empty()) {
    block += "Content-Length: " + std::to_string(content_.size()) + "\r\n";
  }
  block += "\r\n";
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
  char chunk[kStreamChunk];
  for (;;) {
    size_t n = file.Read(chunk, sizeof chunk);
    if (n == 0) break;
    uint32_t bytes = static_cast<uint32_t>(n);
    ecb_->WriteClient(ecb_->ConnID, chunk, &bytes);
  }
}

}  // namespace vok
