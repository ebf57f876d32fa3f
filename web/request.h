// The request and the answer of one call of HttpExtensionProc, as the
// handlers see them. Both live on the calling thread for that call only.
#pragma once

#include <exception>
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

  VokControlBlock* ecb() const noexcept { return ecb_; }

 private:
  void ReadFields();

  VokControlBlock* ecb_;
  bool read_ = false;
  std::exception_ptr read_error_;
  std::vector<char> body_;  // the body when not all of it was preloaded
  std::string_view text_;  // the form text: the body up to its first NUL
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
  bool Sent() const noexcept { return sent_; }

 private:
  std::string HeaderBlock() const;

  VokControlBlock* ecb_;
  int status_code_ = 200;
  std::string reason_ = "OK";
  std::string content_type_ = "text/html";
  std::string content_;
  bool sent_ = false;
};

}  // namespace vok
