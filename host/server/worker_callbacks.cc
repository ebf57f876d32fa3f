#include "host/server/worker_callbacks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "host/server/refusals.h"

namespace host {

void RequestState::Log(int code, uint64_t bytes) const {
  ProcessMetrics().Answered(path_info, code, body_length, bytes, std::chrono::steady_clock::now() - started);
  if (!head && conn.shared.observer) {
    conn.shared.observer->Answered(AnsweredRequest{path_info, body, code, answer_head, bytes});
  }
  if (!conn.shared.log.enabled()) return;
  const auto& fields = parser.get().base();
  AccessRecord record;
  record.remote_addr = client_addr;
  record.request_line = method + " " + target + " " + protocol;
  record.status = code;
  record.body_bytes = bytes;
  record.referer = std::string(fields[http::field::referer]);
  record.user_agent = std::string(fields[http::field::user_agent]);
  conn.shared.log.Write(record);
}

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
      {"REMOTE_ADDR", [](const RequestState& r) { return r.client_addr; }},
      {"REMOTE_HOST", [](const RequestState& r) { return r.client_addr; }},
      {"REMOTE_PORT", [](const RequestState& r) { return r.conn.remote_port; }},
      {"SERVER_PORT", [](const RequestState& r) { return r.conn.local_port; }},
      {"HTTPS", [](const RequestState& r) { return std::string(r.conn.stream.tls() ? "on" : "off"); }},
      {"SERVER_PORT_SECURE", [](const RequestState& r) { return std::string(r.conn.stream.tls() ? "1" : "0"); }},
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


namespace {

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

}  // namespace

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

namespace {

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

constexpr auto kTlsWriteWait = std::chrono::milliseconds(50);  // a worker's wait for the TLS write in flight
constexpr size_t kTlsWriteStep = kHandBackBytes;                // backlog bytes one TLS write takes at most

// Over TLS: hands what it can of the backlog and then of `parts` to one
// write on the I/O thread, and returns without waiting for it. The write
// before must have ended first; while it goes on, bytes gather in the
// backlog's memory, and once a step of them waits the worker waits for it a
// little, so that a client that keeps up gets the answer as it is made.
// Once that wait was in vain the worker waits no more until the write has
// ended (the client reads again); till then, and without memory for the
// copy, `parts` stay for the backlog.
error_code HandToTlsWrite(RequestState& r, beast::buffers_suffix<std::vector<net::const_buffer>>& parts) {
  Connection& conn = r.conn;
  if (r.tls_write) {
    // While the write goes on, bytes gather behind it, up to a step.
    bool room = r.backlog.size() + net::buffer_size(parts) <= kTlsWriteStep;
    auto wait = r.tls_stalled || room ? std::chrono::milliseconds(0) : kTlsWriteWait;
    if (r.tls_write_finished.wait_for(wait) != std::future_status::ready) {
      if (!room) r.tls_stalled = true;
      return {};
    }
    r.tls_stalled = false;
    if (error_code ec = r.CollectTlsWrite()) return ec;
  }
  uint64_t from_backlog = std::min<uint64_t>(r.backlog.size(), kTlsWriteStep);
  size_t from_parts = from_backlog == r.backlog.size() ? net::buffer_size(parts) : 0;
  if (from_backlog + from_parts == 0) return {};
  const uint64_t need = from_backlog + from_parts;
  auto write = std::make_shared<TlsWrite>(conn.shared.memory);
  // The last write's buffer serves when it is big enough.
  if (r.spare_tls_bytes.capacity() >= need && write->share.Resize(r.spare_tls_bytes.capacity())) {
    write->bytes = std::move(r.spare_tls_bytes);
    write->bytes.clear();
  } else if (!write->share.Resize(need)) {
    return {};
  }
  r.spare_tls_bytes = std::string();
  r.spare_tls_share.Reset();
  write->bytes.reserve(need);
  while (write->bytes.size() < from_backlog) {
    bool failed = false;
    std::string_view front = r.backlog.Front(failed);
    if (failed) return net::error::fault;
    front = front.substr(0, from_backlog - write->bytes.size());
    write->bytes.append(front);
    r.backlog.Consume(front.size());
  }
  for (auto it = net::buffer_sequence_begin(parts); from_parts > 0 && it != net::buffer_sequence_end(parts); ++it) {
    net::const_buffer b = *it;
    write->bytes.append(static_cast<const char*>(b.data()), b.size());
  }
  parts.consume(from_parts);
  r.tls_write = write;
  r.tls_write_finished = write->finished.get_future();
  write->began = ClientBudget::Clock::now();
  auto expiry = r.answer_budget.Expiry(conn.shared.options.write_timeout);
  net::post(conn.stream.get_executor(), [&conn, write, expiry] {
    conn.stream.expires_at(expiry);
    net::async_write(conn.stream, net::buffer(write->bytes), [write](error_code ec, size_t n) {
      write->ended = ClientBudget::Clock::now();
      write->ec = ec;
      write->written = n;
      write->done = true;
      if (write->waiter) write->waiter->cancel();
      write->finished.set_value();
    });
  });
  return {};
}

// Waits for the TLS write in flight to end, however long its deadline lets it.
error_code FinishTlsWrite(RequestState& r) {
  if (!r.tls_write) return {};
  r.tls_write_finished.wait();
  return r.CollectTlsWrite();
}

// Writes `buffers` from the worker thread. While the worker runs the request,
// the connection's coroutine waits for it and no read, write or deadline is
// pending on the stream, so the worker may send on the socket itself: the
// bytes go out at once while the socket buffer takes them. What it does not
// take goes to the backlog for the I/O thread and the worker goes on; only
// when neither memory nor spool can take more does the worker wait for the
// client.
//
// Over TLS the bytes must pass the stream's encryption on its I/O thread:
// they go there as one write at a time (HandToTlsWrite), the rest to the
// backlog behind it.
//
// On the I/O thread itself nothing may wait: what the socket does not take
// (over TLS, everything) goes to the backlog, which the connection's
// coroutine writes once the extension has returned; when neither memory nor
// spool can take it, the write fails.
error_code WriteFromWorker(RequestState& r, std::vector<net::const_buffer> buffers) {
  Connection& conn = r.conn;
  int fd = conn.stream.socket().native_handle();
  beast::buffers_suffix<std::vector<net::const_buffer>> parts(std::move(buffers));
  // Bytes left earlier go first.
  error_code ec;
  if (conn.stream.tls()) {
    if (!r.on_io_thread) ec = HandToTlsWrite(r, parts);
  } else {
    ec = SendBacklogNow(fd, r.backlog);
    if (!ec && r.backlog.empty()) SendNow(fd, parts, ec);
  }
  if (!ec && net::buffer_size(parts) > 0) {
    // Kept straight from the extension's buffer: no copy outside the budget.
    std::vector<std::string_view> rest;
    for (auto it = net::buffer_sequence_begin(parts); it != net::buffer_sequence_end(parts); ++it) {
      net::const_buffer b = *it;
      rest.emplace_back(static_cast<const char*>(b.data()), b.size());
    }
    if (!r.backlog.Append(rest)) {
      if (r.on_io_thread) {
        ec = net::error::no_buffer_space;
      } else {
        // Nothing else may write on the stream while the worker does.
        ec = FinishTlsWrite(r);
        if (!ec) ec = WriteWaiting(r, parts);
      }
    }
  }
  if (ec) conn.broken = true;
  return ec;
}

}  // namespace

// Answer bytes after which an answer over plain HTTP is corked. The kernel
// then sends full segments instead of one per write of the extension (a
// download writes 8 KiB at a time), as sendfile servers do; it holds a
// partial segment at most 200 ms, and the cork comes off when the extension
// returns. Shorter answers go out as written.
constexpr uint64_t kCorkAfter = 64 * 1024;

namespace {

// Body bytes of an answer of unknown length gathered into one chunk before
// they are sent: the extension writes a download 8 KiB at a time, and a
// chunk and a send for each write would cost a system call each. Chunk
// boundaries carry no meaning; the bytes go out in the order written, at the
// latest when the extension returns.
constexpr size_t kChunkGather = 256 * 1024;
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Appends to `parts` one chunk of `data` (none when empty): its size line,
// written into `size_line`, the bytes and the line end.
void AddChunk(std::vector<net::const_buffer>& parts, std::string_view data, char (&size_line)[24]) {
  if (data.empty()) return;
  int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
  parts.push_back(net::buffer(size_line, static_cast<size_t>(len)));
  parts.push_back(net::buffer(data));
  parts.push_back(net::buffer("\r\n", 2));
}

// Sends in one write the waiting header, the gathered chunk, `more` as a
// chunk of its own and `tail`, and empties the header and the chunk.
error_code SendChunks(RequestState& r, std::string_view more, std::string_view tail) {
  char gathered_line[24];
  char more_line[24];
  std::vector<net::const_buffer> parts;
  parts.reserve(8);
  if (!r.pending.empty()) parts.push_back(net::buffer(r.pending));
  AddChunk(parts, r.chunk, gathered_line);
  AddChunk(parts, more, more_line);
  if (!tail.empty()) parts.push_back(net::buffer(tail));
  error_code ec;
  if (!parts.empty()) ec = WriteFromWorker(r, std::move(parts));
  r.pending.clear();
  r.chunk.clear();
  return ec;
}

// Keeps `data` for the next chunk. Returns false, keeping nothing, when it
// does not fit in the chunk or the memory budget grants no chunk.
bool Gather(RequestState& r, std::string_view data) {
  if (r.chunk.size() + data.size() > kChunkGather) return false;
  if (r.chunk_share.size() < kChunkGather) {
    if (!r.chunk_share.Resize(kChunkGather)) return false;
    r.chunk.reserve(kChunkGather);
  }
  r.chunk.append(data);
  return true;
}

}  // namespace

void SetCork(RequestState& r, bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(r.conn.stream.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  r.corked = on;
}

// What the extension may hold of an answer without counting: its small
// answers, which are most of them, never wait for memory.
constexpr uint64_t kAnswerBytesFree = 64 * 1024;

// The extension holds the bytes it hands to a write until it returns (an
// answer text is written whole, at once), so the largest of them, past its
// first kAnswerBytesFree, counts against the memory budget for that long, as
// its copies of the body do; on a worker it waits for memory as a body does.
// Returns false when the budget cannot grant it.
bool HoldExtensionAnswer(RequestState& r, uint32_t n) {
  if (n <= kAnswerBytesFree) return true;
  const uint64_t wanted = std::min<uint64_t>(n - kAnswerBytesFree, r.conn.shared.memory.total());
  if (wanted <= r.extension_answer.size()) return true;
  return r.on_io_thread ? r.extension_answer.Resize(wanted) : r.extension_answer.ResizeWaiting(wanted);
}

VOK_BOOL WriteClientCallback(VokConnection c, const void* buffer, uint32_t* bytes) noexcept {
  try {
    RequestState& r = StateOf(c);
    if (bytes == nullptr) return VOK_FALSE;
    // Body bytes without a header call go out after a bare "200 OK".
    if (!r.header_called) r.PrepareHeader("200 OK", "");
    if (r.conn.broken || r.memory_refused) return VOK_FALSE;
    uint32_t n = *bytes;
    if (!HoldExtensionAnswer(r, n)) {
      // Before the first byte went out the host answers 503 in its place;
      // later the answer is cut off.
      if (!r.pending.empty()) r.memory_refused = true;
      else r.conn.broken = true;
      return VOK_FALSE;
    }
    if (r.body_written < kAnswerHeadBytes && buffer != nullptr) {
      r.answer_head.append(static_cast<const char*>(buffer), std::min<uint64_t>(n, kAnswerHeadBytes - r.body_written));
    }
    r.body_written += n;
    if (!r.corked && r.body_written > kCorkAfter && !r.conn.stream.tls()) SetCork(r, true);
    if (r.head || r.framing == Framing::kNone) return VOK_TRUE;  // an answer without body
    if (n == 0 && r.pending.empty()) return VOK_TRUE;
    if (r.framing == Framing::kChunked) {
      std::string_view data(static_cast<const char*>(buffer), n);
      error_code ec;
      if (r.chunk.size() + n > kChunkGather) ec = SendChunks(r, {}, {});  // the gathered chunk is full
      if (!ec && n > 0 && Gather(r, data)) {
        if (r.chunk.size() == kChunkGather) ec = SendChunks(r, {}, {});
      } else if (!ec) {
        ec = SendChunks(r, data, {});  // a header alone, or no memory to gather in
      }
      return ec ? VOK_FALSE : VOK_TRUE;
    }
    // The waiting header, then the bytes, in one write.
    std::vector<net::const_buffer> parts;
    parts.reserve(2);
    if (!r.pending.empty()) parts.push_back(net::buffer(r.pending));
    if (n > 0) parts.push_back(net::buffer(buffer, n));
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
    if (request == VOK_REQ_REFUSE_NO_MEMORY) {
      // Refused as an answer that finds no memory before its first byte.
      if (r.header_called || r.body_written > 0) return VOK_FALSE;
      r.memory_refused = true;
      return VOK_TRUE;
    }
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


// Sends, from the thread that ran the extension (a worker or the I/O
// thread) as it returns, what it left unsent: the header of an answer
// without body, the gathered end of a chunked body and its last chunk, or the host's 404 when nothing
// was sent. What the socket does not take at once goes to the backlog for
// the connection's coroutine, so that no thread is held by a slow reader.
void FlushOnWorker(RequestState& r) {
  // The extension has returned: what it held is free.
  r.extension_answer.Reset();
  std::string last;
  if (r.memory_refused || (!r.header_called && r.result != HSE_STATUS_SUCCESS)) {
    r.status = r.memory_refused ? 503 : 404;
    if (r.memory_refused) {
      r.keep_alive = false;
      CountRefusal(Refusal::kMemoryBudget);
    }
    last = HostAnswerText(r.version, r.status, r.keep_alive, r.head);
    r.body_written = r.head ? 0 : HostAnswerBodySize(r.status);
  } else {
    if (!r.header_called) r.PrepareHeader("200 OK", "");
    if (r.framing != Framing::kChunked) {
      last = std::move(r.pending);
      r.pending.clear();
    }
    // A body shorter or longer than announced leaves the stream out of step.
    if (r.framing == Framing::kLength && !r.head && r.body_written != r.declared_length) {
      r.keep_alive = false;
    }
    if (r.head) r.body_written = 0;
  }
  // Logged before the last bytes leave, so that a client holding its whole
  // answer finds it in the log.
  r.Log(r.status, r.body_written);
  if (!r.conn.broken && !r.memory_refused && r.framing == Framing::kChunked) {
    SendChunks(r, {}, kLastChunk);  // the header, the gathered chunk and the last chunk
  } else if (!r.conn.broken && !last.empty()) {
    WriteFromWorker(r, {net::buffer(last)});
  }
  // The gathered chunk has gone out or into the backlog: its memory is free.
  r.chunk = std::string();
  r.chunk_share.Reset();
  if (r.corked) SetCork(r, false);
  r.conn.shared.freed.Freed(r.body_length + r.body_written);
}

}  // namespace host
