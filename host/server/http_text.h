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

// The same text, formatted once a second on each thread: valid on the
// calling thread until its next call.
std::string_view HttpDateNow();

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

// Appends to `out` the header block `block` up to the empty line that ends
// it; AppendBlockEnd then ends it after the host's lines.
void AppendBlockHead(std::string& out, std::string_view block);
inline void AppendBlockEnd(std::string& out) { out += "\r\n"; }

// Returns the value of the Content-Length line of a header block, if any.
std::optional<uint64_t> FindContentLength(std::string_view block);

// Returns the three-digit code at the start of a status text, or 0.
int ParseStatusCode(std::string_view status);

// Returns the Connection line an answer needs, or empty text.
std::string_view ConnectionLine(bool keep_alive, unsigned version);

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

// What the host reads of a request's fields, found in one pass over them:
// the values point into the fields.
struct FieldScan {
  size_t content_lengths = 0;
  size_t transfer_encodings = 0;
  size_t hosts = 0;
  std::string_view transfer_encoding;
  std::string_view content_type;  // the first
  std::string_view expect;        // the first
};

template <class Fields>
FieldScan ScanFields(const Fields& fields) {
  namespace http = boost::beast::http;
  FieldScan scan;
  for (const auto& field : fields) {
    switch (field.name()) {
      case http::field::content_length: ++scan.content_lengths; break;
      case http::field::transfer_encoding:
        if (scan.transfer_encodings++ == 0) scan.transfer_encoding = field.value();
        break;
      case http::field::host: ++scan.hosts; break;
      case http::field::content_type:
        if (scan.content_type.data() == nullptr) scan.content_type = field.value();
        break;
      case http::field::expect:
        if (scan.expect.data() == nullptr) scan.expect = field.value();
        break;
      default: break;
    }
  }
  return scan;
}

// Returns 400 for a request whose framing or Host line is bad, 413 for a body
// over `max_body`, 0 when the request may go on. `scan` are the parsed
// request's fields, `version` its version, `raw_header` its bytes as received.
int CheckFraming(const FieldScan& scan, unsigned version, std::optional<uint64_t> content_length,
                 std::string_view raw_header, uint64_t max_body);

}  // namespace host
