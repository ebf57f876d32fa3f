#include "host/server.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/metrics.h"
#include "host/refusals.h"
#include "host/worker_pool.h"

namespace host {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using beast::error_code;

constexpr size_t kPreloadLimit = 48 * 1024;
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr size_t kChunkedStep = 64 * 1024;
constexpr const char kServerName[] = "vok-httpd";
constexpr const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

using Parser = http::request_parser<http::buffer_body>;

// State shared by every connection of one server.
struct Shared {
  Shared(const Options& o, const Extension& e, const AccessLog& l) : options(o), extension(e), log(l) {}
  const Options& options;
  const Extension& extension;
  const AccessLog& log;
  std::unique_ptr<WorkerPool> pool;
  std::atomic<int> connections{0};
  std::atomic<int> in_flight{0};
  std::atomic<bool> stopping{false};
};

// One client connection. Its stream's executor is that of an I/O context run
// by one I/O thread alone: the connection's coroutine and every operation a
// worker asks for run on that thread, one at a time.
struct Connection {
  Connection(Shared& s, tcp::socket socket) : shared(s), stream(std::move(socket)) {}
  Shared& shared;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::string remote_addr;
  std::string remote_port;
  std::string local_port;
  bool broken = false;  // a read or write failed: the connection is closed after this request
};

// ---------------------------------------------------------------------------
// Small text helpers.

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm gmt{};
  gmtime_r(&now, &gmt);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return text;
}

// ASCII comparison without regard to case. (Beast's own iequals reads one
// byte past its arguments when they differ only in the last one.)
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a "%" not followed by two hex digits stays. Returns
// false when the result would hold a NUL byte, which a C string would cut.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size()) {
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    if (c == '\0') return false;
    out += c;
  }
  return true;
}

// Splits a request target into its path and query; an absolute URL loses its
// scheme and authority first.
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

// Returns the path after the mount prefix, or nullopt when the path lies
// outside it. The prefix matches whole segments, in any letter case.
std::optional<std::string> StripMount(std::string_view mount, const std::string& path) {
  while (mount.size() > 1 && mount.back() == '/') mount.remove_suffix(1);
  if (path.empty() || path[0] != '/') return std::nullopt;
  if (mount == "/") return path;
  if (path.size() < mount.size() || !IEquals(std::string_view(path).substr(0, mount.size()), mount)) {
    return std::nullopt;
  }
  if (path.size() > mount.size() && path[mount.size()] != '/') return std::nullopt;
  return path.substr(mount.size());
}

// Puts the host's `lines` before the empty line that ends `block`.
std::string InsertHostLines(const std::string& block, const std::string& lines) {
  if (block.empty()) return lines + "\r\n";
  if (block == "\r\n" || block.ends_with("\r\n\r\n")) {
    return block.substr(0, block.size() - 2) + lines + "\r\n";
  }
  if (block.ends_with("\r\n")) return block + lines + "\r\n";
  return block + "\r\n" + lines + "\r\n";
}

// Returns the value of the Content-Length line of a header block, if any.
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

int ParseStatusCode(std::string_view status) {
  if (status.size() < 3) return 0;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (status[i] < '0' || status[i] > '9') return 0;
    code = code * 10 + (status[i] - '0');
  }
  return code;
}

std::string ConnectionLine(bool keep_alive, unsigned version) {
  if (!keep_alive) return "Connection: close\r\n";
  return version < 11 ? "Connection: keep-alive\r\n" : "";
}

// An answer of the host's own: a short text body with its length.
std::string HostAnswerText(unsigned version, int code, std::string_view reason, bool keep_alive,
                           bool head) {
  std::string body = std::to_string(code) + " " + std::string(reason) + "\r\n";
  std::string text = (version < 11 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(code) + " " +
                     std::string(reason) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nDate: " + HttpDate() + "\r\nServer: " +
                     kServerName + "\r\n" + ConnectionLine(keep_alive, version) + "\r\n";
  if (!head) text += body;
  return text;
}

// Returns 400 for ambiguous body framing, 413 for a body over the limit, 0
// when the request may go on.
int CheckFraming(const Parser& parser, uint64_t max_body) {
  const auto& fields = parser.get().base();
  size_t lengths = fields.count(http::field::content_length);
  size_t encodings = fields.count(http::field::transfer_encoding);
  if (lengths > 1 || encodings > 1 || (lengths > 0 && encodings > 0)) return 400;
  if (encodings == 1 && !IEquals(Trim(fields[http::field::transfer_encoding]), "chunked")) {
    return 400;
  }
  uint64_t limit = std::min<uint64_t>(max_body, UINT32_MAX);
  if (parser.content_length() && *parser.content_length() > limit) return 413;
  return 0;
}

std::string_view ReasonOf(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// How long a request may wait on its client, for its body or for its answer:
// a fixed allowance plus the time its bytes take at the minimum rate. Only
// time spent waiting in reads or writes counts, so a slow extension does not
// use up the client's allowance.
class ClientBudget {
 public:
  using Clock = std::chrono::steady_clock;

  ClientBudget() = default;
  // `length`: the bytes the allowance is for, known in advance; nullopt: the
  // allowance grows with the bytes moved so far.
  ClientBudget(std::chrono::milliseconds base, uint64_t min_rate, std::optional<uint64_t> length)
      : base_(base), min_rate_(min_rate), growing_(!length), credit_(length.value_or(0)) {}

  // The expiry of the next read or write: `idle` from now, or sooner when the
  // allowance runs out (at once when it has).
  Clock::time_point Expiry(std::chrono::milliseconds idle) const {
    using Seconds = std::chrono::duration<double>;
    double allowance = Seconds(base_).count() + static_cast<double>(credit_) / static_cast<double>(min_rate_);
    double left = allowance - Seconds(waited_).count();
    auto now = Clock::now();
    if (left >= Seconds(idle).count()) return now + idle;
    return now + std::chrono::duration_cast<Clock::duration>(Seconds(std::max(left, 0.0)));
  }

  // Counts a read or write that began at `began` and moved `bytes`.
  void Spent(Clock::time_point began, uint64_t bytes) {
    waited_ += Clock::now() - began;
    if (growing_) credit_ += bytes;
  }

 private:
  std::chrono::milliseconds base_{0};
  uint64_t min_rate_ = 1;
  bool growing_ = true;
  uint64_t credit_ = 0;
  Clock::duration waited_{0};
};

// ---------------------------------------------------------------------------
// One request between its complete header and its answer.

enum class Framing { kNone, kLength, kChunked, kClose };

struct RequestState {
  RequestState(Connection& c, Parser& p) : conn(c), parser(p) {}
  Connection& conn;
  Parser& parser;
  VokControlBlock ecb{};
  std::string method, target, url, path_info, query, content_type, protocol;
  unsigned version = 11;
  bool head = false;
  bool keep_alive = true;

  // Body: `body` holds the preloaded part, or the whole body when it came
  // chunked or is short enough to buffer; `body_offset` is the next byte of
  // it for ReadClient.
  uint64_t body_length = 0;
  bool body_in_memory = false;
  std::string body;
  size_t body_offset = 0;
  uint64_t body_received = 0;  // bytes of a Content-Length body taken from the socket
  ClientBudget body_budget;

  // Answer.
  bool header_called = false;
  std::string pending;  // status line and headers not yet written
  std::string tail;     // the answer's last bytes, left by the worker's flush
  Framing framing = Framing::kNone;
  uint64_t declared_length = 0;
  uint64_t body_written = 0;
  ClientBudget answer_budget;
  int status = 0;
  uint32_t result = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // Fixes the framing and keeps the status line and headers for the first write.
  void PrepareHeader(const std::string& status_text, const std::string& block) {
    header_called = true;
    status = ParseStatusCode(status_text);
    bool no_body = head || (status >= 100 && status < 200) || status == 204 || status == 304;
    if (auto length = FindContentLength(block)) {
      framing = Framing::kLength;
      declared_length = *length;
    } else if (no_body) {
      framing = Framing::kNone;
    } else if (version >= 11) {
      framing = Framing::kChunked;
    } else {
      framing = Framing::kClose;
      keep_alive = false;
    }
    if (conn.shared.stopping) keep_alive = false;
    std::string lines = "Date: " + HttpDate() + "\r\nServer: " + kServerName + "\r\n";
    if (framing == Framing::kChunked) lines += "Transfer-Encoding: chunked\r\n";
    lines += ConnectionLine(keep_alive, version);
    pending = (version < 11 ? "HTTP/1.0 " : "HTTP/1.1 ") + status_text + "\r\n" +
              InsertHostLines(block, lines);
  }

  bool Variable(std::string_view name, std::string& value) const;
};

bool RequestState::Variable(std::string_view name, std::string& value) const {
  using Getter = std::string (*)(const RequestState&);
  static const std::pair<std::string_view, Getter> kVariables[] = {
      {"REQUEST_METHOD", [](const RequestState& r) { return r.method; }},
      {"QUERY_STRING", [](const RequestState& r) { return r.query; }},
      {"PATH_INFO", [](const RequestState& r) { return r.path_info; }},
      {"URL", [](const RequestState& r) { return r.url; }},
      {"CONTENT_LENGTH", [](const RequestState& r) { return std::to_string(r.body_length); }},
      {"CONTENT_TYPE", [](const RequestState& r) { return r.content_type; }},
      {"SERVER_PROTOCOL", [](const RequestState& r) { return r.protocol; }},
      {"REMOTE_ADDR", [](const RequestState& r) { return r.conn.remote_addr; }},
      {"REMOTE_HOST", [](const RequestState& r) { return r.conn.remote_addr; }},
      {"REMOTE_PORT", [](const RequestState& r) { return r.conn.remote_port; }},
      {"SERVER_PORT", [](const RequestState& r) { return r.conn.local_port; }},
      {"SERVER_SOFTWARE", [](const RequestState&) { return std::string(kServerName); }},
  };
  for (const auto& [key, getter] : kVariables) {
    if (name == key) {
      value = getter(*this);
      return true;
    }
  }
  // HTTP_<NAME>: the request header NAME, "_" standing for "-"; repeated
  // headers joined with ", ".
  if (!name.starts_with("HTTP_") || name.size() == 5) return false;
  std::string_view wanted = name.substr(5);
  bool found = false;
  for (const auto& field : parser.get().base()) {
    std::string_view field_name = field.name_string();
    if (field_name.size() != wanted.size()) continue;
    bool same = true;
    for (size_t i = 0; i < wanted.size() && same; ++i) {
      char c = field_name[i] == '-' ? '_' : field_name[i];
      same = std::toupper(static_cast<unsigned char>(c)) == std::toupper(static_cast<unsigned char>(wanted[i]));
    }
    if (!same) continue;
    if (found) value += ", ";
    else value.clear();
    value += std::string(field.value());
    found = true;
  }
  return found;
}

// ---------------------------------------------------------------------------
// The worker's side: the control block's callbacks. Each runs on the worker
// thread; socket work that must wait for the client is handed to the
// connection's I/O thread and waited for.

// Runs `start(done)` on the connection's I/O thread, where it begins one
// asynchronous operation that ends by calling done(ec, bytes); blocks the
// calling worker until then.
template <class Start>
error_code WaitOnIoThread(Connection& conn, Start start) {
  auto promise = std::make_shared<std::promise<error_code>>();
  auto future = promise->get_future();
  net::post(conn.stream.get_executor(), [&start, promise] {
    start([promise](error_code ec, size_t) { promise->set_value(ec); });
  });
  return future.get();
}

RequestState& StateOf(VokConnection c) { return *static_cast<RequestState*>(c); }

VOK_BOOL GetServerVariableCallback(VokConnection c, const char* name, char* buffer,
                                   uint32_t* size) noexcept {
  try {
    std::string value;
    if (name == nullptr || size == nullptr || !StateOf(c).Variable(name, value)) return VOK_FALSE;
    uint32_t needed = static_cast<uint32_t>(value.size() + 1);
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      return VOK_FALSE;
    }
    std::memcpy(buffer, value.c_str(), needed);
    *size = needed;
    return VOK_TRUE;
  } catch (...) {
    return VOK_FALSE;
  }
}

VOK_BOOL ReadClientCallback(VokConnection c, void* buffer, uint32_t* size) noexcept {
  try {
    RequestState& r = StateOf(c);
    if (size == nullptr) return VOK_FALSE;
    uint32_t wanted = *size;
    *size = 0;
    if (wanted == 0) return VOK_TRUE;
    // The part of the body already in memory comes first.
    if (r.body_offset < r.body.size()) {
      size_t n = std::min<size_t>(wanted, r.body.size() - r.body_offset);
      std::memcpy(buffer, r.body.data() + r.body_offset, n);
      r.body_offset += n;
      *size = static_cast<uint32_t>(n);
      return VOK_TRUE;
    }
    if (r.body_in_memory || r.body_received >= r.body_length) return VOK_TRUE;  // end of body
    if (r.conn.broken) return VOK_FALSE;
    size_t n = static_cast<size_t>(std::min<uint64_t>(wanted, r.body_length - r.body_received));
    // The parser writes the body bytes straight into the extension's buffer.
    // Each read waits at most the idle deadline, and all of them together
    // the whole body's allowance; past it the connection is closed.
    auto& body = r.parser.get().body();
    size_t got = 0;
    while (got == 0) {
      auto began = ClientBudget::Clock::now();
      error_code ec = WaitOnIoThread(r.conn, [&](auto done) {
        body.data = static_cast<char*>(buffer);
        body.size = n;
        body.more = true;
        r.conn.stream.expires_at(r.body_budget.Expiry(r.conn.shared.options.body_timeout));
        http::async_read_some(r.conn.stream, r.conn.buffer, r.parser, std::move(done));
      });
      got = n - body.size;
      body.data = nullptr;
      r.body_budget.Spent(began, got);
      if (ec == http::error::need_buffer) ec = {};
      if (ec || (got == 0 && r.parser.is_done())) {
        r.conn.broken = true;
        return VOK_FALSE;
      }
    }
    r.body_received += got;
    *size = static_cast<uint32_t>(got);
    return VOK_TRUE;
  } catch (...) {
    return VOK_FALSE;
  }
}

// The one place the host reads errno: the error of the socket call just made.
error_code LastSocketError() { return error_code(errno, boost::system::system_category()); }

// Sends what the socket buffer takes of `parts` at once, without waiting, and
// drops the bytes sent from the front of `parts`. Returns the count sent; `ec`
// is set when the send failed for another reason than a full buffer.
size_t SendNow(int fd, beast::buffers_suffix<std::vector<net::const_buffer>>& parts, error_code& ec) {
  size_t sent = 0;
  for (;;) {
    iovec iov[8];
    int count = 0;
    size_t wanted = 0;
    for (auto it = net::buffer_sequence_begin(parts); it != net::buffer_sequence_end(parts) && count < 8; ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      wanted += b.size();
      ++count;
    }
    if (count == 0) return sent;
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      error_code error = LastSocketError();
      if (error == net::error::interrupted) continue;
      if (error != net::error::would_block && error != net::error::try_again) ec = error;
      return sent;
    }
    parts.consume(static_cast<size_t>(n));
    sent += static_cast<size_t>(n);
    // A short send means the buffer is full now.
    if (static_cast<size_t>(n) < wanted) return sent;
  }
}

// Writes `parts` from the worker thread. While the worker runs the request,
// the connection's coroutine waits for it and no read, write or deadline is
// pending on the stream, so the worker may send on the socket itself: the
// bytes go out at once while the socket buffer takes them. Only the rest, once
// the buffer is full, goes through the I/O thread, where the write waits at most
// the write deadline and all writes of the answer together its allowance.
// Past either the connection is closed. `bytes` is what the allowance grows by.
error_code WriteFromWorker(RequestState& r, std::vector<net::const_buffer> buffers, uint64_t bytes) {
  Connection& conn = r.conn;
  beast::buffers_suffix<std::vector<net::const_buffer>> parts(std::move(buffers));
  auto began = ClientBudget::Clock::now();
  // Send what the socket takes now.
  error_code ec;
  SendNow(conn.stream.socket().native_handle(), parts, ec);
  // Wait on the I/O thread for the socket to take the rest.
  if (!ec && net::buffer_size(parts) > 0) {
    ec = WaitOnIoThread(conn, [&](auto done) {
      conn.stream.expires_at(r.answer_budget.Expiry(conn.shared.options.write_timeout));
      net::async_write(conn.stream, parts, std::move(done));
    });
  }
  r.answer_budget.Spent(began, bytes);
  if (ec) conn.broken = true;
  return ec;
}

VOK_BOOL WriteClientCallback(VokConnection c, const void* buffer, uint32_t* bytes) noexcept {
  try {
    RequestState& r = StateOf(c);
    if (bytes == nullptr) return VOK_FALSE;
    // Body bytes without a header call go out after a bare "200 OK".
    if (!r.header_called) r.PrepareHeader("200 OK", "");
    if (r.conn.broken) return VOK_FALSE;
    uint32_t n = *bytes;
    r.body_written += n;
    if (r.head || r.framing == Framing::kNone) return VOK_TRUE;  // an answer without body
    if (n == 0 && r.pending.empty()) return VOK_TRUE;
    // The waiting header, then the bytes (as one chunk when chunked), in one write.
    char size_line[32];
    std::vector<net::const_buffer> parts;
    parts.reserve(4);
    if (!r.pending.empty()) parts.push_back(net::buffer(r.pending));
    if (n > 0 && r.framing == Framing::kChunked) {
      int len = std::snprintf(size_line, sizeof size_line, "%x\r\n", static_cast<unsigned>(n));
      parts.push_back(net::buffer(size_line, static_cast<size_t>(len)));
    }
    if (n > 0) parts.push_back(net::buffer(buffer, n));
    if (n > 0 && r.framing == Framing::kChunked) parts.push_back(net::buffer("\r\n", 2));
    error_code ec = WriteFromWorker(r, std::move(parts), n);
    r.pending.clear();
    return ec ? VOK_FALSE : VOK_TRUE;
  } catch (...) {
    return VOK_FALSE;
  }
}

VOK_BOOL ServerSupportCallback(VokConnection c, uint32_t request, void* buffer, uint32_t*,
                               uint32_t*) noexcept {
  try {
    RequestState& r = StateOf(c);
    if (request != VOK_REQ_SEND_RESPONSE_HEADER || buffer == nullptr || r.header_called) {
      return VOK_FALSE;
    }
    const auto* header = static_cast<const VokResponseHeader*>(buffer);
    std::string status = header->status ? std::string(header->status, header->status_len) : "200 OK";
    std::string block = header->headers ? std::string(header->headers, header->headers_len) : "";
    // The header goes out with the first body bytes, or when the extension returns.
    r.PrepareHeader(status, block);
    return r.conn.broken ? VOK_FALSE : VOK_TRUE;
  } catch (...) {
    return VOK_FALSE;
  }
}

// ---------------------------------------------------------------------------
// The connection's side: coroutines on the connection's I/O thread.

// Runs `job` on a worker thread; the coroutine resumes on its I/O thread once the
// job has returned.
template <class Job>
net::awaitable<void> RunOnWorker(WorkerPool& pool, Job job) {
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [&pool, &job](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        pool.Submit([&job, waiting] {
          job();
          auto executor = net::get_associated_executor(*waiting);
          net::post(executor, std::move(*waiting));
        });
      },
      net::use_awaitable);
}

net::awaitable<error_code> WriteText(Connection& c, const std::string& text) {
  error_code ec;
  c.stream.expires_after(c.shared.options.write_timeout);
  co_await net::async_write(c.stream, net::buffer(text), net::redirect_error(net::use_awaitable, ec));
  if (ec) c.broken = true;
  co_return ec;
}

// Reads body bytes into [data, data + size) until it is full or the body
// ends, each read within the idle deadline and all within `budget`. Returns
// the count read, or nullopt when the read failed.
net::awaitable<std::optional<size_t>> ReadBody(Connection& c, Parser& parser, ClientBudget& budget,
                                               char* data, size_t size) {
  auto& body = parser.get().body();
  size_t filled = 0;
  while (filled < size && !parser.is_done()) {
    body.data = data + filled;
    body.size = size - filled;
    body.more = true;
    error_code ec;
    auto began = ClientBudget::Clock::now();
    c.stream.expires_at(budget.Expiry(c.shared.options.body_timeout));
    co_await http::async_read_some(c.stream, c.buffer, parser, net::redirect_error(net::use_awaitable, ec));
    budget.Spent(began, size - body.size - filled);
    filled = size - body.size;
    body.data = nullptr;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      c.broken = true;
      co_return std::nullopt;
    }
  }
  co_return filled;
}

void Log(const Connection& c, const RequestState& r, int status, uint64_t bytes) {
  ProcessMetrics().Answered(r.path_info, status, r.body_length, bytes, std::chrono::steady_clock::now() - r.started);
  if (!c.shared.log.enabled()) return;
  const auto& fields = r.parser.get().base();
  AccessRecord record;
  record.remote_addr = c.remote_addr;
  record.request_line = r.method + " " + r.target + " " + r.protocol;
  record.status = status;
  record.body_bytes = bytes;
  record.referer = std::string(fields[http::field::referer]);
  record.user_agent = std::string(fields[http::field::user_agent]);
  c.shared.log.Write(record);
}

// Sends an answer of the host's own and logs it.
net::awaitable<void> SendHostAnswer(Connection& c, RequestState& r, int code) {
  std::string text = HostAnswerText(r.version, code, ReasonOf(code), r.keep_alive, r.head);
  co_await WriteText(c, text);
  ProcessMetrics().Refused(RefusalOfStatus(code));
  Log(c, r, code, r.head ? 0 : std::to_string(code).size() + ReasonOf(code).size() + 3);
}

// Sends, from the worker as the extension returns, what it left unsent: the
// header of an answer without body, the end of a chunked body, or the host's
// 404 when nothing was sent. They go out in one direct send; what the socket
// does not take at once stays in `tail` for the connection's coroutine, so
// that the worker is not held by a slow reader.
void FlushOnWorker(RequestState& r) {
  Connection& c = r.conn;
  if (!r.header_called && r.result != HSE_STATUS_SUCCESS) {
    r.status = 404;
    r.tail = HostAnswerText(r.version, 404, ReasonOf(404), r.keep_alive, r.head);
    r.body_written = r.head ? 0 : std::to_string(404).size() + ReasonOf(404).size() + 3;
  } else {
    if (!r.header_called) r.PrepareHeader("200 OK", "");
    r.tail = std::move(r.pending);
    if (r.framing == Framing::kChunked) r.tail += "0\r\n\r\n";
    // A body shorter or longer than announced leaves the stream out of step.
    if (r.framing == Framing::kLength && !r.head && r.body_written != r.declared_length) {
      r.keep_alive = false;
    }
    if (r.head) r.body_written = 0;
  }
  if (c.broken || r.tail.empty()) return;
  std::vector<net::const_buffer> whole{net::buffer(std::string_view(r.tail))};
  beast::buffers_suffix<std::vector<net::const_buffer>> parts(std::move(whole));
  error_code ec;
  size_t sent = SendNow(c.stream.socket().native_handle(), parts, ec);
  if (ec) c.broken = true;
  r.tail.erase(0, sent);
}

// Writes what the worker's flush left, then logs the answer.
net::awaitable<void> FinishAnswer(Connection& c, RequestState& r) {
  if (!r.tail.empty() && !c.broken) co_await WriteText(c, r.tail);
  Log(c, r, r.status, r.body_written);
}

// Serves one request whose header has been read. Returns true when the
// connection may carry the next request.
net::awaitable<bool> ServeRequest(Connection& c, Parser& parser) {
  const Options& options = c.shared.options;
  const auto& request = parser.get();
  RequestState r(c, parser);
  r.version = request.version() < 11 ? 10 : 11;
  r.protocol = r.version < 11 ? "HTTP/1.0" : "HTTP/1.1";
  r.method = std::string(request.method_string());
  r.target = std::string(request.target());
  r.head = request.method() == http::verb::head;
  r.keep_alive = parser.keep_alive() && !c.shared.stopping;
  r.content_type = std::string(request[http::field::content_type]);
  bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;

  // Refuse ambiguous framing and an oversized body before anything is read.
  if (int code = CheckFraming(parser, options.max_body)) {
    r.keep_alive = false;
    co_await SendHostAnswer(c, r, code);
    co_return false;
  }

  // Find the request path under the mount prefix.
  SplitTarget(r.target, r.url, r.query);
  std::string decoded;
  bool decoded_ok = PercentDecode(r.url, decoded);
  std::optional<std::string> path_info;
  if (decoded_ok) path_info = StripMount(options.mount, decoded);
  if (!path_info) {
    if (has_body) r.keep_alive = false;
    co_await SendHostAnswer(c, r, decoded_ok ? 404 : 400);
    co_return r.keep_alive && !c.broken;
  }
  r.path_info = std::move(*path_info);

  // Tell a client that waits for it to send the body.
  if (has_body && r.version >= 11 && IEquals(request[http::field::expect], "100-continue")) {
    if (co_await WriteText(c, kContinue)) co_return false;
  }

  // Read the body, or its start, before a worker is taken. A chunked body is
  // read whole, so that its length can be announced; its allowance grows with
  // the bytes received.
  if (parser.chunked()) {
    uint64_t limit = std::min<uint64_t>(options.max_body, UINT32_MAX);
    r.body_budget = ClientBudget(options.body_timeout, options.min_rate, std::nullopt);
    while (!parser.is_done()) {
      size_t old = r.body.size();
      r.body.resize(old + kChunkedStep);
      auto got = co_await ReadBody(c, parser, r.body_budget, r.body.data() + old, kChunkedStep);
      if (!got) co_return false;
      r.body.resize(old + *got);
      if (r.body.size() > limit) {
        r.keep_alive = false;
        co_await SendHostAnswer(c, r, 413);
        co_return false;
      }
    }
    r.body_in_memory = true;
    r.body_length = r.body.size();
    r.body_offset = std::min(r.body.size(), kPreloadLimit);
  } else {
    // A body up to --buffer-body is read whole; of a longer one only the
    // preloaded part, the rest coming through ReadClient on the worker. The
    // whole body has one allowance for its announced length.
    r.body_length = parser.content_length().value_or(0);
    r.body_budget = ClientBudget(options.body_timeout, options.min_rate, r.body_length);
    r.body_in_memory = r.body_length <= options.buffer_body;
    // The memory grows with the bytes received, not with the announced length.
    size_t ahead = static_cast<size_t>(r.body_in_memory ? r.body_length
                                                        : std::min<uint64_t>(r.body_length, kPreloadLimit));
    while (r.body.size() < ahead) {
      size_t old = r.body.size();
      size_t step = std::min(ahead - old, kChunkedStep);
      r.body.resize(old + step);
      auto got = co_await ReadBody(c, parser, r.body_budget, r.body.data() + old, step);
      if (!got || *got != step) co_return false;
    }
    r.body_received = r.body.size();
    r.body_offset = std::min(r.body.size(), kPreloadLimit);
  }
  r.answer_budget = ClientBudget(options.write_timeout, options.min_rate, std::nullopt);

  // Hand the request to the extension on a worker thread.
  r.ecb.cbSize = sizeof(VokControlBlock);
  r.ecb.ConnID = &r;
  r.ecb.lpszMethod = r.method.c_str();
  r.ecb.lpszQueryString = r.query.c_str();
  r.ecb.lpszPathInfo = r.path_info.c_str();
  r.ecb.cbTotalBytes = static_cast<uint32_t>(r.body_length);
  r.ecb.cbAvailable = static_cast<uint32_t>(r.body_offset);
  r.ecb.lpbData = reinterpret_cast<const unsigned char*>(r.body.data());
  r.ecb.lpszContentType = r.content_type.c_str();
  r.ecb.GetServerVariable = GetServerVariableCallback;
  r.ecb.WriteClient = WriteClientCallback;
  r.ecb.ReadClient = ReadClientCallback;
  r.ecb.ServerSupportFunction = ServerSupportCallback;
  auto waiting = ProcessMetrics().TrackWaiting();
  co_await RunOnWorker(*c.shared.pool, [&r, &c, &waiting] {
    waiting.End();
    r.result = c.shared.extension.Serve(&r.ecb);
    FlushOnWorker(r);
  });

  // Finish the answer.
  co_await FinishAnswer(c, r);
  if (!r.keep_alive || c.broken) co_return false;

  // Skip the body bytes the extension left unread, so that the next request
  // starts at its first byte; they get an allowance of their own.
  std::string scratch(std::min<uint64_t>(r.body_length - r.body_received, kChunkedStep), '\0');
  ClientBudget skip_budget(options.body_timeout, options.min_rate, r.body_length - r.body_received);
  while (!r.body_in_memory && r.body_received < r.body_length) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(scratch.size(), r.body_length - r.body_received));
    auto got = co_await ReadBody(c, parser, skip_budget, scratch.data(), n);
    if (!got || *got == 0) co_return false;
    r.body_received += *got;
  }
  co_return true;
}

// Keeps a count up for the lifetime of a scope.
class CountedScope {
 public:
  CountedScope(std::atomic<int>& count, bool add) : count_(count) {
    if (add) count_.fetch_add(1);
  }
  ~CountedScope() { count_.fetch_sub(1); }
  CountedScope(const CountedScope&) = delete;
  CountedScope& operator=(const CountedScope&) = delete;

 private:
  std::atomic<int>& count_;
};

// Closes after the last answer: send FIN, then read and drop what the client
// still sends for a moment, so that unread request bytes do not turn the
// close into a reset that destroys the answer in flight.
net::awaitable<void> LingeringClose(Connection& c) {
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  char scratch[16 * 1024];
  size_t dropped = 0;
  while (!ec && dropped < (1u << 20)) {
    c.stream.expires_after(std::chrono::seconds(2));
    size_t n = co_await c.stream.async_read_some(net::buffer(scratch), net::redirect_error(net::use_awaitable, ec));
    dropped += n;
  }
  c.stream.socket().close(ec);
}

net::awaitable<void> ServeConnection(Shared& shared, tcp::socket socket) {
  auto tracked_connection = ProcessMetrics().TrackConnection();  // first in, so it drops after the bound's count
  CountedScope open(shared.connections, false);  // counted up by the accept loop
  Connection c(shared, std::move(socket));
  error_code ec;
  c.stream.socket().set_option(tcp::no_delay(true), ec);
  if (auto remote = c.stream.socket().remote_endpoint(ec); !ec) {
    c.remote_addr = remote.address().to_string();
    c.remote_port = std::to_string(remote.port());
  }
  if (auto local = c.stream.socket().local_endpoint(ec); !ec) c.local_port = std::to_string(local.port());

  for (bool first = true;; first = false) {
    // Wait for the next request: a keep-alive connection may stay silent up
    // to the idle deadline.
    if (!first && c.buffer.size() == 0) {
      c.stream.expires_after(shared.options.idle_timeout);
      size_t n = co_await c.stream.async_read_some(c.buffer.prepare(4096), net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      c.buffer.commit(n);
    }

    // Read the header within the header deadline.
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(kHeaderLimit);
    c.stream.expires_after(shared.options.header_timeout);
    co_await http::async_read_header(c.stream, c.buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (malformed) {
        int code = ec == http::error::header_limit ? 431 : 400;
        co_await WriteText(c, HostAnswerText(11, code, ReasonOf(code), false, false));
        RecordRefusal(shared.log, c.remote_addr, RefusalOfStatus(code));
      }
      break;
    }

    // From here the request is in flight; once shutdown has begun, none starts.
    CountedScope busy(shared.in_flight, true);
    auto tracked_request = ProcessMetrics().TrackRequest();
    if (shared.stopping) break;
    if (!co_await ServeRequest(c, parser)) break;
  }
  co_await LingeringClose(c);
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

// The number of I/O threads: --io-threads, or one per processor, at most 16.
int IoThreads(const Options& options) {
  if (options.io_threads > 0) return options.io_threads;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
}

// Each I/O thread runs an I/O context of its own, so that the threads do not
// contend for one scheduler's lock; connections go to them in turn.
std::vector<std::unique_ptr<net::io_context>> MakeContexts(int count) {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (int i = 0; i < count; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
  return contexts;
}

}  // namespace

struct Server::Impl {
  Impl(const Options& options, const Extension& extension, const AccessLog& log)
      : shared(options, extension, log) {}

  net::io_context& NextContext() {
    next = (next + 1) % contexts.size();
    return *contexts[next];
  }

  net::awaitable<void> AcceptLoop() {
    for (;;) {
      tcp::socket socket(NextContext().get_executor());
      error_code ec;
      co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open() || ec == net::error::operation_aborted) co_return;
        // Out of descriptors, or a client gone before its accept: pause, go on.
        net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      // Beyond the bound on open connections a client is closed at once.
      if (shared.connections.fetch_add(1) >= shared.options.max_connections) {
        shared.connections.fetch_sub(1);
        RecordRefusal(shared.log, socket.remote_endpoint(ec).address().to_string(), Refusal::kConnectionLimit);
        socket.close(ec);
        continue;
      }
      auto executor = socket.get_executor();
      net::co_spawn(executor, ServeConnection(shared, std::move(socket)), net::detached);
    }
  }

  Shared shared;
  std::vector<std::unique_ptr<net::io_context>> contexts = MakeContexts(IoThreads(shared.options));
  size_t next = 0;  // the context of the last connection; used by the accept loop alone, on context 0
  tcp::acceptor acceptor{contexts[0]->get_executor()};
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

Server::Server(const Options& options, const Extension& extension, const AccessLog& log)
    : impl_(std::make_unique<Impl>(options, extension, log)) {}

Server::~Server() {
  if (!impl_->threads.empty()) Shutdown();
}

bool Server::Listen(std::string& error) {
  const Options& options = impl_->shared.options;
  error_code ec;
  tcp::resolver resolver(*impl_->contexts[0]);
  auto results = resolver.resolve(options.listen_host, options.listen_port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    error = "cannot resolve " + options.listen_host + ": " + ec.message();
    return false;
  }
  tcp::endpoint endpoint = results.begin()->endpoint();
  auto& acceptor = impl_->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + FormatEndpoint(endpoint) + ": " + ec.message();
    return false;
  }
  return true;
}

std::string Server::LocalAddress() const {
  error_code ec;
  return FormatEndpoint(impl_->acceptor.local_endpoint(ec));
}

void Server::Start() {
  const Options& options = impl_->shared.options;
  impl_->shared.pool = std::make_unique<WorkerPool>(options.workers);
  for (auto& context : impl_->contexts) {
    impl_->work.push_back(net::make_work_guard(*context));
    impl_->threads.emplace_back([&context] { context->run(); });
  }
  net::co_spawn(impl_->acceptor.get_executor(), impl_->AcceptLoop(), net::detached);
}

bool Server::Shutdown() {
  Shared& shared = impl_->shared;
  // Stop accepting; requests already read go on.
  shared.stopping = true;
  net::post(impl_->acceptor.get_executor(), [this] {
    error_code ec;
    impl_->acceptor.close(ec);
  });
  // Wait for the requests in flight, up to the deadline.
  auto deadline = std::chrono::steady_clock::now() + shared.options.shutdown_timeout;
  while (shared.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (shared.in_flight.load() > 0) return false;
  // Stop the I/O threads, then the idle workers.
  impl_->work.clear();
  for (auto& context : impl_->contexts) context->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  shared.pool.reset();
  return true;
}

}  // namespace host
