// The state of one connection and of the request it carries, shared by the
// connection's coroutines (on its I/O thread) and the worker that runs the
// extension for the request (while the coroutine waits for it). The state of
// the whole server is server_state.h's.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "host/server/answer_backlog.h"
#include "host/server/budget.h"
#include "host/server/client_stream.h"
#include "host/server/http_text.h"
#include "host/server/metrics.h"
#include "host/server/read_buffer.h"
#include "host/server/request_body.h"
#include "host/server/server_state.h"
#include "include/vok_extension.h"

namespace host {

using Parser = http::request_parser<http::buffer_body>;

// One client connection. Its stream's executor is that of an I/O context run
// by one I/O thread alone: the connection's coroutine and every operation a
// worker asks for run on that thread, one at a time.
struct Connection {
  Connection(ServerState& s, tcp::socket socket)
      : server(s),
        stream(std::move(socket), s.tls ? s.tls->Current() : nullptr),
        buffer(s.options.header_limit),
        buffer_share(s.memory),
        tls_share(s.memory) {}
  ServerState& server;
  ClientStream stream;
  // Received bytes not parsed yet: a header, chunk lines, a trailer, the
  // start of a pipelined request. Never more than --header-limit; its
  // memory counts against the server's budget.
  beast::basic_flat_buffer<ReadBufferAllocator<char>> buffer;
  Reservation buffer_share;
  Reservation tls_share;  // what the TLS state of the stream takes
  bool handshaken = false;
  bool proxied = false;  // the peer is a trusted proxy
  std::string remote_addr;
  std::string remote_port;
  std::string local_port;
  std::string raw_header;  // the bytes of the request's header as sent, its room kept for the next one
  std::string content_type;  // the request's Content-Type (RequestState::content_type)
  bool broken = false;  // a read or write failed: the connection is closed after this request
};

// Answer bytes a worker handed to the I/O thread of a TLS connection, which
// encrypts and writes them while the worker goes on. The worker learns of
// the end through `finished`, the connection's coroutine through `done` and
// `waiter` (both on the I/O thread, where the write ends).
struct TlsWrite {
  explicit TlsWrite(ByteBudget& memory) : share(memory) {}
  std::string bytes;
  Reservation share;
  ClientBudget::Clock::time_point began;
  ClientBudget::Clock::time_point ended;
  error_code ec;
  size_t written = 0;
  std::promise<void> finished;
  bool done = false;
  std::optional<net::steady_timer> waiter;
};

// ---------------------------------------------------------------------------
// One request between its complete header and its answer.

enum class Framing { kNone, kLength, kChunked, kClose };

struct RequestState {
  RequestState(Connection& c, Parser& p)
      : conn(c),
        parser(p),
        client_addr(c.remote_addr),
        content_type(c.content_type),
        body(c.server.BodyLimits(), c.server.body_memory),
        backlog(c.server.BacklogLimits()),
        extension_answer(c.server.memory),
        chunk_share(c.server.memory),
        spare_tls_share(c.server.memory) {}
  Connection& conn;
  Parser& parser;
  // The client's address: the peer's, or behind a trusted proxy the one it names.
  std::string client_addr;
  VokControlBlock ecb{};
  FieldScan fields;  // read once from the parsed header
  size_t action = kActions.size();  // the ActionLabel of path_info, once it is found
  std::string method, target, url, path_info, query, protocol;
  std::string& content_type;  // the connection's, whose room the next request reuses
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
  // The largest write of the extension, which it holds until it returns.
  Reservation extension_answer;
  // That share found no memory before anything was sent: the host answers 503.
  bool memory_refused = false;
  Framing framing = Framing::kNone;
  // Body bytes of a chunked answer gathered for its next chunk; their memory
  // counts against the server's budget.
  std::string chunk;
  Reservation chunk_share;
  uint64_t declared_length = 0;
  uint64_t body_written = 0;
  uint64_t body_from_file = 0;  // of body_written, the bytes the kernel sent straight from a file
  // A file the host sent ended early: the bytes handed over still go out,
  // without a last chunk, and the connection is then closed.
  bool cut_off = false;
  std::string answer_head;  // the body's first bytes, for the status page's counts
  ClientBudget answer_budget;
  // Over TLS, the write in flight, if any; the backlog waits behind it.
  std::shared_ptr<TlsWrite> tls_write;
  std::future<void> tls_write_finished;
  // The buffer of the last write ended, kept for the next one so that a
  // buffer is not allocated afresh (and its pages faulted in) for every
  // step; its memory counts against the server's budget.
  std::string spare_tls_bytes;
  Reservation spare_tls_share;
  bool tls_stalled = false;  // the write in flight outlasted the worker's wait
  int status = 0;
  uint32_t result = 0;
  // The extension runs on the connection's I/O thread: its writes never
  // wait, and what the socket does not take goes to the backlog.
  bool on_io_thread = false;
  // A long answer over plain HTTP is corked: the kernel sends it in full
  // segments rather than one per write, until the extension returns.
  bool corked = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // Fixes the framing and keeps the status line and headers for the first write.
  void PrepareHeader(std::string_view status_text, std::string_view block) {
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
    if (conn.server.stopping) keep_alive = false;
    // One string, sized once: the status line, the extension's lines, then the host's.
    constexpr size_t kHostLines = 128;
    pending.clear();
    pending.reserve(status_text.size() + block.size() + kHostLines);
    pending += version < 11 ? "HTTP/1.0 " : "HTTP/1.1 ";
    pending += status_text;
    pending += "\r\n";
    AppendBlockHead(pending, block);
    pending += "Date: ";
    pending += HttpDateNow();
    pending += "\r\nServer: ";
    pending += kServerName;
    pending += "\r\n";
    if (framing == Framing::kChunked) pending += "Transfer-Encoding: chunked\r\n";
    pending += ConnectionLine(keep_alive, version);
    AppendBlockEnd(pending);
  }

  // Counts the ended write in flight against the answer's allowance and
  // drops it; returns its error.
  error_code CollectTlsWrite() {
    answer_budget.Spent(tls_write->began, tls_write->ended, tls_write->written);
    error_code ec = tls_write->ec;
    // The I/O thread touches the bytes no more once the write has ended.
    if (spare_tls_share.Resize(tls_write->bytes.capacity())) spare_tls_bytes = std::move(tls_write->bytes);
    tls_write.reset();
    return ec;
  }

  bool Variable(std::string_view name, std::string& value) const;
  // Counts the answer and writes its access-log line. Any thread.
  void Log(int code, uint64_t bytes) const;
};


}  // namespace host
