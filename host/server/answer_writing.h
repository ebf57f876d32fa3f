// Writing an answer from the thread that runs the extension for it (a
// worker, or the connection's I/O thread for a short action): over plain
// HTTP straight to the socket while it takes the bytes, over TLS through one
// write at a time on the connection's I/O thread; what the socket does not
// take waits in the request's backlog for the connection's coroutine. A
// body of unknown length is gathered into chunks, and a long answer over
// plain HTTP is corked until the extension returns.
#pragma once

#include <string_view>

#include "host/server/request_state.h"

namespace host {

// Writes the extension's body bytes [data, data + n) after the waiting
// header (status line and headers), framed as the answer's framing asks: as
// they are for a known length, gathered into chunks for a chunked answer,
// nothing for an answer without body. Corks a long plain answer. Returns the
// write's error; a failed write leaves the connection broken.
error_code WriteAnswerBody(RequestState& r, const void* data, uint32_t n);

// Sends, as the extension returns, `last` (what the answer still lacks: the
// waiting header, or the host's own answer), or for a chunked answer the
// waiting header, the gathered chunk and the last chunk; then frees the
// chunk's memory and takes the cork off.
void WriteAnswerEnd(RequestState& r, std::string_view last);

}  // namespace host
