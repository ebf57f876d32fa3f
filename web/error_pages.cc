/*
 * Turns an error into HTML and sends it by one of two routes. Once a handler has run, the
 * application-error page goes out through its response object; when no module instance could be
 * had, the refusal page is written straight to the control block, header first and body second.
 * Both pages pass the message through the same escaping.
 */
#include "web/error_pages.h"

#include <string>

#include "web/request.h"

namespace vok {

// Works in one pass over the source, so the ampersand of an inserted entity is not escaped again:
// a<b gives a&lt;b.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string ApplicationErrorPage(std::string_view message, std::string_view path) {
  // Message and path can carry field values or URL text of the caller; they
  // are escaped so that the page cannot be made to run script.
  return "<html><body><h1>Internal Application Error</h1>\r\n<p>" +
         HtmlEscape(message) + "\r\n<p><hr width=\"100%\"><i>" +
         HtmlEscape(path) + "</i></body></html>";
}

void SendApplicationError(TWebResponse& response, std::string_view message,
                          std::string_view path) {
  response.SetStatus(500, "Internal Server Error");
  response.SetContent(ApplicationErrorPage(message, path));
  response.SendResponse();
}

std::string RefusalPage(std::string_view kind, std::string_view message) {
  return "<html><title>Internal Server Error 500</title>\r\n"
         "<h1>Internal Server Error 500</h1><hr>\r\n"
         "Exception: " + std::string(kind) + "<br>\r\n"
         "Message: " + HtmlEscape(message) + "<br></html>\r\n";
}

void SendRefusal(VokControlBlock* ecb, std::string_view kind,
                 std::string_view message) {
  // The page is built before the headers because Content-Length needs its size.
  std::string page = RefusalPage(kind, message);
  std::string status = "500 " + std::string(message);
  std::string headers = "Content-Type: text/html\r\nContent-Length: " +
                        std::to_string(page.size()) + "\r\n\r\n";
  // The struct only points into status and headers, so both strings must stay alive and unchanged
  // until the call below returns.
  VokResponseHeader header{status.data(), static_cast<uint32_t>(status.size()),
                           headers.data(), static_cast<uint32_t>(headers.size())};
  ecb->dwHttpStatusCode = 500;
  ecb->ServerSupportFunction(ecb->ConnID, VOK_REQ_SEND_RESPONSE_HEADER, &header,
                             nullptr, nullptr);
  uint32_t bytes = static_cast<uint32_t>(page.size());
  ecb->WriteClient(ecb->ConnID, page.data(), &bytes);
}

}  // namespace vok
