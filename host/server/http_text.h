// HTTP text helpers of vok-httpd: dates, percent-decoding, request targets,
// header blocks, the host's own answers and the checks of a request's
// framing. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace host {

inline constexpr const char kServerName[] = "vok-httpd";

// Returns the current time as an HTTP date ("Thu, 24 Dec 2026 04:00:00 GMT").
std::string HttpDate();

// Returns true when `a` and `b` are equal without regard to ASCII case.
bool IEquals(std::string_view a, std::string_view b);

// Returns `s` without leading and trailing blanks and tabs.
std::string_view Trim(std::string_view s);

// Returns the value of the hex digit `c`, or -1 when it is none.
int HexValue(char c);

// Decodes %XX escapes into `out`; a "%" not followed by two hex digits stays.
// Returns false when the result would hold a NUL byte, which a C string would cut.
bool PercentDecode(std::string_view in, std::string& out);

// Splits a request target into its path and query; an absolute URL loses its
// scheme and authority first.
void SplitTarget(std::string_view target, std::string& path, std::string& query);

// Returns the path after the mount prefix, or nullopt when the path lies
// outside it. The prefix matches whole segments, in any letter case.
std::optional<std::string> StripMount(std::string_view mount, const std::string& path);

// Returns `block` with the host's `lines` put before the empty line that ends it.
std::string InsertHostLines(const std::string& block, const std::string& lines);

// Returns the value of the Content-Length line of a header block, if any.
std::optional<uint64_t> FindContentLength(std::string_view block);

// Returns the three-digit code at the start of a status text, or 0.
int ParseStatusCode(std::string_view status);

// Returns the Connection line an answer needs, or empty text.
std::string ConnectionLine(bool keep_alive, unsigned version);

// Returns the reason phrase of one of the host's own answers.
std::string_view ReasonOf(int code);

// Returns an answer of the host's own: a short text body with its length
// (left out for HEAD).
std::string HostAnswerText(unsigned version, int code, bool keep_alive, bool head);

// Returns the body length of HostAnswerText's answer for `code`.
uint64_t HostAnswerBodySize(int code);

// Returns true when the raw header block continues a Content-Length or
// Transfer-Encoding line on the next one (obs-fold), a way to make two
// parsers read one message differently.
bool HasFoldedFraming(std::string_view raw_header);

// Returns 400 for a request whose framing or Host line is bad, 413 for a body
// over `max_body`, 0 when the request may go on. `fields` are the parsed
// request's, `raw_header` its bytes as received.
int CheckFraming(const boost::beast::http::request_header<>& fields, std::optional<uint64_t> content_length,
                 std::string_view raw_header, uint64_t max_body);

}  // namespace host
