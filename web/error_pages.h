// The two error pages of the front, built and sent from this one place: the
// application-error page for an error escaping a handler, and the refusal page
// for a request that gets no module instance. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "include/vok_extension.h"

namespace vok {

class TWebResponse;

// Returns `text` with & < > " replaced by their HTML entities.
std::string HtmlEscape(std::string_view text);

// Returns the application-error page for `message` raised while serving `path`.
std::string ApplicationErrorPage(std::string_view message, std::string_view path);

// Sends status 500 "Internal Server Error" with the answer's current content
// type and the application-error page. The answer must not have been sent.
void SendApplicationError(TWebResponse& response, std::string_view message,
                          std::string_view path);

// Returns the refusal page naming the error kind `kind` and its `message`.
std::string RefusalPage(std::string_view kind, std::string_view message);

// Sends "500 <message>", a text/html header block with Content-Length and the
// refusal page straight through the control block, and sets its status code.
void SendRefusal(VokControlBlock* ecb, std::string_view kind,
                 std::string_view message);

}  // namespace vok
