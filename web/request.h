// The request and the answer of one call of HttpExtensionProc, as the
// handlers see them. Both live on the calling thread for that call only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "include/vok_extension.h"

namespace platform { class File; }

namespace vok {

class TWebRequest {
 public:
  explicit TWebRequest(VokControlBlock* ecb) : ecb_(ecb) {}

  // The request path after the extension's address.
  std::string_view PathInfo() const;

  // Returns the value of the first form field named `name` (letter case
  // ignored) followed by `suffix`, or `suffix` alone when absent. The body is
  // read and checked on the first call; a bad escape throws ConversionError,
  // and a body that ends before its announced length IoError, then and on
  // every later call. Each call decodes its value afresh.
  std::string ContentField(std::string_view name, std::string_view suffix = {});
  // Appends the first `most` characters of the value ContentField gives for
  // `name` to `out`, without a text of its own when the form was indexed.
  void AppendContentField(std::string_view name, std::string& out, size_t most = std::string::npos);

  VokControlBlock* ecb() const noexcept { return ecb_; }

 private:
  void ReadFields();
  void IndexFields();

  // Where each entry of the form text lies, for the first kIndexedEntries
  // of them (a request's fields are few), so that a field is found without
  // a pass over the text; a longer form is looked through each time.
  static constexpr size_t kIndexedEntries = 16;
  static constexpr uint32_t kEscapedName = UINT32_MAX;
  struct FormEntry {
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t name_size = 0;  // before the "="; kEscapedName when the name holds escapes
  };
  FormEntry entries_[kIndexedEntries];
  size_t entry_count_ = 0;
  bool indexed_ = false;

  VokControlBlock* ecb_;
  bool read_ = false;
  std::exception_ptr read_error_;
  std::vector<char> body_;  // the body when not all of it was preloaded
  std::string_view text_;  // the form text: the body up to its first NUL
};

// A text joined from parts: on the stack when it fits, else one allocation.
class HeaderBuffer {
 public:
  std::string_view Join(std::span<const std::string_view> parts);

 private:
  char inline_[256];
  std::string heap_;
};

class TWebResponse {
 public:
  explicit TWebResponse(VokControlBlock* ecb) : ecb_(ecb) {}

  void SetContent(std::string body) { content_ = std::move(body); }
  const std::string& Content() const noexcept { return content_; }
  void SetContentType(std::string type) { content_type_ = std::move(type); }
  const std::string& ContentType() const noexcept { return content_type_; }
  void SetStatus(int code, std::string reason);

  // Sends the status line, the header block and the body, once.
  void SendResponse();
  // Sends the status line and header block (no Content-Length), then the
  // rest of `file`: handed to the host to send when it takes the transmit
  // request, otherwise in chunks of at most 8192 bytes, each written as soon
  // as it is read; a failed write does not stop the loop.
  void SendStream(platform::File& file);
  // Sends the status line and header block as SendResponse does for a body
  // of `size` bytes, then the body as `body` hands it to its writer, a piece
  // at a time, each written as it comes; the content set is not sent.
  void SendInPieces(uint64_t size,
                    const std::function<void(const std::function<void(std::string_view)>&)>& body);
  // Leaves the answer to the host, which refuses the request for want of
  // memory (503). Returns false, sending nothing, when the host cannot.
  bool RefuseForMemory();
  bool Sent() const noexcept { return sent_; }

 private:
  // The header block for a body of `size` bytes, in `buffer`.
  std::string_view HeaderBlock(uint64_t size, HeaderBuffer& buffer) const;

  VokControlBlock* ecb_;
  int status_code_ = 200;
  std::string reason_ = "OK";
  std::string content_type_ = "text/html";
  std::string content_;
  bool sent_ = false;
};

}  // namespace vok
