#include "host/server/worker_callbacks.h"

#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "host/server/answer_writing.h"
#include "host/server/refusals.h"

namespace host {
namespace {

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

// What the extension may hold of an answer without counting: its small
// answers, which are most of them, never wait for memory.
constexpr uint64_t kAnswerBytesFree = 64 * 1024;

// The extension holds the bytes it hands to a write until it returns (an
// answer text is written whole, at once), so the largest of them, past its
// first kAnswerBytesFree, counts against the memory budget for that long, as
// its copies of the body do; on a worker it waits for memory as a body does.
// A write past what the budget could ever grant holds all of it that the
// request leaves (its connection's buffer and TLS state, its body in
// memory), once the others have given theirs back. Returns false when the
// budget cannot grant it.
bool HoldExtensionAnswer(RequestState& r, uint32_t n) {
  if (n <= kAnswerBytesFree) return true;
  const uint64_t total = r.conn.server.memory.total();
  const uint64_t own = r.conn.buffer_share.size() + r.conn.tls_share.size() + r.body.memory_held();
  const uint64_t wanted = std::min<uint64_t>(n - kAnswerBytesFree, total > own ? total - own : 0);
  if (wanted <= r.extension_answer.size()) return true;
  return r.on_io_thread ? r.extension_answer.Resize(wanted) : r.extension_answer.ResizeWaiting(wanted);
}

}  // namespace

VOK_BOOL WriteClientCallback(VokConnection c, const void* buffer, uint32_t* bytes) noexcept {
  try {
    RequestState& r = StateOf(c);
    if (bytes == nullptr) return VOK_FALSE;
    // Body bytes without a header call go out after a bare "200 OK".
    if (!r.header_called) r.PrepareHeader("200 OK", "");
    if (r.conn.broken || r.memory_refused || r.cut_off) return VOK_FALSE;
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
    return WriteAnswerBody(r, buffer, n) ? VOK_FALSE : VOK_TRUE;
  } catch (...) {
    return VOK_FALSE;
  }
}

namespace {

// Sends the file the extension hands over as body bytes. On the I/O thread
// nothing may wait for the client, so the extension writes them itself there.
VOK_BOOL TransmitFile(RequestState& r, VokTransmitFile& t) {
  struct stat st;
  if (r.on_io_thread || t.fd < 0 || ::fstat(t.fd, &st) != 0 || !S_ISREG(st.st_mode)) return VOK_FALSE;
  t.accepted = VOK_TRUE;
  t.sent = 0;
  if (!r.header_called) r.PrepareHeader("200 OK", "");
  if (r.conn.broken || r.memory_refused || r.cut_off) return VOK_FALSE;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t length = t.length;
  if (length == VOK_TRANSMIT_TO_END) length = size > t.offset ? size - t.offset : 0;
  if (r.body_written < kAnswerHeadBytes && length > 0) {
    char head[kAnswerHeadBytes];
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, kAnswerHeadBytes - r.body_written));
    const ssize_t got = ::pread(t.fd, head, want, static_cast<off_t>(t.offset));
    if (got > 0) r.answer_head.append(head, static_cast<size_t>(got));
  }
  uint64_t sent = 0;
  error_code ec = TransmitAnswerFile(r, t.fd, t.offset, length, sent);
  t.sent = sent;
  r.body_written += sent;
  return ec ? VOK_FALSE : VOK_TRUE;
}

}  // namespace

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
    if (request == VOK_REQ_TRANSMIT_FILE && buffer != nullptr) {
      return TransmitFile(r, *static_cast<VokTransmitFile*>(buffer));
    }
    if (request != VOK_REQ_SEND_RESPONSE_HEADER || buffer == nullptr || r.header_called) {
      return VOK_FALSE;
    }
    const auto* header = static_cast<const VokResponseHeader*>(buffer);
    std::string_view status = header->status ? std::string_view(header->status, header->status_len) : "200 OK";
    std::string_view block = header->headers ? std::string_view(header->headers, header->headers_len) : "";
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
void FlushAfterExtension(RequestState& r) {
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
  WriteAnswerEnd(r, last);
  // A file the host sent passed through no heap memory of size.
  r.conn.server.freed.Freed(r.body_length + r.body_written - std::min(r.body_from_file, r.body_written));
}

}  // namespace host
