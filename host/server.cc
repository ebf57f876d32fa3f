#include "host/server.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/answer_backlog.h"
#include "host/budget.h"
#include "host/http_text.h"
#include "host/request_body.h"
#include "host/worker_pool.h"

namespace host {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using beast::error_code;

constexpr size_t kPreloadLimit = 48 * 1024;      // body bytes handed to the extension with the request
constexpr size_t kBodyStep = 64 * 1024;          // body bytes received at once
constexpr size_t kReadStep = 64 * 1024;          // socket bytes read at once into a connection's buffer
constexpr size_t kHandBackBytes = 256 * 1024;    // answer bytes a worker leaves to the I/O thread
constexpr size_t kShortestChunkTail = 5;         // "0\r\n\r\n": what is left of a chunked body at least
constexpr auto kLingerRead = std::chrono::seconds(2);  // the lingering close's wait for each read
// How long a body waits for memory when the server's budget is spent, and
// how often it looks again, before it gets 503.
constexpr auto kMemoryWait = std::chrono::seconds(2);
constexpr auto kMemoryWaitStep = std::chrono::milliseconds(5);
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
  ByteBudget memory{options.memory_budget};
  ByteBudget body_memory{options.memory_budget / 4 * 3};
  ByteBudget spool{options.spool_budget};
  // Open connections by client address, when they are bounded per address.
  std::mutex by_address_mutex;
  std::unordered_map<std::string, int> by_address;

  RequestBody::Limits BodyLimits() {
    return RequestBody::Limits{&memory, &body_memory, &spool, options.spool_dir, options.buffer_body};
  }
  AnswerBacklog::Limits BacklogLimits() {
    return AnswerBacklog::Limits{&memory, &spool, options.spool_dir, kHandBackBytes};
  }
};

// One client connection. Its stream's executor is that of an I/O context run
// by one I/O thread alone: the connection's coroutine and every operation a
// worker asks for run on that thread, one at a time.
struct Connection {
  Connection(Shared& s, tcp::socket socket)
      : shared(s), stream(std::move(socket)), buffer(s.options.header_limit), buffer_share(s.memory) {}
  Shared& shared;
  beast::tcp_stream stream;
  // Received bytes not parsed yet: a header, chunk lines, a trailer, the
  // start of a pipelined request. Never more than --header-limit; its
  // memory counts against the server's budget.
  beast::flat_buffer buffer;
  Reservation buffer_share;
  std::string remote_addr;
  std::string remote_port;
  std::string local_port;
  bool broken = false;  // a read or write failed: the connection is closed after this request
};

// ---------------------------------------------------------------------------
// One request between its complete header and its answer.

enum class Framing { kNone, kLength, kChunked, kClose };

struct RequestState {
  RequestState(Connection& c, Parser& p)
      : conn(c), parser(p), body(c.shared.BodyLimits()), backlog(c.shared.BacklogLimits()) {}
  Connection& conn;
  Parser& parser;
  VokControlBlock ecb{};
  std::string method, target, url, path_info, query, content_type, protocol;
  unsigned version = 11;
  bool head = false;
  bool keep_alive = true;

  // Body: received whole before a worker takes the request; `body_offset`
  // is the next byte of it for ReadClient.
  RequestBody body;
  uint64_t body_length = 0;
  uint64_t body_offset = 0;
  ClientBudget body_budget;

  // Answer.
  bool header_called = false;
  std::string pending;  // status line and headers not yet written
  // Answer bytes the socket did not take yet, left by the worker for the
  // I/O thread.
  AnswerBacklog backlog;
  Framing framing = Framing::kNone;
  uint64_t declared_length = 0;
  uint64_t body_written = 0;
  ClientBudget answer_budget;
  int status = 0;
  uint32_t result = 0;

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
// calling worker until then. Returns the error and sets `moved` to the bytes.
template <class Start>
error_code WaitOnIoThread(Connection& conn, size_t& moved, Start start) {
  auto promise = std::make_shared<std::promise<std::pair<error_code, size_t>>>();
  auto future = promise->get_future();
  net::post(conn.stream.get_executor(), [&start, promise] {
    start([promise](error_code ec, size_t n) { promise->set_value({ec, n}); });
  });
  auto [ec, n] = future.get();
  moved = n;
  return ec;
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

// The body came whole before the request took a worker: ReadClient never
// waits on the client.
VOK_BOOL ReadClientCallback(VokConnection c, void* buffer, uint32_t* size) noexcept {
  try {
    RequestState& r = StateOf(c);
    if (size == nullptr) return VOK_FALSE;
    uint32_t wanted = *size;
    *size = 0;
    if (wanted == 0 || r.body_offset >= r.body.size()) return VOK_TRUE;  // end of body
    long n = r.body.Read(r.body_offset, static_cast<char*>(buffer), wanted);
    if (n < 0) return VOK_FALSE;
    r.body_offset += static_cast<uint64_t>(n);
    *size = static_cast<uint32_t>(n);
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

// Sends what the socket takes of the backlog now, without waiting.
error_code SendBacklogNow(int fd, AnswerBacklog& backlog) {
  error_code ec;
  for (;;) {
    bool failed = false;
    std::string_view front = backlog.Front(failed);
    if (failed) return net::error::fault;
    if (front.empty()) return ec;
    std::vector<net::const_buffer> one{net::buffer(front)};
    beast::buffers_suffix<std::vector<net::const_buffer>> parts(std::move(one));
    size_t sent = SendNow(fd, parts, ec);
    backlog.Consume(sent);
    if (ec || sent < front.size()) return ec;
  }
}

// Writes the backlog, then `parts`, through the I/O thread, a step at a
// time: each step waits at most the write deadline from now and the
// answer's allowance, which the bytes sent earn. Past either the connection
// is closed.
error_code WriteWaiting(RequestState& r, beast::buffers_suffix<std::vector<net::const_buffer>>& parts) {
  Connection& conn = r.conn;
  error_code ec;
  auto step = [&](auto buffers, size_t& n) {
    auto began = ClientBudget::Clock::now();
    ec = WaitOnIoThread(conn, n, [&](auto done) {
      conn.stream.expires_at(r.answer_budget.Expiry(conn.shared.options.write_timeout));
      conn.stream.async_write_some(buffers, std::move(done));
    });
    r.answer_budget.Spent(began, n);
  };
  while (!ec && !r.backlog.empty()) {
    bool failed = false;
    std::string_view front = r.backlog.Front(failed);
    if (failed) return net::error::fault;
    size_t n = 0;
    step(net::buffer(front), n);
    r.backlog.Consume(n);
  }
  while (!ec && net::buffer_size(parts) > 0) {
    size_t n = 0;
    step(parts, n);
    parts.consume(n);
  }
  return ec;
}

// Writes `buffers` from the worker thread. While the worker runs the request,
// the connection's coroutine waits for it and no read, write or deadline is
// pending on the stream, so the worker may send on the socket itself: the
// bytes go out at once while the socket buffer takes them. What it does not
// take goes to the backlog for the I/O thread and the worker goes on; only
// when neither memory nor spool can take more does the worker wait for the
// client.
error_code WriteFromWorker(RequestState& r, std::vector<net::const_buffer> buffers) {
  Connection& conn = r.conn;
  int fd = conn.stream.socket().native_handle();
  beast::buffers_suffix<std::vector<net::const_buffer>> parts(std::move(buffers));
  // Bytes left earlier go first.
  error_code ec = SendBacklogNow(fd, r.backlog);
  if (!ec && r.backlog.empty()) SendNow(fd, parts, ec);
  if (!ec && net::buffer_size(parts) > 0) {
    std::string rest;
    rest.reserve(net::buffer_size(parts));
    for (auto it = net::buffer_sequence_begin(parts); it != net::buffer_sequence_end(parts); ++it) {
      net::const_buffer b = *it;
      rest.append(static_cast<const char*>(b.data()), b.size());
    }
    if (!r.backlog.Append(rest.data(), rest.size())) ec = WriteWaiting(r, parts);
  }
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
    error_code ec = WriteFromWorker(r, std::move(parts));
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

// Writes `text`, a step at a time: each step waits at most the write
// deadline from now and all of them together the allowance of `budget`,
// which the bytes sent earn.
net::awaitable<error_code> WriteText(Connection& c, std::string_view text, ClientBudget& budget) {
  error_code ec;
  while (!ec && !text.empty()) {
    auto began = ClientBudget::Clock::now();
    c.stream.expires_at(budget.Expiry(c.shared.options.write_timeout));
    size_t n = co_await c.stream.async_write_some(net::buffer(text), net::redirect_error(net::use_awaitable, ec));
    budget.Spent(began, n);
    text.remove_prefix(n);
  }
  if (ec) c.broken = true;
  co_return ec;
}

// Writes a short text of the host's own with an allowance of its own.
net::awaitable<error_code> WriteText(Connection& c, std::string_view text) {
  ClientBudget budget(c.shared.options.write_timeout, c.shared.options.min_rate);
  co_return co_await WriteText(c, text, budget);
}

// Reads once from the socket into the connection's buffer, within `expiry`.
// The buffer's growth is taken from the server's memory budget first:
// no_buffer_space when the budget is spent, buffer_overflow when the buffer
// is at --header-limit.
net::awaitable<error_code> ReadMore(Connection& c, ClientBudget::Clock::time_point expiry) {
  size_t room = c.buffer.max_size() - c.buffer.size();
  if (room == 0) co_return http::error::buffer_overflow;
  size_t want = std::min(room, std::max<size_t>(512, std::min(kReadStep, c.buffer.capacity() - c.buffer.size())));
  // Take at most what the buffer may grow to before it grows.
  size_t most = std::min(c.buffer.max_size(), std::max(c.buffer.capacity(), c.buffer.size() + want) * 2);
  if (c.buffer.size() + want > c.buffer.capacity() && !c.buffer_share.Resize(std::max(c.buffer_share.size(), most))) {
    co_return net::error::no_buffer_space;
  }
  auto area = c.buffer.prepare(want);
  c.buffer_share.Resize(c.buffer.capacity());
  error_code ec;
  c.stream.expires_at(expiry);
  size_t n = co_await c.stream.async_read_some(area, net::redirect_error(net::use_awaitable, ec));
  c.buffer.commit(n);
  co_return ec;
}

// Gives back the memory of an empty connection buffer while the connection waits.
void ShrinkBuffer(Connection& c) {
  if (c.buffer.size() != 0) return;
  c.buffer.shrink_to_fit();
  c.buffer_share.Resize(c.buffer.capacity());
}

// Reads a request header within `expiry`; `raw` receives its bytes as sent.
net::awaitable<error_code> ReadHeader(Connection& c, Parser& parser, ClientBudget::Clock::time_point expiry,
                                      std::string& raw) {
  parser.eager(false);
  for (;;) {
    if (c.buffer.size() > 0) {
      error_code ec;
      auto data = c.buffer.data();
      size_t used = parser.put(data, ec);
      if (parser.is_header_done()) {
        raw.assign(static_cast<const char*>(data.data()), used);
        c.buffer.consume(used);
        co_return error_code();
      }
      c.buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
    }
    error_code ec = co_await ReadMore(c, expiry);
    if (ec == net::error::eof) co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    if (ec) co_return ec;
  }
}

// Parses body bytes from the connection's buffer into the parser's body
// area, reading from the socket within `expiry` when it needs more. Returns
// once some bytes are stored, the body area is full (need_buffer) or the
// message ends. A chunk line or trailer longer than the buffer is bad_chunk.
net::awaitable<error_code> ReadBodySome(Connection& c, Parser& parser, ClientBudget::Clock::time_point expiry) {
  parser.eager(true);
  for (;;) {
    // The parser of Boost 1.81 must not see the end of a chunked body in
    // pieces shorter than the shortest end, or one of its assertions fails;
    // a complete message always leaves at least that much to parse.
    bool too_short = parser.chunked() && c.buffer.size() < kShortestChunkTail;
    if (c.buffer.size() > 0 && !too_short) {
      error_code ec;
      size_t used = parser.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      if (ec != http::error::need_more) co_return ec;
      if (c.buffer.size() == c.buffer.max_size()) co_return http::error::bad_chunk;
    }
    error_code ec = co_await ReadMore(c, expiry);
    if (ec == net::error::eof) co_return http::error::partial_message;
    if (ec == http::error::buffer_overflow) co_return http::error::bad_chunk;
    if (ec) co_return ec;
  }
}

// Reads body bytes into [data, data + size) until it is full or the body
// ends, each read within the idle deadline and all within `budget`. Sets
// `filled` to the count read; returns the error that ended the read.
net::awaitable<error_code> ReadBody(Connection& c, Parser& parser, ClientBudget& budget, char* data,
                                    size_t size, size_t& filled) {
  auto& body = parser.get().body();
  filled = 0;
  error_code ec;
  while (!ec && filled < size && !parser.is_done()) {
    body.data = data + filled;
    body.size = size - filled;
    body.more = true;
    auto began = ClientBudget::Clock::now();
    ec = co_await ReadBodySome(c, parser, budget.Expiry(c.shared.options.body_timeout));
    budget.Spent(began, size - body.size - filled);
    filled = size - body.size;
    body.data = nullptr;
    if (ec == http::error::need_buffer) ec = {};
  }
  if (ec) c.broken = true;
  co_return ec;
}

// True for a parse error of the request, which gets a 400 before the close;
// a timeout, a reset or a client gone get no answer.
bool IsMalformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void Log(const Connection& c, const RequestState& r, int status, uint64_t bytes) {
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
  co_await WriteText(c, HostAnswerText(r.version, code, r.keep_alive, r.head));
  Log(c, r, code, r.head ? 0 : HostAnswerBodySize(code));
}

// Sends, from the worker as the extension returns, what it left unsent: the
// header of an answer without body, the end of a chunked body, or the host's
// 404 when nothing was sent. What the socket does not take at once goes to
// the backlog for the connection's coroutine, so that the worker is not held
// by a slow reader.
void FlushOnWorker(RequestState& r) {
  std::string last;
  if (!r.header_called && r.result != HSE_STATUS_SUCCESS) {
    r.status = 404;
    last = HostAnswerText(r.version, 404, r.keep_alive, r.head);
    r.body_written = r.head ? 0 : HostAnswerBodySize(404);
  } else {
    if (!r.header_called) r.PrepareHeader("200 OK", "");
    last = std::move(r.pending);
    r.pending.clear();
    if (r.framing == Framing::kChunked) last += "0\r\n\r\n";
    // A body shorter or longer than announced leaves the stream out of step.
    if (r.framing == Framing::kLength && !r.head && r.body_written != r.declared_length) {
      r.keep_alive = false;
    }
    if (r.head) r.body_written = 0;
  }
  if (r.conn.broken || last.empty()) return;
  WriteFromWorker(r, {net::buffer(last)});
}

// Writes what the worker left, then logs the answer.
net::awaitable<void> FinishAnswer(Connection& c, RequestState& r) {
  while (!c.broken && !r.backlog.empty()) {
    bool failed = false;
    std::string_view front = r.backlog.Front(failed);
    if (failed) c.broken = true;
    if (failed || co_await WriteText(c, front, r.answer_budget)) break;
    r.backlog.Consume(front.size());
  }
  r.backlog.Clear();
  Log(c, r, r.status, r.body_written);
}

// Receives the whole body: in memory up to --buffer-body while the memory
// budget allows, the rest spooled. Returns 0 when the body is complete, or
// the code of the host's answer that ends the connection (-1: none).
net::awaitable<int> ReceiveBody(Connection& c, RequestState& r) {
  const Options& options = c.shared.options;
  Parser& parser = r.parser;
  uint64_t limit = std::min<uint64_t>(options.max_body, UINT32_MAX);
  std::optional<uint64_t> length;
  if (parser.content_length()) length = *parser.content_length();
  r.body_budget = ClientBudget(options.body_timeout, options.min_rate);
  std::optional<ClientBudget::Clock::time_point> memory_wait;
  while (!parser.is_done()) {
    uint64_t expected = length ? *length - r.body.size() : 0;
    size_t want = length ? static_cast<size_t>(std::min<uint64_t>(expected, kBodyStep)) : kBodyStep;
    // A body's memory is taken only once its bytes are there: a client that
    // stalls holds none it has not sent.
    if (c.buffer.size() == 0) {
      auto began = ClientBudget::Clock::now();
      size_t before = c.buffer.size();
      error_code ec = co_await ReadMore(c, r.body_budget.Expiry(options.body_timeout));
      r.body_budget.Spent(began, c.buffer.size() - before);
      if (ec == net::error::no_buffer_space) co_return 503;
      if (ec) co_return -1;
    }
    RequestBody::Status status;
    char* area = r.body.Prepare(want, expected, status);
    // Memory others hold now is given back soon: wait for it a little.
    if (area == nullptr && status == RequestBody::Status::kNoMemory) {
      if (!memory_wait) memory_wait = ClientBudget::Clock::now() + kMemoryWait;
      if (ClientBudget::Clock::now() < *memory_wait) {
        net::steady_timer pause(c.stream.get_executor(), kMemoryWaitStep);
        error_code ignored;
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ignored));
        continue;
      }
    }
    memory_wait.reset();
    size_t got = 0;
    error_code ec;
    if (area != nullptr) ec = co_await ReadBody(c, parser, r.body_budget, area, want, got);
    if (area != nullptr) {
      RequestBody::Status committed = r.body.Commit(got);
      if (status == RequestBody::Status::kOk) status = committed;
    }
    if (status == RequestBody::Status::kSpoolFailed) {
      std::fprintf(stderr, "vok-httpd: %s\n", r.body.error().c_str());
    }
    if (status != RequestBody::Status::kOk) co_return 503;
    if (ec) co_return IsMalformed(ec) ? 400 : -1;
    if (r.body.size() > limit) co_return 413;
  }
  r.body.Finish();
  r.body_length = r.body.size();
  co_return 0;
}

// Serves one request whose header has been read. Returns true when the
// connection may carry the next request.
net::awaitable<bool> ServeRequest(Connection& c, Parser& parser, const std::string& raw_header) {
  const Options& options = c.shared.options;
  const auto& request = parser.get();
  RequestState r(c, parser);
  r.version = request.version() < 11 ? 10 : 11;
  r.protocol = r.version < 11 ? "HTTP/1.0" : "HTTP/1.1";
  r.method = std::string(request.method_string());
  r.target = std::string(request.target());
  r.head = request.method() == http::verb::head;
  r.keep_alive = parser.keep_alive() && !c.shared.stopping;
  // An HTTP/1.0 peer may not read a chunked body as the host does.
  if (parser.chunked() && r.version < 11) r.keep_alive = false;
  r.content_type = std::string(request[http::field::content_type]);
  bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;

  // Refuse bad framing and an oversized body before anything is read.
  std::optional<uint64_t> content_length;
  if (parser.content_length()) content_length = *parser.content_length();
  if (int code = CheckFraming(request.base(), content_length, raw_header, options.max_body)) {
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

  // Receive the whole body before a worker is taken, so that no worker waits
  // on a client.
  if (int code = co_await ReceiveBody(c, r)) {
    // A bad chunk or a spent budget still leaves a socket to answer on.
    if (code > 0) {
      c.broken = false;
      r.keep_alive = false;
      co_await SendHostAnswer(c, r, code);
    }
    co_return false;
  }
  r.body_offset = std::min<uint64_t>(r.body.memory().size(), kPreloadLimit);
  r.answer_budget = ClientBudget(options.write_timeout, options.min_rate);

  // Hand the request to the extension on a worker thread.
  r.ecb.cbSize = sizeof(VokControlBlock);
  r.ecb.ConnID = &r;
  r.ecb.lpszMethod = r.method.c_str();
  r.ecb.lpszQueryString = r.query.c_str();
  r.ecb.lpszPathInfo = r.path_info.c_str();
  r.ecb.cbTotalBytes = static_cast<uint32_t>(r.body_length);
  r.ecb.cbAvailable = static_cast<uint32_t>(r.body_offset);
  r.ecb.lpbData = reinterpret_cast<const unsigned char*>(r.body.memory().data());
  r.ecb.lpszContentType = r.content_type.c_str();
  r.ecb.GetServerVariable = GetServerVariableCallback;
  r.ecb.WriteClient = WriteClientCallback;
  r.ecb.ReadClient = ReadClientCallback;
  r.ecb.ServerSupportFunction = ServerSupportCallback;
  co_await RunOnWorker(*c.shared.pool, [&r, &c] {
    r.result = c.shared.extension.Serve(&r.ecb);
    FlushOnWorker(r);
  });

  // Finish the answer.
  co_await FinishAnswer(c, r);
  co_return r.keep_alive && !c.broken;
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
// close into a reset that destroys the answer in flight. The whole wait is
// bounded by --linger-timeout-ms, however the client trickles.
net::awaitable<void> LingeringClose(Connection& c) {
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.buffer.clear();
  ShrinkBuffer(c);
  auto deadline = ClientBudget::Clock::now() + c.shared.options.linger_timeout;
  char scratch[16 * 1024];
  size_t dropped = 0;
  while (!ec && dropped < (1u << 20) && ClientBudget::Clock::now() < deadline) {
    c.stream.expires_at(std::min(deadline, ClientBudget::Clock::now() + kLingerRead));
    size_t n = co_await c.stream.async_read_some(net::buffer(scratch), net::redirect_error(net::use_awaitable, ec));
    dropped += n;
  }
  c.stream.socket().close(ec);
}

// Counts a connection of its client address for its lifetime, when
// connections are bounded per address.
class AddressSlot {
 public:
  AddressSlot(Shared& shared, std::string address) : shared_(shared), address_(std::move(address)) {}
  ~AddressSlot() {
    if (!taken_) return;
    std::lock_guard lock(shared_.by_address_mutex);
    auto it = shared_.by_address.find(address_);
    if (it != shared_.by_address.end() && --it->second == 0) shared_.by_address.erase(it);
  }
  AddressSlot(const AddressSlot&) = delete;
  AddressSlot& operator=(const AddressSlot&) = delete;

  // Returns false when the address already has its bound of connections.
  bool Take(int bound) {
    if (bound <= 0) return true;
    std::lock_guard lock(shared_.by_address_mutex);
    int& count = shared_.by_address[address_];
    if (count >= bound) {
      if (count == 0) shared_.by_address.erase(address_);
      return false;
    }
    ++count;
    taken_ = true;
    return true;
  }

 private:
  Shared& shared_;
  std::string address_;
  bool taken_ = false;
};

net::awaitable<void> ServeConnection(Shared& shared, tcp::socket socket) {
  CountedScope open(shared.connections, false);  // counted up by the accept loop
  Connection c(shared, std::move(socket));
  error_code ec;
  c.stream.socket().set_option(tcp::no_delay(true), ec);
  if (auto remote = c.stream.socket().remote_endpoint(ec); !ec) {
    c.remote_addr = remote.address().to_string();
    c.remote_port = std::to_string(remote.port());
  }
  if (auto local = c.stream.socket().local_endpoint(ec); !ec) c.local_port = std::to_string(local.port());
  // Beyond the bound on one address's connections a client is closed at once.
  AddressSlot slot(shared, c.remote_addr);
  if (!slot.Take(shared.options.max_connections_per_address)) {
    c.stream.socket().close(ec);
    co_return;
  }

  for (bool first = true;; first = false) {
    // Wait for the next request: a keep-alive connection may stay silent up
    // to the idle deadline, holding no buffer.
    if (!first && c.buffer.size() == 0) {
      ShrinkBuffer(c);
      ec = co_await ReadMore(c, ClientBudget::Clock::now() + shared.options.idle_timeout);
      if (ec) break;
    }

    // Read the header within the header deadline.
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(static_cast<uint32_t>(shared.options.header_limit));
    std::string raw_header;
    ec = co_await ReadHeader(c, parser, ClientBudget::Clock::now() + shared.options.header_timeout, raw_header);
    if (ec) {
      int code = ec == http::error::header_limit || ec == http::error::buffer_overflow ? 431
                 : ec == net::error::no_buffer_space                                   ? 503
                 : IsMalformed(ec)                                                     ? 400
                                                                                       : 0;
      if (code) co_await WriteText(c, HostAnswerText(11, code, false, false));
      break;
    }

    // From here the request is in flight; once shutdown has begun, none starts.
    CountedScope busy(shared.in_flight, true);
    if (shared.stopping) break;
    if (!co_await ServeRequest(c, parser, raw_header)) break;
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
