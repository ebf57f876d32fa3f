// Writing an answer from the thread that runs the extension for it (a
// worker, or the connection's I/O thread for a short action): over plain
// HTTP straight to the socket while it takes the bytes, over TLS through one
// write at a time on the connection's I/O thread; what the socket does not
// take waits in the request's backlog for the connection's coroutine. A
// body of unknown length is gathered into chunks, and a long answer over
// plain HTTP is corked until the extension returns.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/server/request_state.h"

namespace host {

// Writes the extension's body bytes [data, data + n) after the waiting
// header (status line and headers), framed as the answer's framing asks: as
// they are for a known length, gathered into chunks for a chunked answer,
// nothing for an answer without body. Corks a long plain answer. Returns the
// write's error; a failed write leaves the connection broken.
error_code WriteAnswerBody(RequestState& r, const void* data, uint32_t n);

// Sends `length` bytes of the open regular file `file` from `offset` as body
// bytes, as WriteAnswerBody would send them, with the waiting header and
// what was written before ahead of them. Over plain HTTP the kernel copies
// them from the file to the socket; over TLS they are read straight into the
// buffer the I/O thread encrypts from. Once the client does not keep up,
// the rest is read into the backlog (memory, then spool) for the I/O thread,
// and the worker waits for the client only when neither can take it, as for
// a written answer; when the call returns, the file is no longer needed.
// Only on a worker. Sets `sent` to the file's bytes sent or kept (for an
// answer without body, all of them). Returns the error; a failed send leaves
// the connection broken, and a file that ends before `length` bytes cuts
// the answer off (what was kept still goes out, then the connection closes).
error_code TransmitAnswerFile(RequestState& r, int file, uint64_t offset, uint64_t length, uint64_t& sent);

// Sends, as the extension returns, `last` (what the answer still lacks: the
// waiting header, or the host's own answer), or for a chunked answer the
// waiting header, the gathered chunk and the last chunk; then frees the
// chunk's memory and takes the cork off.
void WriteAnswerEnd(RequestState& r, std::string_view last);

}  // namespace host
