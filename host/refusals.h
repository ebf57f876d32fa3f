// The host's own refusals, kept in the access log and the metrics alike:
// a malformed request header (400), a header too large (431) and a
// connection closed at the bound on open connections. Callable from any
// thread.
#pragma once

#include <string>

#include "host/access_log.h"
#include "host/metrics.h"

namespace host {

// The access-log status of a connection refused at the bound; the client
// gets no answer, only the close.
constexpr int kConnectionRefusedStatus = 503;

// Counts `kind` and logs it for `remote_addr` with no request line and no
// body bytes: 400, 413 or 431 as answered, a refused connection as 503.
void RecordRefusal(const AccessLog& log, const std::string& remote_addr, Refusal kind);

}  // namespace host
