#include "host/server/answer_writing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace host {
namespace {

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
      conn.stream.expires_at(r.answer_budget.Expiry(conn.server.options.write_timeout));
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

void StartTlsWrite(RequestState& r, std::shared_ptr<TlsWrite> write);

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
  auto write = std::make_shared<TlsWrite>(conn.server.memory);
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
  StartTlsWrite(r, std::move(write));
  return {};
}

// Hands `write` to the connection's I/O thread, which encrypts and sends its
// bytes within the answer's deadline. No write may be in flight.
void StartTlsWrite(RequestState& r, std::shared_ptr<TlsWrite> write) {
  Connection& conn = r.conn;
  r.tls_write = write;
  r.tls_write_finished = write->finished.get_future();
  write->began = ClientBudget::Clock::now();
  auto expiry = r.answer_budget.Expiry(conn.server.options.write_timeout);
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

// Answer bytes after which an answer over plain HTTP is corked. The kernel
// then sends full segments instead of one per write of the extension (a
// download writes 8 KiB at a time), as sendfile servers do; it holds a
// partial segment at most 200 ms, and the cork comes off when the extension
// returns. Shorter answers go out as written.
constexpr uint64_t kCorkAfter = 64 * 1024;

// Body bytes of an answer of unknown length gathered into one chunk before
// they are sent: the extension writes a download 8 KiB at a time, and a
// chunk and a send for each write would cost a system call each. Chunk
// boundaries carry no meaning; the bytes go out in the order written, at the
// latest when the extension returns.
constexpr size_t kChunkGather = 256 * 1024;
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// File bytes one sendfile call moves at most, so that a long download counts
// its progress against the minimum rate as it goes.
constexpr uint64_t kSendfileStep = 4 * 1024 * 1024;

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


void SetCork(RequestState& r, bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(r.conn.stream.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  r.corked = on;
}

// Hands what the answer holds ahead of a file (the waiting header, the
// gathered chunk) to the socket or the backlog, as a write of the extension
// would, without waiting for the client.
error_code SendAllBefore(RequestState& r) {
  error_code ec;
  if (r.framing == Framing::kChunked) {
    ec = SendChunks(r, {}, {});
  } else if (!r.pending.empty()) {
    ec = WriteFromWorker(r, {net::buffer(r.pending)});
    r.pending.clear();
  }
  return ec;
}

// The longest a worker waits for a socket that takes no more of a file
// before the rest goes to the backlog: a client that reads fast makes room
// within it, and the kernel goes on copying the file; a slower one leaves
// the rest to the I/O thread, as an answer written faster than its client
// reads it does.
constexpr auto kTransmitWait = std::chrono::milliseconds(50);

// File bytes read at once on their way to the backlog.
constexpr size_t kTransmitCopyStep = 64 * 1024;

// Waits up to kTransmitWait, and never past the answer's deadline, for the
// socket to take bytes again. Returns false when it does not.
bool WaitWritableBriefly(RequestState& r, int socket) {
  const auto now = ClientBudget::Clock::now();
  const auto deadline = std::min(now + kTransmitWait, r.answer_budget.Expiry(r.conn.server.options.write_timeout));
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ClientBudget::Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Calls `send` (one non-blocking send of at most its argument's bytes to
// the plain `socket`, returning what it moved or -1 with errno set) until
// `length` bytes went out, the socket stays full past a brief wait, or an
// error; sets `moved` to the bytes sent. A send that moves nothing ends it
// with `at_zero`.
template <typename Send>
error_code SendWhileTaken(RequestState& r, int socket, uint64_t length, uint64_t& moved, error_code at_zero, Send send) {
  moved = 0;
  while (moved < length) {
    auto began = ClientBudget::Clock::now();
    ssize_t n = send(length - moved);
    if (n == 0) return at_zero;
    if (n < 0) {
      error_code error = LastSocketError();
      if (error == net::error::interrupted) continue;
      if (error != net::error::would_block && error != net::error::try_again) return error;
      const bool writable = WaitWritableBriefly(r, socket);
      r.answer_budget.Spent(began, 0);
      if (!writable) return {};
      continue;
    }
    r.answer_budget.Spent(began, static_cast<uint64_t>(n));
    moved += static_cast<uint64_t>(n);
  }
  return {};
}

// Sends what the plain socket takes of `text` now, waiting for it only
// briefly; drops the bytes sent from its front.
error_code SendTextNow(RequestState& r, int socket, std::string_view& text) {
  uint64_t moved = 0;
  const error_code error = SendWhileTaken(r, socket, text.size(), moved, {}, [&](uint64_t left) {
    return ::send(socket, text.data() + moved, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
  });
  text.remove_prefix(static_cast<size_t>(moved));
  return error;
}

// The file ended before the bytes announced for it: the answer is cut off.
const error_code kFileEnded = net::error::eof;

// Sends with sendfile what the plain socket takes of `length` bytes of
// `file` from `offset` now, waiting for it only briefly; sets `moved` to the
// bytes sent.
error_code SendFileNow(RequestState& r, int socket, int file, uint64_t offset, uint64_t length, uint64_t& moved) {
  off_t at = static_cast<off_t>(offset);
  return SendWhileTaken(r, socket, length, moved, kFileEnded, [&](uint64_t left) {
    return ::sendfile(socket, file, &at, static_cast<size_t>(std::min<uint64_t>(left, kSendfileStep)));
  });
}

// Reads `n` bytes of `file` at `offset` into `to`. Returns false when the
// file ends first or cannot be read.
bool ReadFileAt(int file, uint64_t offset, char* to, size_t n) {
  while (n > 0) {
    ssize_t got = ::pread(file, to, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Writes `length` bytes of `file` from `offset` as the extension would
// write them: read a step at a time and handed to WriteFromWorker, which
// sends what the socket takes now and keeps the rest in the backlog (in
// memory, then in the spool, within their budgets), so that the file is done
// with once the bytes are read; the worker waits for the client only when
// neither can take more. The step's buffer counts against the memory
// budget; without memory for it, a small one on the stack serves. Adds the
// bytes handed over to `sent`.
error_code CopyFileToBacklog(RequestState& r, int file, uint64_t offset, uint64_t length, uint64_t& sent) {
  char small[4096];
  Reservation share(r.conn.server.memory);
  std::string step;
  char* buffer = small;
  size_t step_size = sizeof small;
  if (length > sizeof small && share.Resize(kTransmitCopyStep)) {
    step.resize(kTransmitCopyStep);
    buffer = step.data();
    step_size = step.size();
  }
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, step_size));
    if (!ReadFileAt(file, offset, buffer, n)) return kFileEnded;
    if (error_code ec = WriteFromWorker(r, {net::buffer(buffer, n)})) return ec;
    sent += n;
    offset += n;
    length -= n;
  }
  return {};
}

// Sends `length` bytes of a file from `offset` in the answer's framing: for
// a chunked answer, chunks of kChunkGather as the written path makes them,
// a chunk's line end with the next chunk's size line. `text(view)` sends
// framing bytes, `bytes(offset, n)` file bytes.
template <class Text, class Bytes>
error_code SendFramed(RequestState& r, uint64_t offset, uint64_t length, Text text, Bytes bytes) {
  const bool chunked = r.framing == Framing::kChunked;
  char lines[32];
  size_t line_end = 0;
  error_code ec;
  while (!ec && length > 0) {
    const uint64_t step = chunked ? std::min<uint64_t>(length, kChunkGather) : length;
    if (chunked) {
      std::memcpy(lines, "\r\n", 2);
      int len = std::snprintf(lines + 2, sizeof lines - 2, "%llx\r\n", static_cast<unsigned long long>(step));
      ec = text(std::string_view(lines + 2 - line_end, line_end + static_cast<size_t>(len)));
      line_end = 2;
    }
    if (!ec) ec = bytes(offset, step);
    offset += step;
    length -= step;
  }
  if (!ec && line_end > 0) ec = text("\r\n");
  return ec;
}

// The whole of `length` bytes from `offset`, framed, through the backlog.
error_code TransmitThroughBacklog(RequestState& r, int file, uint64_t offset, uint64_t length, uint64_t& sent) {
  return SendFramed(
      r, offset, length, [&](std::string_view t) { return WriteFromWorker(r, {net::buffer(t)}); },
      [&](uint64_t at, uint64_t n) { return CopyFileToBacklog(r, file, at, n, sent); });
}

// Over plain HTTP: the kernel copies the file to the socket, a chunk at a
// time for a chunked answer, behind a cork so that the chunk lines share
// segments with the bytes, while the socket takes them. Once it takes no
// more within kTransmitWait (and when bytes left earlier wait in the
// backlog), the rest goes through the backlog. Adds the bytes sent straight
// from the file to `r.body_from_file`, and all bytes handed over to `sent`.
error_code TransmitPlain(RequestState& r, int file, uint64_t offset, uint64_t length, uint64_t& sent) {
  auto& socket = r.conn.stream.socket();
  const int fd = socket.native_handle();
  const bool was_non_blocking = socket.non_blocking();
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return ec;
  if (!r.corked) SetCork(r, true);
  bool direct = r.backlog.empty();  // bytes left earlier go first
  ec = SendFramed(
      r, offset, length,
      [&](std::string_view t) -> error_code {
        if (direct) {
          if (error_code e = SendTextNow(r, fd, t)) return e;
          if (t.empty()) return {};
          direct = false;
        }
        return WriteFromWorker(r, {net::buffer(t)});
      },
      [&](uint64_t at, uint64_t n) -> error_code {
        if (direct) {
          uint64_t moved = 0;
          error_code e = SendFileNow(r, fd, file, at, n, moved);
          r.body_from_file += moved;
          sent += moved;
          if (e) return e;
          if (moved == n) return {};
          at += moved;
          n -= moved;
          direct = false;
        }
        return CopyFileToBacklog(r, file, at, n, sent);
      });
  error_code ignored;
  if (!was_non_blocking) socket.non_blocking(false, ignored);
  return ec;
}

// File bytes one TLS write of a transmitted file takes at most: fewer,
// larger hand-offs to the I/O thread keep its encryption busy.
constexpr uint64_t kTransmitTlsStep = 4 * kChunkGather;

// Over TLS: the file is read straight into the buffer that the I/O thread
// encrypts from, a step of chunks at a time with their chunk lines around
// them. The next step is read while the write before is in flight; when
// that write does not end within kTransmitWait (the client is slow), the
// step read and the rest of the file go to the backlog, behind it.
error_code TransmitTls(RequestState& r, int file, uint64_t offset, uint64_t length, uint64_t& sent) {
  const bool chunked = r.framing == Framing::kChunked;
  if (!r.backlog.empty()) return TransmitThroughBacklog(r, file, offset, length, sent);  // bytes left earlier go first
  while (length > 0) {
    const uint64_t step = std::min<uint64_t>(length, kTransmitTlsStep);
    // The step's chunks, as the written path makes them: kChunkGather each.
    size_t need = static_cast<size_t>(step);
    if (chunked) {
      for (uint64_t left = step; left > 0; left -= std::min<uint64_t>(left, kChunkGather)) need += 16 + 2;
    }
    auto write = std::make_shared<TlsWrite>(r.conn.server.memory);
    // The last write's buffer serves when it is big enough; its size stays,
    // so that it is not cleared afresh for every step.
    if (r.spare_tls_bytes.capacity() >= need && write->share.Resize(r.spare_tls_bytes.capacity())) {
      write->bytes = std::move(r.spare_tls_bytes);
      r.spare_tls_bytes = std::string();
      r.spare_tls_share.Reset();
    } else if (!write->share.Resize(need)) {
      // No memory for a second buffer: the write in flight ends first, and
      // its buffer serves next; without one in flight, the backlog's path.
      if (!r.tls_write || r.tls_write_finished.wait_for(kTransmitWait) != std::future_status::ready) {
        return TransmitThroughBacklog(r, file, offset, length, sent);
      }
      if (error_code ec = r.CollectTlsWrite()) return ec;
      continue;
    }
    write->bytes.resize(std::max(write->bytes.size(), need));
    char* out = write->bytes.data();
    size_t used = 0;
    for (uint64_t done = 0; done < step;) {
      const uint64_t part = chunked ? std::min<uint64_t>(step - done, kChunkGather) : step;
      if (chunked) {
        used += static_cast<size_t>(std::snprintf(out + used, 17, "%llx\r\n", static_cast<unsigned long long>(part)));
      }
      if (!ReadFileAt(file, offset + done, out + used, static_cast<size_t>(part))) return kFileEnded;
      used += static_cast<size_t>(part);
      if (chunked) {
        std::memcpy(out + used, "\r\n", 2);
        used += 2;
      }
      done += part;
    }
    write->bytes.resize(used);
    sent += step;
    offset += step;
    length -= step;
    if (r.tls_write && r.tls_write_finished.wait_for(kTransmitWait) != std::future_status::ready &&
        r.backlog.Append(write->bytes.data(), write->bytes.size())) {
      // The client is slow: the step waits behind the write in flight, and
      // the rest of the file with it.
      write.reset();
      return TransmitThroughBacklog(r, file, offset, length, sent);
    }
    // The client keeps up, or neither memory nor spool takes the step: the
    // worker waits for the write in flight, within its deadline.
    if (error_code ec = FinishTlsWrite(r)) return ec;
    StartTlsWrite(r, std::move(write));
    r.body_from_file += step;  // through the reused buffer, not the heap afresh
  }
  return {};
}

}  // namespace

error_code TransmitAnswerFile(RequestState& r, int file, uint64_t offset, uint64_t length, uint64_t& sent) {
  sent = 0;
  if (r.head || r.framing == Framing::kNone) {
    sent = length;  // counted as written, as WriteClient counts it
    return {};
  }
  error_code ec = SendAllBefore(r);
  if (!ec && length > 0) {
    ec = r.conn.stream.tls() ? TransmitTls(r, file, offset, length, sent)
                             : TransmitPlain(r, file, offset, length, sent);
  }
  if (ec == kFileEnded) {
    // What was handed over still goes out; then the connection closes.
    r.cut_off = true;
    r.keep_alive = false;
  } else if (ec) {
    r.conn.broken = true;
  }
  return ec;
}

error_code WriteAnswerBody(RequestState& r, const void* data, uint32_t n) {
  if (!r.corked && r.body_written > kCorkAfter && !r.conn.stream.tls()) SetCork(r, true);
  if (r.head || r.framing == Framing::kNone) return {};  // an answer without body
  if (n == 0 && r.pending.empty()) return {};
  if (r.framing == Framing::kChunked) {
    std::string_view bytes(static_cast<const char*>(data), n);
    error_code ec;
    if (r.chunk.size() + n > kChunkGather) ec = SendChunks(r, {}, {});  // the gathered chunk is full
    if (!ec && n > 0 && Gather(r, bytes)) {
      if (r.chunk.size() == kChunkGather) ec = SendChunks(r, {}, {});
    } else if (!ec) {
      ec = SendChunks(r, bytes, {});  // a header alone, or no memory to gather in
    }
    return ec;
  }
  // The waiting header, then the bytes, in one write.
  std::vector<net::const_buffer> parts;
  parts.reserve(2);
  if (!r.pending.empty()) parts.push_back(net::buffer(r.pending));
  if (n > 0) parts.push_back(net::buffer(data, n));
  error_code ec = WriteFromWorker(r, std::move(parts));
  r.pending.clear();
  return ec;
}

void WriteAnswerEnd(RequestState& r, std::string_view last) {
  if (!r.conn.broken && !r.memory_refused && !r.cut_off && r.framing == Framing::kChunked) {
    SendChunks(r, {}, kLastChunk);  // the header, the gathered chunk and the last chunk
  } else if (!r.conn.broken && !last.empty()) {
    WriteFromWorker(r, {net::buffer(last)});
  }
  // The gathered chunk has gone out or into the backlog: its memory is free.
  r.chunk = std::string();
  r.chunk_share.Reset();
  if (r.corked) SetCork(r, false);
}

}  // namespace host
