#include "host/server/connection.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "host/server/refusals.h"
#include "host/server/request_state.h"
#include "host/server/worker_callbacks.h"

namespace host {
namespace {

constexpr size_t kPreloadLimit = 48 * 1024;      // body bytes handed to the extension with the request
constexpr size_t kBodyStep = 64 * 1024;          // body bytes received at once
constexpr size_t kReadStep = 64 * 1024;          // socket bytes read at once into a connection's buffer, at most
constexpr size_t kReadStepMin = kReadBlock;      // and at least
constexpr size_t kBodyReadHint = 16 * 1024;      // what a body read asks the buffer to grow to at most
constexpr size_t kShortestChunkTail = 5;         // "0\r\n\r\n": what is left of a chunked body at least
constexpr auto kLingerRead = std::chrono::seconds(2);  // the lingering close's wait for each read
// How long a body with more than its first bytes in memory waits for its
// client before those bytes go to the spool: a stalled body holds no
// memory, however many stall at once.
constexpr auto kStallBeforeSpool = std::chrono::milliseconds(500);
// What the extension holds for each body byte it reads: the byte, and at
// most one more in the decoded value of a field.
constexpr uint64_t kExtensionCopies = 2;
// What the TLS state of one connection takes from the memory budget: the
// stream's record buffers and the library's own state, as measured.
constexpr size_t kTlsConnectionBytes = 80 * 1024;
constexpr const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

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
    c.stream.expires_at(budget.Expiry(c.server.options.write_timeout));
    size_t n = co_await c.stream.async_write_some(net::buffer(text), net::redirect_error(net::use_awaitable, ec));
    budget.Spent(began, n);
    text.remove_prefix(n);
  }
  if (ec) c.broken = true;
  co_return ec;
}

// Writes a short text of the host's own with an allowance of its own.
net::awaitable<error_code> WriteText(Connection& c, std::string_view text) {
  ClientBudget budget(c.server.options.write_timeout, c.server.options.min_rate);
  co_return co_await WriteText(c, text, budget);
}

// Waits a little on the connection's thread, as one who waits for memory
// that others give back soon.
net::awaitable<void> PauseForMemory(Connection& c) {
  net::steady_timer pause(c.stream.get_executor(), kMemoryWaitStep);
  error_code ignored;
  co_await pause.async_wait(net::redirect_error(net::use_awaitable, ignored));
}

// Grows `share` to `n` bytes, waiting up to kMemoryWait for the budget to
// grant it. Returns false when it did not.
net::awaitable<bool> ResizeWaiting(Connection& c, Reservation& share, uint64_t n) {
  for (auto until = ClientBudget::Clock::now() + kMemoryWait; !share.Resize(n);) {
    if (ClientBudget::Clock::now() >= until) co_return false;
    co_await PauseForMemory(c);
  }
  co_return true;
}

// Reads once from the socket into the connection's buffer, within `expiry`;
// `hint`: the bytes the caller waits for, when known. The buffer's growth is
// taken from the server's memory budget first: no_buffer_space when the
// budget is spent, buffer_overflow when the buffer is at --header-limit.
net::awaitable<error_code> ReadMore(Connection& c, ClientBudget::Clock::time_point expiry, size_t hint = 0) {
  size_t room = c.buffer.max_size() - c.buffer.size();
  if (room == 0) co_return http::error::buffer_overflow;
  size_t want = std::min({room, kReadStep, std::max({kReadStepMin, hint, c.buffer.capacity() - c.buffer.size()})});
  // Take what the buffer grows to (as the buffer computes it) before it
  // grows; memory others hold now is given back soon, so wait for it a little.
  size_t size = c.buffer.size();
  if (want > c.buffer.capacity() - size) {
    size_t grown = std::min(c.buffer.max_size(), std::max(2 * size, size + want));
    if (!co_await ResizeWaiting(c, c.buffer_share, grown)) co_return net::error::no_buffer_space;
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
net::awaitable<error_code> ReadBodySome(Connection& c, Parser& parser, ClientBudget::Clock::time_point expiry,
                                        size_t hint) {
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
    error_code ec = co_await ReadMore(c, expiry, std::min(hint, kBodyReadHint));
    if (ec == net::error::eof) co_return http::error::partial_message;
    if (ec == http::error::buffer_overflow) co_return http::error::bad_chunk;
    if (ec) co_return ec;
  }
}

// Waits up to kStallBeforeSpool (within `budget`) for the client to send
// more. Returns false when it sent nothing meanwhile.
net::awaitable<bool> ClientSendsSoon(Connection& c, ClientBudget& budget) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (c.stream.has_buffered_input()) co_return true;
  // Bytes already on the socket answer at once: a body that streams costs
  // no timer and no readiness wait per read.
  error_code probe;
  if (c.stream.socket().available(probe) > 0 && !probe) co_return true;
  auto began = ClientBudget::Clock::now();
  net::steady_timer stall(c.stream.get_executor(), kStallBeforeSpool);
  auto ready = co_await (c.stream.socket().async_wait(tcp::socket::wait_read, net::as_tuple(net::use_awaitable)) ||
                         stall.async_wait(net::as_tuple(net::use_awaitable)));
  budget.Spent(began, 0);
  co_return ready.index() == 0;
}

// Reads body bytes into [data, data + size) until it is full or the body
// ends, each read within the idle deadline and all within `budget`. Sets
// `filled` to the count read; returns the error that ended the read. With
// `stall_ends`, a client that sends nothing for kStallBeforeSpool ends the
// read with would_block.
net::awaitable<error_code> ReadBody(Connection& c, Parser& parser, ClientBudget& budget, char* data,
                                    size_t size, size_t& filled, bool stall_ends) {
  auto& body = parser.get().body();
  filled = 0;
  error_code ec;
  while (!ec && filled < size && !parser.is_done()) {
    if (stall_ends && c.buffer.size() == 0 && !co_await ClientSendsSoon(c, budget)) co_return net::error::would_block;
    body.data = data + filled;
    body.size = size - filled;
    body.more = true;
    auto began = ClientBudget::Clock::now();
    ec = co_await ReadBodySome(c, parser, budget.Expiry(c.server.options.body_timeout), size - filled);
    budget.Spent(began, size - body.size - filled);
    filled = size - body.size;
    body.data = nullptr;
    if (ec == http::error::need_buffer) ec = {};
  }
  if (ec) c.broken = true;
  co_return ec;
}

// Parses the body bytes the connection's buffer holds into [data, data +
// size), without reading from the socket; sets `filled` to the count stored.
// For a step of a spooled body, whose memory is held only while bytes pass:
// a client that stalls mid-step must not keep it. Returns the parse error
// that ended the body, if any.
error_code ParseBufferedBody(Connection& c, Parser& parser, char* data, size_t size, size_t& filled) {
  auto& body = parser.get().body();
  body.data = data;
  body.size = size;
  body.more = true;
  parser.eager(true);
  error_code ec;
  // As in ReadBodySome: the end of a chunked body is never parsed in pieces.
  if (c.buffer.size() > 0 && !(parser.chunked() && c.buffer.size() < kShortestChunkTail)) {
    c.buffer.consume(parser.put(c.buffer.data(), ec));
  }
  filled = size - body.size;
  body.data = nullptr;
  if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
  if (!ec && filled == 0 && !parser.is_done() && c.buffer.size() == c.buffer.max_size()) ec = http::error::bad_chunk;
  if (ec) c.broken = true;
  return ec;
}

// Fills a step of a spooled body from the buffer, then from bytes already on
// a plain socket, never waiting: a body that streams is spooled a whole step
// a write, while one that stalls holds no step. (Over TLS bytes on the socket
// may be part of a record, whose read would wait.) Read errors are left to
// the next read, which meets them again.
net::awaitable<error_code> FillSpoolStep(Connection& c, Parser& parser, ClientBudget& budget, char* data,
                                         size_t size, size_t& filled) {
  error_code ec = ParseBufferedBody(c, parser, data, size, filled);
  while (!ec && filled < size && !parser.is_done() && !c.stream.tls()) {
    error_code probe;
    if (c.stream.socket().available(probe) == 0 || probe) break;
    auto began = ClientBudget::Clock::now();
    size_t before = c.buffer.size();
    if (co_await ReadMore(c, budget.Expiry(c.server.options.body_timeout), std::min(size - filled, kBodyReadHint))) break;
    budget.Spent(began, c.buffer.size() - before);
    size_t more = 0;
    ec = ParseBufferedBody(c, parser, data + filled, size - filled, more);
    filled += more;
    if (more == 0) break;
  }
  co_return ec;
}

// True for a parse error of the request, which gets a 400 before the close;
// a timeout, a reset or a client gone get no answer.
bool IsMalformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Logs an answer of the host's own and sends it; `kind`: the refusal it
// stands for (kNone: none).
net::awaitable<void> SendHostAnswer(Connection& c, RequestState& r, int code, Refusal kind) {
  CountRefusal(kind);
  r.Log(code, r.head ? 0 : HostAnswerBodySize(code));
  co_await WriteText(c, HostAnswerText(r.version, code, r.keep_alive, r.head));
}

// Writes what the worker left: over TLS, the write in flight first.
net::awaitable<void> FinishAnswer(Connection& c, RequestState& r) {
  if (r.tls_write) {
    if (!r.tls_write->done) {
      r.tls_write->waiter.emplace(c.stream.get_executor(), ClientBudget::Clock::time_point::max());
      error_code ignored;
      co_await r.tls_write->waiter->async_wait(net::redirect_error(net::use_awaitable, ignored));
    }
    if (r.CollectTlsWrite()) c.broken = true;
  }
  while (!c.broken && !r.backlog.empty()) {
    bool failed = false;
    std::string_view front = r.backlog.Front(failed);
    if (failed) c.broken = true;
    if (failed || co_await WriteText(c, front, r.answer_budget)) break;
    r.backlog.Consume(front.size());
  }
  r.backlog.Clear();
}

// The refusal of a body that found no room.
Refusal RefusalOfBody(RequestBody::Status status) {
  switch (status) {
    case RequestBody::Status::kOverBudget: return Refusal::kSpoolBudget;
    case RequestBody::Status::kSpoolFailed: return Refusal::kSpoolError;
    default: return Refusal::kMemoryBudget;
  }
}

// Receives the whole body: in memory up to --buffer-body while the memory
// budget allows, the rest spooled. Returns 0 when the body is complete, or
// the code of the host's answer that ends the connection (-1: none), with
// `kind` set to the refusal it stands for.
net::awaitable<int> ReceiveBody(Connection& c, RequestState& r, Refusal& kind) {
  const Options& options = c.server.options;
  Parser& parser = r.parser;
  uint64_t limit = std::min<uint64_t>(options.max_body, UINT32_MAX);
  std::optional<uint64_t> length;
  if (parser.content_length()) length = *parser.content_length();
  r.body_budget = ClientBudget(options.body_timeout, options.min_rate);
  std::optional<ClientBudget::Clock::time_point> memory_wait;
  bool starved = false;  // the buffer's bytes gave the last spool step none of the body
  while (!parser.is_done()) {
    uint64_t expected = length ? *length - r.body.size() : 0;
    size_t want = length ? static_cast<size_t>(std::min<uint64_t>(expected, kBodyStep)) : kBodyStep;
    // A body's memory is taken only once its bytes are there: a client that
    // stalls holds none it has not sent, nor, once it has stalled for a
    // while, any it has.
    if (c.buffer.size() == 0 && r.body.holds_memory() && !co_await ClientSendsSoon(c, r.body_budget)) {
      if (RequestBody::Status spooled = r.body.Spool(); spooled != RequestBody::Status::kOk) {
        kind = RefusalOfBody(spooled);
        co_return 503;
      }
    }
    if (c.buffer.size() == 0 || starved) {
      auto began = ClientBudget::Clock::now();
      size_t before = c.buffer.size();
      error_code ec = co_await ReadMore(c, r.body_budget.Expiry(options.body_timeout), std::min(want, kBodyReadHint));
      r.body_budget.Spent(began, c.buffer.size() - before);
      kind = Refusal::kMemoryBudget;
      if (ec == net::error::no_buffer_space) co_return 503;
      if (ec) co_return -1;
    }
    RequestBody::Status status;
    char* area = r.body.Prepare(want, expected, status);
    // Memory others hold now is given back soon: wait for it a little.
    if (area == nullptr && status == RequestBody::Status::kNoMemory) {
      if (!memory_wait) memory_wait = ClientBudget::Clock::now() + kMemoryWait;
      if (ClientBudget::Clock::now() < *memory_wait) {
        co_await PauseForMemory(c);
        continue;
      }
    }
    memory_wait.reset();
    size_t got = 0;
    error_code ec;
    // A step to the spool takes what has arrived; one into memory fills
    // until its client stalls.
    if (area != nullptr && r.body.spooling()) {
      ec = co_await FillSpoolStep(c, parser, r.body_budget, area, want, got);
      starved = got == 0;
    } else if (area != nullptr) {
      ec = co_await ReadBody(c, parser, r.body_budget, area, want, got, r.body.holds_memory());
    }
    if (area != nullptr) {
      RequestBody::Status committed = r.body.Commit(got);
      if (status == RequestBody::Status::kOk) status = committed;
    }
    if (ec == net::error::would_block) {
      ec = {};
      if (status == RequestBody::Status::kOk) status = r.body.Spool();
    }
    ShrinkBuffer(c);
    kind = RefusalOfBody(status);
    if (status != RequestBody::Status::kOk || ec == net::error::no_buffer_space) co_return 503;
    kind = Refusal::kBadRequest;
    if (ec) co_return IsMalformed(ec) ? 400 : -1;
    kind = Refusal::kPayloadTooLarge;
    if (r.body.size() > limit) co_return 413;
  }
  r.body.Finish();
  r.body_length = r.body.size();
  co_return 0;
}

// The client a trusted proxy names: the last entry of the last
// X-Forwarded-For line, the one the proxy itself added. Anything but an
// address leaves the peer's.
std::string ForwardedClient(const http::fields& fields, const std::string& peer) {
  std::string_view last;
  for (const auto& field : fields) {
    if (IEquals(field.name_string(), "X-Forwarded-For")) last = field.value();
  }
  if (size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  error_code ec;
  auto address = net::ip::make_address(last, ec);
  return ec ? peer : address.to_string();
}

// Takes the request's fields from its parsed header.
void TakeRequestFields(Connection& c, RequestState& r) {
  const auto& request = r.parser.get();
  if (c.proxied) r.client_addr = ForwardedClient(request.base(), c.remote_addr);
  r.version = request.version() < 11 ? 10 : 11;
  r.protocol = r.version < 11 ? "HTTP/1.0" : "HTTP/1.1";
  r.method = std::string(request.method_string());
  r.target = std::string(request.target());
  r.head = request.method() == http::verb::head;
  r.keep_alive = r.parser.keep_alive() && !c.server.stopping;
  // An HTTP/1.0 peer may not read a chunked body as the host does.
  if (r.parser.chunked() && r.version < 11) r.keep_alive = false;
  r.fields = ScanFields(request.base());
  r.content_type.assign(r.fields.content_type);
}

// Returns the status of the host's answer to bad framing or an oversized
// body, or 0 when the framing is sound.
int FramingRefusal(const RequestState& r, const std::string& raw_header, uint64_t max_body) {
  std::optional<uint64_t> content_length;
  if (r.parser.content_length()) content_length = *r.parser.content_length();
  return CheckFraming(r.fields, r.version, content_length, raw_header, max_body);
}

// An answer of the host's own, and the refusal it stands for.
struct HostAnswer {
  int code;
  Refusal kind;
};

// Finds the request path under the mount prefix. Returns the host's answer
// when there is none: 404 for a target outside the prefix, 400 for one that
// does not decode.
std::optional<HostAnswer> FindPathInfo(RequestState& r, const std::string& mount) {
  SplitTarget(r.target, r.url, r.query);
  std::string decoded;
  if (!PercentDecode(r.url, decoded)) return HostAnswer{400, Refusal::kBadRequest};
  std::optional<std::string> path_info = StripMount(mount, decoded);
  if (!path_info) return HostAnswer{404, Refusal::kNone};
  r.path_info = std::move(*path_info);
  r.action = ActionLabel(r.path_info);
  return std::nullopt;
}

// True when the client waits for a 100 Continue before it sends the body.
bool WaitsForContinue(const RequestState& r, bool has_body) {
  return has_body && r.version >= 11 && IEquals(r.fields.expect, "100-continue");
}

// Receives the whole body before a worker is taken, so that no worker waits
// on a client. Returns false when the request ends without it, answered by
// the host when a socket is left to answer on.
net::awaitable<bool> TakeBody(Connection& c, RequestState& r) {
  Refusal refusal = Refusal::kNone;
  if (int code = co_await ReceiveBody(c, r, refusal)) {
    // A bad chunk or a spent budget still leaves a socket to answer on.
    if (code > 0) {
      c.broken = false;
      r.keep_alive = false;
      co_await SendHostAnswer(c, r, code, refusal);
    }
    co_return false;
  }
  r.body_offset = std::min<uint64_t>(r.body.memory().size(), kPreloadLimit);
  r.answer_budget = ClientBudget(c.server.options.write_timeout, c.server.options.min_rate);
  co_return true;
}

// The extension keeps what it reads of the body, and a decoded value as long
// again, until the request ends: that memory is taken from the server's
// budget into `share` before a worker is. Returns false when the budget did
// not grant it in time.
net::awaitable<bool> TakeExtensionMemory(Connection& c, RequestState& r, Reservation& share) {
  const uint64_t unread = r.body_length - r.body_offset;
  if (unread == 0) co_return true;
  co_return co_await ResizeWaiting(c, share, std::min(kExtensionCopies * unread, c.server.memory.total()));
}

// Fills the control block the extension is called with.
void FillControlBlock(RequestState& r) {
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
}

// Runs the extension for the request. An action whose recent calls were
// short runs here, on the I/O thread, when its body is in memory and a slot
// is free; any other on a worker, which takes a slot first.
net::awaitable<void> Dispatch(ServerState& server, RequestState& r) {
  const size_t action = r.action;
  auto serve = [&r, &server, action] {
    auto began = std::chrono::steady_clock::now();
    r.result = server.extension.Serve(&r.ecb);
    server.inline_policy.Ran(action, std::chrono::steady_clock::now() - began);
    server.extension_slots.release();
  };
  if (server.inline_policy.OnIoThread(action) && r.body.in_memory() && server.extension_slots.try_acquire()) {
    r.on_io_thread = true;
    serve();
    FlushAfterExtension(r);
  } else {
    auto waiting = ProcessMetrics().TrackWaiting();
    co_await RunOnWorker(*server.pool, [&r, &server, &serve, &waiting] {
      server.extension_slots.acquire();
      waiting.End();
      serve();
      FlushAfterExtension(r);
    });
  }
}

// Serves one request whose header has been read. Returns true when the
// connection may carry the next request.
net::awaitable<bool> ServeRequest(Connection& c, Parser& parser, const std::string& raw_header) {
  const Options& options = c.server.options;
  RequestState r(c, parser);
  TakeRequestFields(c, r);
  const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;

  // Refuse bad framing and an oversized body before anything is read.
  if (int code = FramingRefusal(r, raw_header, options.max_body)) {
    r.keep_alive = false;
    co_await SendHostAnswer(c, r, code, RefusalOfStatus(code));
    co_return false;
  }
  // Find the request path under the mount prefix.
  if (std::optional<HostAnswer> answer = FindPathInfo(r, options.mount)) {
    if (has_body) r.keep_alive = false;
    co_await SendHostAnswer(c, r, answer->code, answer->kind);
    co_return r.keep_alive && !c.broken;
  }
  // Tell a client that waits for it to send the body.
  if (WaitsForContinue(r, has_body)) {
    if (co_await WriteText(c, kContinue)) co_return false;
  }
  // Receive the whole body, then take the extension's memory for it.
  if (!co_await TakeBody(c, r)) co_return false;
  Reservation extension_share(c.server.memory);
  if (!co_await TakeExtensionMemory(c, r, extension_share)) {
    co_await SendHostAnswer(c, r, 503, Refusal::kMemoryBudget);
    co_return r.keep_alive && !c.broken;
  }
  // Hand the request to the extension, then finish the answer.
  FillControlBlock(r);
  co_await Dispatch(c.server, r);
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
// Over TLS the close_notify goes first, within the same bound.
net::awaitable<void> LingeringClose(Connection& c) {
  error_code ec;
  c.buffer.clear();
  ShrinkBuffer(c);
  auto deadline = ClientBudget::Clock::now() + c.server.options.linger_timeout;
  if (c.handshaken && !c.broken) {
    c.stream.expires_at(std::min(deadline, ClientBudget::Clock::now() + kLingerRead));
    co_await c.stream.async_shutdown(net::redirect_error(net::use_awaitable, ec));
    ec = {};
  }
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  char scratch[16 * 1024];
  size_t dropped = 0;
  while (!ec && dropped < (1u << 20) && ClientBudget::Clock::now() < deadline) {
    c.stream.expires_at(std::min(deadline, ClientBudget::Clock::now() + kLingerRead));
    size_t n = co_await c.stream.tcp_stream().async_read_some(net::buffer(scratch),
                                                              net::redirect_error(net::use_awaitable, ec));
    dropped += n;
  }
  c.stream.socket().close(ec);
}

// Counts a connection of its client address for its lifetime, when
// connections are bounded per address.
class AddressSlot {
 public:
  AddressSlot(ServerState& server, std::string address) : server_(server), address_(std::move(address)) {}
  ~AddressSlot() {
    if (!taken_) return;
    std::lock_guard lock(server_.by_address_mutex);
    auto it = server_.by_address.find(address_);
    if (it != server_.by_address.end() && --it->second == 0) server_.by_address.erase(it);
  }
  AddressSlot(const AddressSlot&) = delete;
  AddressSlot& operator=(const AddressSlot&) = delete;

  // Returns false when the address already has its bound of connections.
  bool Take(int bound) {
    if (bound <= 0) return true;
    std::lock_guard lock(server_.by_address_mutex);
    int& count = server_.by_address[address_];
    if (count >= bound) {
      if (count == 0) server_.by_address.erase(address_);
      return false;
    }
    ++count;
    taken_ = true;
    return true;
  }

 private:
  ServerState& server_;
  std::string address_;
  bool taken_ = false;
};

// Counts a connection down, once, from those whose first request shutdown
// waits for (counted up by the accept loop).
class FirstRequestWait {
 public:
  explicit FirstRequestWait(std::atomic<int>& awaiting) : awaiting_(awaiting) {}
  ~FirstRequestWait() { Release(); }
  FirstRequestWait(const FirstRequestWait&) = delete;
  FirstRequestWait& operator=(const FirstRequestWait&) = delete;
  void Release() {
    if (!released_) awaiting_.fetch_sub(1);
    released_ = true;
  }

 private:
  std::atomic<int>& awaiting_;
  bool released_ = false;
};

net::awaitable<void> ServeConnection(ServerState& server, tcp::socket socket) {
  auto tracked_connection = ProcessMetrics().TrackConnection();  // first in, so it drops after the bound's count
  CountedScope open(server.connections, false);  // counted up by the accept loop
  FirstRequestWait first_wait(server.awaiting_first);
  Connection c(server, std::move(socket));
  error_code ec;
  c.stream.socket().set_option(tcp::no_delay(true), ec);
  if (auto remote = c.stream.socket().remote_endpoint(ec); !ec) {
    c.remote_addr = remote.address().to_string();
    c.remote_port = std::to_string(remote.port());
  }
  if (auto local = c.stream.socket().local_endpoint(ec); !ec) c.local_port = std::to_string(local.port());
  // Beyond the bound on one address's connections a client is closed at once.
  AddressSlot slot(server, c.remote_addr);
  if (!slot.Take(server.options.max_connections_per_address)) {
    RecordRefusal(server.log, c.remote_addr, Refusal::kConnectionLimit);
    c.stream.socket().close(ec);
    co_return;
  }
  c.proxied = std::find(server.options.trusted_proxies.begin(), server.options.trusted_proxies.end(),
                        c.remote_addr) != server.options.trusted_proxies.end();

  // Over TLS, the handshake first, within the header deadline; its state
  // counts against the memory budget (waiting for it as a body does), and
  // the bodies' share of it shrinks by as much (however full), so that the
  // bodies on many TLS connections leave room for the next one's state.
  Reservation displaced(server.body_memory);
  if (c.stream.tls()) {
    if (!co_await ResizeWaiting(c, c.tls_share, kTlsConnectionBytes)) {
      RecordRefusal(server.log, c.remote_addr, Refusal::kMemoryBudget);
      c.stream.socket().close(ec);
      co_return;
    }
    displaced.Hold(kTlsConnectionBytes);
    c.stream.expires_at(ClientBudget::Clock::now() + server.options.header_timeout);
    co_await c.stream.async_handshake(net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      RecordHandshakeFailure(server.log, c.remote_addr, ec.message());
      c.stream.socket().close(ec);
      co_return;
    }
    c.handshaken = true;
  }
  auto kernel_tls = ProcessMetrics().TrackKernelTls(c.stream.tls_kernel_send());

  for (bool first = true;; first = false) {
    // Wait for the next request: a keep-alive connection may stay silent up
    // to the idle deadline, holding no buffer.
    if (!first && c.buffer.size() == 0) {
      ShrinkBuffer(c);
      // A small header's room is kept for the next; a large one's is not.
      if (c.raw_header.capacity() > kReadBlock) std::string().swap(c.raw_header);
      if (c.content_type.capacity() > kReadBlock) std::string().swap(c.content_type);
      ec = co_await ReadMore(c, ClientBudget::Clock::now() + server.options.idle_timeout);
      if (ec) break;
    }

    // Read the header within the header deadline.
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(static_cast<uint32_t>(server.options.header_limit));
    std::string& raw_header = c.raw_header;
    ec = co_await ReadHeader(c, parser, ClientBudget::Clock::now() + server.options.header_timeout, raw_header);
    if (ec) {
      first_wait.Release();
      Refusal kind = ec == http::error::header_limit || ec == http::error::buffer_overflow ? Refusal::kHeaderTooLarge
                     : ec == net::error::no_buffer_space                                   ? Refusal::kMemoryBudget
                     : IsMalformed(ec)                                                     ? Refusal::kBadRequest
                                                                                           : Refusal::kNone;
      if (kind != Refusal::kNone) {
        int code = KindOf(kind).status;
        // Counted and logged before the answer leaves, as every answer is.
        RecordRefusal(server.log, c.remote_addr, kind);
        co_await WriteText(c, HostAnswerText(11, code, false, false));
      }
      break;
    }

    // From here the request is in flight. Once shutdown closes requests none
    // starts, but the first of a connection accepted before: shutdown waits
    // for it, since it was counted in flight before it stopped waiting.
    CountedScope busy(server.in_flight, true);
    first_wait.Release();
    auto tracked_request = ProcessMetrics().TrackRequest();
    if (first ? server.first_requests_closed.load() : server.requests_closed.load()) break;
    if (!co_await ServeRequest(c, parser, raw_header)) break;
  }
  co_await LingeringClose(c);
}

}  // namespace

void SpawnConnection(ServerState& server, tcp::socket socket) {
  auto executor = socket.get_executor();
  net::co_spawn(executor, ServeConnection(server, std::move(socket)), net::detached);
}

}  // namespace host
