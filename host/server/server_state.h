// The state of one server, shared by every connection of it: its options,
// the extension, the access log, the TLS certificates, the workers, the
// bounds and budgets. Made by the server before it listens, it outlives
// every connection; its counters and budgets are thread-safe, the rest is
// read-only while the server runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/common/options.h"
#include "host/server/access_log.h"
#include "host/server/answer_backlog.h"
#include "host/server/answer_observer.h"
#include "host/server/budget.h"
#include "host/server/extension_loader.h"
#include "host/server/freed_memory.h"
#include "host/server/inline_policy.h"
#include "host/server/request_body.h"
#include "host/server/tls_context.h"
#include "host/server/worker_pool.h"

namespace host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using beast::error_code;

constexpr size_t kHandBackBytes = 256 * 1024;    // answer bytes a worker leaves to the I/O thread

// State shared by every connection of one server.
struct ServerState {
  ServerState(const Options& o, const Extension& e, const AccessLog& l, const TlsContexts* t, AnswerObserver* a)
      : options(o), extension(e), log(l), tls(t), observer(a) {}
  const Options& options;
  const Extension& extension;
  const AccessLog& log;
  const TlsContexts* tls;     // null: plain HTTP
  AnswerObserver* observer;   // null: nobody is told of the answers
  std::unique_ptr<WorkerPool> pool;
  // Requests inside the extension, on a worker or an I/O thread: at most --workers.
  std::counting_semaphore<> extension_slots{options.workers};
  InlinePolicy inline_policy{options.inline_limit, static_cast<uint32_t>(options.inline_after)};
  std::atomic<int> connections{0};
  std::atomic<int> in_flight{0};
  // Shutdown: `stopping` once accepting stops (every answer then closes its
  // connection); `first_requests_closed` when connections accepted before
  // still had no request at the deadline; `requests_closed` once no request
  // starts but the first of a connection accepted before (unless
  // `first_requests_closed`).
  std::atomic<bool> stopping{false};
  std::atomic<bool> first_requests_closed{false};
  std::atomic<bool> requests_closed{false};
  std::atomic<int> awaiting_first{0};  // connections accepted whose first request has not started
  ByteBudget memory{options.memory_budget};
  ByteBudget body_memory{options.memory_budget / 4 * 3};
  ByteBudget spool{options.spool_budget};
  // Gives back to the system the heap memory large requests leave free.
  FreedMemory freed;
  // Open connections by client address, when they are bounded per address.
  std::mutex by_address_mutex;
  std::unordered_map<std::string, int> by_address;

  KeepLimits BodyLimits() { return KeepLimits{&memory, &spool, options.spool_dir, options.buffer_body}; }
  KeepLimits BacklogLimits() { return KeepLimits{&memory, &spool, options.spool_dir, kHandBackBytes}; }
};

}  // namespace host
