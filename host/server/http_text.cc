/*
 * Takes apart and builds the HTTP text that the host handles itself. The parsers read the caller's
 * text through views and report bad input by their return value. HostAnswerText puts a whole
 * answer together from ReasonOf, HttpDate and ConnectionLine, while CheckFraming judges a request
 * from the counts ScanFields made and, through HasFoldedFraming, from the raw bytes. The only
 * state kept between calls is the date cache of each thread.
 */
#include "host/server/http_text.h"

#include <cctype>
#include <ctime>

namespace host {
namespace {

namespace http = boost::beast::http;

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies the cached text, so the result stays valid after the next HttpDateNow and on other
// threads.
std::string HttpDate() { return std::string(HttpDateNow()); }

// Every answer carries the date: formatting it costs more than the rest of a
// small answer's header, so each thread formats it once a second.
std::string_view HttpDateNow() {
  struct Cached {
    // No current time equals -1, so a thread's first call formats the date.
    std::time_t second = -1;
    char text[64];
    size_t size = 0;
  };
  thread_local Cached cached;
  std::time_t now = std::time(nullptr);
  if (now != cached.second) {
    std::tm gmt{};
    gmtime_r(&now, &gmt);
    cached.size = std::strftime(cached.text, sizeof cached.text, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    cached.second = now;
  }
  return std::string_view(cached.text, cached.size);
}

// (Beast's own iequals reads one byte past its arguments when they differ
// only in the last one.) ASCII folding: header names and tokens are ASCII,
// and the locale's tolower is a call per byte.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Without the range test '@' (0x40) would
  // equal '`' (0x60).
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Both digits must lie inside the input: "%41" has size 3, so 0 + 2 < 3 holds and it becomes 4
    // * 16 + 1 = 65, 'A'; "%4" is copied as it stands.
    if (c == '%' && i + 2 < in.size()) {
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    // Tested after decoding, so a raw NUL and "%00" are both refused; `out` then holds only what
    // came before.
    if (c == '\0') return false;
    out += c;
  }
  return true;
}

void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && IEquals(target.substr(0, scheme.size()), scheme)) {
      size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  size_t mark = target.find('?');
  path = std::string(target.substr(0, mark));
  query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

std::optional<std::string> StripMount(std::string_view mount, const std::string& path) {
  while (mount.size() > 1 && mount.back() == '/') mount.remove_suffix(1);
  if (path.empty() || path[0] != '/') return std::nullopt;
  // Cutting this one-byte prefix would take the path's leading slash with it, so the path is
  // returned whole.
  if (mount == "/") return path;
  if (path.size() < mount.size() || !IEquals(std::string_view(path).substr(0, mount.size()), mount)) {
    return std::nullopt;
  }
  // Mount "/app" turns "/app" into empty text and "/app/x" into "/x"; "/apple" is refused here, as
  // an 'l' follows the prefix.
  if (path.size() > mount.size() && path[mount.size()] != '/') return std::nullopt;
  return path.substr(mount.size());
}

void AppendBlockHead(std::string& out, std::string_view block) {
  // Only the last CRLF goes, so the last header line keeps its own; a block of just "\r\n" becomes
  // empty.
  if (block == "\r\n" || block.ends_with("\r\n\r\n")) block.remove_suffix(2);
  out += block;
  // A last line without a line end gets one, or the next line appended would run into it.
  if (!block.empty() && !block.ends_with("\r\n")) out += "\r\n";
}

// The first Content-Length line decides: when its value is empty or holds anything but digits, the
// result is nullopt and later lines are not looked at.
std::optional<uint64_t> FindContentLength(std::string_view block) {
  while (!block.empty()) {
    size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IEquals(Trim(line.substr(0, colon)), "content-length")) {
      continue;
    }
    std::string_view value = Trim(line.substr(colon + 1));
    uint64_t n = 0;
    if (value.empty()) return std::nullopt;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// "404 Not Found" builds up 4, 40, 404. What follows the third digit is not looked at, so "2000"
// gives 200.
int ParseStatusCode(std::string_view status) {
  if (status.size() < 3) return 0;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (status[i] < '0' || status[i] > '9') return 0;
    code = code * 10 + (status[i] - '0');
  }
  return code;
}

// `version` is 11 for HTTP/1.1, where connections persist by default and only closing needs a
// line; an older client has to be told that the connection stays open.
std::string_view ConnectionLine(bool keep_alive, unsigned version) {
  if (!keep_alive) return "Connection: close\r\n";
  return version < 11 ? "Connection: keep-alive\r\n" : "";
}

std::string_view ReasonOf(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The 3 stands for the space and the CRLF: "404 Not Found\r\n" has 3 + 9 + 3 = 15 bytes. It must
// change together with the body that HostAnswerText builds.
uint64_t HostAnswerBodySize(int code) { return std::to_string(code).size() + ReasonOf(code).size() + 3; }

std::string HostAnswerText(unsigned version, int code, bool keep_alive, bool head) {
  std::string_view reason = ReasonOf(code);
  std::string body = std::to_string(code) + " " + std::string(reason) + "\r\n";
  std::string text = (version < 11 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(code) + " " +
                     std::string(reason) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nDate: " + HttpDate() + "\r\nServer: " +
                     kServerName + "\r\n" + std::string(ConnectionLine(keep_alive, version)) + "\r\n";
  // Content-Length above still gives the body's size when the body is left out for HEAD.
  if (!head) text += body;
  return text;
}

// Remembers whether the latest field line was a framing one, since a line that starts with a blank
// or tab continues it: "Transfer-Encoding:\r\n chunked" gives true, a fold under another field is
// passed over.
bool HasFoldedFraming(std::string_view raw) {
  // Most headers fold no line at all.
  if (raw.find("\n ") == std::string_view::npos && raw.find("\n\t") == std::string_view::npos) return false;
  bool framing_line = false;
  // The request line comes first and is never a field.
  size_t end = raw.find("\r\n");
  raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 2);
  while (!raw.empty()) {
    end = raw.find("\r\n");
    std::string_view line = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 2);
    // The empty line ends the header; body bytes behind it must not be taken for fields.
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (framing_line) return true;
      continue;
    }
    std::string_view name = Trim(line.substr(0, line.find(':')));
    framing_line = IEquals(name, "content-length") || IEquals(name, "transfer-encoding");
  }
  return false;
}

int CheckFraming(const FieldScan& scan, unsigned version, std::optional<uint64_t> content_length,
                 std::string_view raw_header, uint64_t max_body) {
  size_t lengths = scan.content_lengths;
  size_t encodings = scan.transfer_encodings;
  // Two lengths, two encodings or one of each could let two parsers end the body at different
  // places, so none of them is picked over the other.
  if (lengths > 1 || encodings > 1 || (lengths > 0 && encodings > 0)) return 400;
  // "chunked" must be the whole value, in any case: "gzip, chunked" gets 400.
  if (encodings == 1 && !IEquals(Trim(scan.transfer_encoding), "chunked")) return 400;
  if (HasFoldedFraming(raw_header)) return 400;
  // An HTTP/1.1 request names exactly one host.
  if (scan.hosts > 1 || (version >= 11 && scan.hosts == 0)) return 400;
  // The limit never exceeds 4294967295, however large max_body is. A body of exactly the limit
  // passes, and without a content length there is nothing to compare here.
  uint64_t limit = std::min<uint64_t>(max_body, UINT32_MAX);
  if (content_length && *content_length > limit) return 413;
  return 0;
}

}  // namespace host
